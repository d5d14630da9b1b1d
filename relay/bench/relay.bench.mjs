// Relay benchmark: roamlet-relay against a minimal relay on the `ws` package, side by side
// in one run. Each server runs pinned to core 0; this client process moves itself to core 1.
//   node relay/bench/relay.bench.mjs        (after `make relay`)
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import WebSocket from 'ws';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');

const ROUNDS = 5;
const JOIN_SOCKETS = 2000; // rooms of 2
const PAIRS = 100; // forwarding: host -> joiner offer, joiner -> host answer
const EXCHANGES = 100; // per pair and round
const IDLE_MEMBERS = 4000;
const OFFER_CODE = { type: 'offer', connId: 'c1', sdp: 'v=0\r\n' + 'a=candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host\r\n'.repeat(30) };
const ANSWER_CODE = { type: 'answer', connId: 'c1', sdp: 'v=0\r\n' + 'a=fingerprint:sha-256 ' + 'AB:'.repeat(31) + 'CD\r\n'.repeat(10) };

const servers = {
  'roamlet-relay': () => [path.join(root, 'build/relay/roamlet-relay'), '--port', '0'],
  'ws (Node)': () => [process.execPath, path.join(here, 'ws_relay.mjs'), '--port', '0'],
};

async function startServer(name) {
  const proc = spawn('taskset', ['-c', '0', ...servers[name]()], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    proc.on('error', reject);
    proc.on('exit', (code) => reject(new Error(`${name} exited with ${code}`)));
    createInterface({ input: proc.stdout }).once('line', resolve);
  });
  const url = line.match(/listening on (ws:\/\/\S+)/)[1];
  return {
    url,
    pid: proc.pid, // taskset execs the server in place
    async stop() {
      proc.removeAllListeners('exit');
      const done = new Promise((r) => proc.once('exit', r));
      process.kill(proc.pid, 'SIGTERM');
      await done;
    },
  };
}

function connect(url, onMessage) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    ws.on('message', (data) => onMessage(ws, data.toString()));
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

async function connectMany(url, n, onMessage) {
  const sockets = [];
  for (let i = 0; i < n; i += 200) {
    const batch = [];
    for (let k = i; k < Math.min(n, i + 200); k++) batch.push(connect(url, (ws, text) => onMessage(k, ws, text)));
    sockets.push(...(await Promise.all(batch)));
  }
  return sockets;
}

async function closeAll(sockets) {
  await Promise.all(sockets.map((ws) => new Promise((r) => { ws.once('close', r); ws.close(); })));
}

// Joins per second: all sockets send their join at once; done when every welcome and
// every peer_joined has arrived.
async function joinRate(server, round) {
  const url = server.url;
  let pending = JOIN_SOCKETS + JOIN_SOCKETS / 2;
  let done;
  const finished = new Promise((r) => (done = r));
  const sockets = await connectMany(url, JOIN_SOCKETS, (_i, _ws, text) => {
    if (text.includes('"welcome"') || text.includes('"peer_joined"')) if (--pending === 0) done();
  });
  const c0 = cpuSeconds(server.pid);
  const t0 = process.hrtime.bigint();
  sockets.forEach((ws, i) => ws.send(JSON.stringify({ type: 'join', room: `j${round}-${i >> 1}`, pw: 'pw' })));
  await finished;
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = cpuSeconds(server.pid) - c0;
  await closeAll(sockets);
  return { rate: JOIN_SOCKETS / seconds, cpu: cpu / JOIN_SOCKETS };
}

// Forwarded messages per second: each pair plays offer/answer ping-pong through the relay.
async function forwardRate(server, round) {
  const url = server.url;
  const ids = new Array(PAIRS * 2);
  let welcomes = 0, joined;
  const allJoined = new Promise((r) => (joined = r));
  let left = PAIRS, done;
  const finished = new Promise((r) => (done = r));
  const count = new Array(PAIRS).fill(0);
  const offers = [], answers = [];
  const sockets = await connectMany(url, PAIRS * 2, (i, ws, text) => {
    if (ids[i] === undefined) {
      if (text.includes('"welcome"')) {
        ids[i] = JSON.parse(text).clientId;
        if (++welcomes === PAIRS * 2) joined();
      }
      return;
    }
    const pair = i >> 1;
    if (i & 1) ws.send(answers[pair]); // joiner: answer every offer
    else if (text.includes('"answer"')) {
      if (++count[pair] === EXCHANGES) { if (--left === 0) done(); } else ws.send(offers[pair]);
    }
  });
  // Hosts first, so each joiner's room already exists.
  for (let p = 0; p < PAIRS; p++) sockets[2 * p].send(JSON.stringify({ type: 'join', room: `f${round}-${p}` }));
  await new Promise((r) => setTimeout(r, 50));
  for (let p = 0; p < PAIRS; p++) sockets[2 * p + 1].send(JSON.stringify({ type: 'join', room: `f${round}-${p}` }));
  await allJoined;
  for (let p = 0; p < PAIRS; p++) {
    offers[p] = JSON.stringify({ type: 'offer', code: OFFER_CODE, connId: 'c1', to: ids[2 * p + 1] });
    answers[p] = JSON.stringify({ type: 'answer', code: ANSWER_CODE, connId: 'c1', from: ids[2 * p + 1], display_name: 'Bench' });
  }
  const c0 = cpuSeconds(server.pid);
  const t0 = process.hrtime.bigint();
  for (let p = 0; p < PAIRS; p++) sockets[2 * p].send(offers[p]);
  await finished;
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = cpuSeconds(server.pid) - c0;
  await closeAll(sockets);
  return { rate: (PAIRS * EXCHANGES * 2) / seconds, cpu: cpu / (PAIRS * EXCHANGES * 2) };
}

// Server CPU time (user + system) in seconds, from /proc/PID/stat.
const cpuSeconds = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100; // utime, stime in clock ticks
};
const rssKiB = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);
const settle = () => new Promise((r) => setTimeout(r, 300));

// Memory per idle member: a fresh server, RSS with K joined sockets minus RSS before them.
async function memoryPerMember(name) {
  const server = await startServer(name);
  const warm = await connectMany(server.url, 10, () => {});
  warm.forEach((ws, i) => ws.send(JSON.stringify({ type: 'join', room: `w${i >> 1}` })));
  await settle();
  await closeAll(warm);
  await settle();
  const before = rssKiB(server.pid);
  let welcomes = 0, done;
  const joined = new Promise((r) => (done = r));
  const sockets = await connectMany(server.url, IDLE_MEMBERS, (_i, _ws, text) => {
    if (text.includes('"welcome"') && ++welcomes === IDLE_MEMBERS) done();
  });
  sockets.forEach((ws, i) => ws.send(JSON.stringify({ type: 'join', room: `m${i >> 1}-${'0'.repeat(4)}`, pw: 'pw' })));
  await joined;
  await settle();
  const after = rssKiB(server.pid);
  await closeAll(sockets);
  await server.stop();
  return ((after - before) * 1024) / IDLE_MEMBERS;
}

const scale = (o, k) => Object.fromEntries(Object.entries(o).map(([n, v]) => [n, v * k]));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const names = Object.keys(servers);
  const joins = Object.fromEntries(names.map((n) => [n, []]));
  const forwards = Object.fromEntries(names.map((n) => [n, []]));
  const running = {};
  for (const n of names) running[n] = await startServer(n);
  // Rounds alternate between the servers so that load from elsewhere hits both alike.
  for (let round = -1; round < ROUNDS; round++) {
    for (const n of names) {
      const j = await joinRate(running[n], round);
      const f = await forwardRate(running[n], round);
      if (round >= 0) { joins[n].push(j); forwards[n].push(f); } // round -1 warms up
    }
  }
  for (const n of names) await running[n].stop();
  const memory = {};
  for (const n of names) memory[n] = await memoryPerMember(n);

  const [ours, theirs] = names;
  const med = (values, key) => Object.fromEntries(names.map((n) => [n, median(values[n].map((v) => v[key]))]));
  const rows = [
    [`joins per second (${JOIN_SOCKETS} sockets, rooms of 2)`, med(joins, 'rate'), true, 0],
    ['  server CPU µs per join', scale(med(joins, 'cpu'), 1e6), false, 1],
    [`forwards per second (${PAIRS} pairs, offer/answer ping-pong)`, med(forwards, 'rate'), true, 0],
    ['  server CPU µs per forward', scale(med(forwards, 'cpu'), 1e6), false, 1],
    [`bytes of RSS per idle member (${IDLE_MEMBERS} joined sockets)`, memory, false, 0],
  ];
  console.log(`relay benchmark: medians of ${ROUNDS} rounds; each server pinned to core 0, clients on core 1`);
  const pad = (s, n) => String(s).padEnd(n);
  const padl = (s, n) => String(s).padStart(n);
  console.log(`${pad('measure', 62)}${padl(ours, 15)}${padl(theirs, 15)}${padl('ratio', 9)}`);
  for (const [label, v, higherIsBetter, digits] of rows) {
    const ratio = higherIsBetter ? v[ours] / v[theirs] : v[theirs] / v[ours];
    console.log(`${pad(label, 62)}${padl(v[ours].toFixed(digits), 15)}${padl(v[theirs].toFixed(digits), 15)}${padl(ratio.toFixed(2) + 'x', 9)}`);
  }
  console.log('ratio > 1: roamlet-relay ahead (higher rate, less CPU or less memory)');
}

if (!process.env.RELAY_BENCH_PINNED) {
  const child = spawn('taskset', ['-c', '1', process.execPath, fileURLToPath(import.meta.url)], {
    stdio: 'inherit',
    env: { ...process.env, RELAY_BENCH_PINNED: '1' },
  });
  child.on('exit', (code) => process.exit(code ?? 1));
} else {
  await main();
}
