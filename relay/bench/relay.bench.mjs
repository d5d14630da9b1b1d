// Relay benchmark: roamlet-relay against a minimal relay on the `ws` package, side by side
// in one run. Each server runs pinned to core 0; this client process moves itself to core 1.
// roamlet-relay runs twice: with its default per-address limits, its clients spread over many
// loopback addresses (two sockets each, like devices behind home routers; the ws relay gets the
// same clients), and with those limits raised so that every client can come from 127.0.0.1. Both
// keep their books per address and neither is held back; "vs raised" shows what a thousand
// address records cost against one.
//   node relay/bench/relay.bench.mjs        (after `make relay`)
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import WebSocket from 'ws';

import { scaled } from '../../tools/bench_timing.mjs';
import { runPinned } from './pinned.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');

const ROUNDS = 3;
const JOIN_SOCKETS = 1000; // rooms of 2
const PAIRS = 100; // forwarding: host -> joiner offer, joiner -> host answer
const EXCHANGES = 30; // per pair and round
const STEP_TIMEOUT_MS = scaled(30_000); // a measure that takes longer has failed
const IDLE_MEMBERS = 2000;
const OFFER_CODE = { type: 'offer', connId: 'c1', sdp: 'v=0\r\n' + 'a=candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host\r\n'.repeat(30) };
const ANSWER_CODE = { type: 'answer', connId: 'c1', sdp: 'v=0\r\n' + 'a=fingerprint:sha-256 ' + 'AB:'.repeat(31) + 'CD\r\n'.repeat(10) };

const relayBinary = path.join(root, 'build/relay/roamlet-relay');
const RAISED = ['--max-sockets-per-address', '1000000', '--joins-per-second', '1000000', '--max-frame-bytes-per-address', String(2 ** 40)];

// Two sockets per address (a room's pair shares one), as many addresses as it takes.
const spreadAddress = (socket) => {
  const n = socket >> 1;
  return `127.1.${Math.floor(n / 250)}.${1 + (n % 250)}`;
};
const oneAddress = () => '127.0.0.1';

const servers = {
  'roamlet-relay': { command: () => [relayBinary, '--port', '0'], from: spreadAddress },
  'raised limits': { command: () => [relayBinary, '--port', '0', ...RAISED], from: oneAddress },
  'ws (Node)': { command: () => [process.execPath, path.join(here, 'ws_relay.mjs'), '--port', '0'], from: spreadAddress },
};

async function startServer(name) {
  const proc = spawn('taskset', ['-c', '0', ...servers[name].command()], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    proc.on('error', reject);
    proc.on('exit', (code) => reject(new Error(`${name} exited with ${code}`)));
    createInterface({ input: proc.stdout }).once('line', resolve);
  });
  const url = line.match(/listening on (ws:\/\/\S+)/)[1];
  return {
    url,
    from: servers[name].from,
    pid: proc.pid, // taskset execs the server in place
    async stop() {
      proc.removeAllListeners('exit');
      const done = new Promise((r) => proc.once('exit', r));
      process.kill(proc.pid, 'SIGTERM');
      await done;
    },
  };
}

function connect(url, localAddress, onMessage) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: false, localAddress });
    ws.on('message', (data) => onMessage(ws, data.toString()));
    ws.once('open', () => resolve(ws));
    ws.on('error', reject); // after opening, a late error must not go unheard and end the run
    // A socket the relay refuses gets "Relay full" and a close: the measure must fail, not hang.
    ws.once('close', (code) => reject(new Error(`socket closed with ${code}`)));
  });
}

async function connectMany(server, n, onMessage) {
  const sockets = [];
  for (let i = 0; i < n; i += 200) {
    const batch = [];
    for (let k = i; k < Math.min(n, i + 200); k++) batch.push(connect(server.url, server.from(k), (ws, text) => onMessage(k, ws, text)));
    sockets.push(...(await Promise.all(batch)));
  }
  return sockets;
}

// Rejects when `promise` has not settled within the step timeout.
function timed(promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${what} took over ${STEP_TIMEOUT_MS} ms`)), STEP_TIMEOUT_MS)));
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function closeAll(sockets) {
  await Promise.all(sockets.map((ws) => new Promise((r) => { ws.once('close', r); ws.close(); })));
}

// Joins per second: all sockets send their join at once; done when every welcome and
// every peer_joined has arrived.
async function joinRate(server, round) {
  let pending = JOIN_SOCKETS + JOIN_SOCKETS / 2;
  let done;
  const finished = new Promise((r) => (done = r));
  const sockets = await connectMany(server, JOIN_SOCKETS, (_i, _ws, text) => {
    if (text.includes('"welcome"') || text.includes('"peer_joined"')) if (--pending === 0) done();
  });
  const c0 = cpuSeconds(server.pid);
  const t0 = process.hrtime.bigint();
  sockets.forEach((ws, i) => ws.send(JSON.stringify({ type: 'join', room: `j${round}-${i >> 1}`, pw: 'pw' })));
  await timed(finished, 'joins');
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = cpuSeconds(server.pid) - c0;
  await closeAll(sockets);
  return { rate: JOIN_SOCKETS / seconds, cpu: cpu / JOIN_SOCKETS };
}

// Forwarded messages per second: each pair plays offer/answer ping-pong through the relay.
async function forwardRate(server, round) {
  const ids = new Array(PAIRS * 2);
  let welcomes = 0, hostWelcomes = 0, joined, hostsIn;
  const allJoined = new Promise((r) => (joined = r));
  const hostsJoined = new Promise((r) => (hostsIn = r));
  let left = PAIRS, done;
  const finished = new Promise((r) => (done = r));
  const count = new Array(PAIRS).fill(0);
  const offers = [], answers = [];
  const sockets = await connectMany(server, PAIRS * 2, (i, ws, text) => {
    if (ids[i] === undefined) {
      if (text.includes('"welcome"')) {
        ids[i] = JSON.parse(text).clientId;
        if (i % 2 === 0 && ++hostWelcomes === PAIRS) hostsIn();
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
  await timed(hostsJoined, 'hosts joining');
  for (let p = 0; p < PAIRS; p++) sockets[2 * p + 1].send(JSON.stringify({ type: 'join', room: `f${round}-${p}` }));
  await timed(allJoined, 'joins before forwarding');
  for (let p = 0; p < PAIRS; p++) {
    offers[p] = JSON.stringify({ type: 'offer', code: OFFER_CODE, connId: 'c1', to: ids[2 * p + 1] });
    answers[p] = JSON.stringify({ type: 'answer', code: ANSWER_CODE, connId: 'c1', from: ids[2 * p + 1], display_name: 'Bench' });
  }
  const c0 = cpuSeconds(server.pid);
  const t0 = process.hrtime.bigint();
  for (let p = 0; p < PAIRS; p++) sockets[2 * p].send(offers[p]);
  await timed(finished, 'forwarding');
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = cpuSeconds(server.pid) - c0;
  await closeAll(sockets);
  return { rate: (PAIRS * EXCHANGES * 2) / seconds, cpu: cpu / (PAIRS * EXCHANGES * 2) };
}

// Server CPU time in seconds, summed over its threads: /proc/PID/task/*/schedstat counts
// nanoseconds, where /proc/PID/stat counts clock ticks too coarse for a thousand joins.
const cpuSeconds = (pid) => {
  let ns = 0;
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      ns += Number(readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
    } catch {
      // a thread that ended meanwhile
    }
  }
  return ns / 1e9;
};
const rssKiB = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);
// Nothing tells when the server's memory has settled: the pause stretches on a loaded machine.
const settle = () => new Promise((r) => setTimeout(r, scaled(300)));

// Memory per idle member: a fresh server, RSS with K joined sockets minus RSS before them.
async function memoryPerMember(name) {
  const server = await startServer(name);
  try {
    return await memoryPerMemberOf(server);
  } finally {
    await server.stop();
  }
}

async function memoryPerMemberOf(server) {
  const warm = await connectMany(server, 10, () => {});
  warm.forEach((ws, i) => ws.send(JSON.stringify({ type: 'join', room: `w${i >> 1}` })));
  await settle();
  await closeAll(warm);
  await settle();
  const before = rssKiB(server.pid);
  let welcomes = 0, done;
  const joined = new Promise((r) => (done = r));
  const sockets = await connectMany(server, IDLE_MEMBERS, (_i, _ws, text) => {
    if (text.includes('"welcome"') && ++welcomes === IDLE_MEMBERS) done();
  });
  sockets.forEach((ws, i) => ws.send(JSON.stringify({ type: 'join', room: `m${i >> 1}-${'0'.repeat(4)}`, pw: 'pw' })));
  await timed(joined, 'idle members joining');
  await settle();
  const after = rssKiB(server.pid);
  await closeAll(sockets);
  return ((after - before) * 1024) / IDLE_MEMBERS;
}

const scale = (o, k) => Object.fromEntries(Object.entries(o).map(([n, v]) => [n, v * k]));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const names = Object.keys(servers);
  const joins = Object.fromEntries(names.map((n) => [n, []]));
  const forwards = Object.fromEntries(names.map((n) => [n, []]));
  const failed = {}; // name -> the first failure; a server that fails is reported and left out
  const attempt = async (name, fn) => {
    if (failed[name]) return undefined;
    try {
      return await fn();
    } catch (error) {
      failed[name] = error instanceof Error ? error.message : String(error);
      console.log(`${name}: FAILED: ${failed[name]}`);
      return undefined;
    }
  };
  const running = {};
  for (const n of names) running[n] = await attempt(n, () => startServer(n));
  // Rounds alternate between the servers so that load from elsewhere hits them alike.
  for (let round = -1; round < ROUNDS; round++) {
    for (const n of names) {
      const j = await attempt(n, () => joinRate(running[n], round));
      const f = await attempt(n, () => forwardRate(running[n], round));
      if (round >= 0 && j && f) { joins[n].push(j); forwards[n].push(f); } // round -1 warms up
    }
  }
  for (const n of names) if (running[n]) await running[n].stop();
  const memory = {};
  for (const n of names) memory[n] = await attempt(n, () => memoryPerMember(n));

  const [ours, raised, theirs] = names;
  const med = (values, key) => Object.fromEntries(names.map((n) => [n, failed[n] ? NaN : median(values[n].map((v) => v[key]))]));
  const rows = [
    [`joins per second (${JOIN_SOCKETS} sockets, rooms of 2)`, med(joins, 'rate'), true, 0],
    ['  server CPU µs per join', scale(med(joins, 'cpu'), 1e6), false, 1],
    [`forwards per second (${PAIRS} pairs, offer/answer ping-pong)`, med(forwards, 'rate'), true, 0],
    ['  server CPU µs per forward', scale(med(forwards, 'cpu'), 1e6), false, 1],
    [`bytes of RSS per idle member (${IDLE_MEMBERS} joined sockets)`, Object.fromEntries(names.map((n) => [n, failed[n] ? NaN : memory[n]])), false, 0],
  ];
  console.log(`relay benchmark: medians of ${ROUNDS} rounds; each server pinned to core 0, clients on core 1`);
  console.log(`"${ours}" and "${theirs}": default limits, two clients per loopback address; "${raised}": roamlet-relay with`);
  console.log('per-address limits raised, every client on 127.0.0.1');
  const pad = (s, n) => String(s).padEnd(n);
  const padl = (s, n) => String(s).padStart(n);
  const show = (v, digits) => (Number.isFinite(v) ? v.toFixed(digits) : 'FAILED');
  const ratio = (a, b, higherIsBetter) => {
    const r = higherIsBetter ? a / b : b / a;
    return Number.isFinite(r) ? r.toFixed(2) + 'x' : '-';
  };
  console.log(`${pad('measure', 62)}${padl(ours, 15)}${padl(raised, 15)}${padl(theirs, 12)}${padl('vs raised', 11)}${padl('vs ws', 8)}`);
  for (const [label, v, higherIsBetter, digits] of rows) {
    console.log(
      `${pad(label, 62)}${padl(show(v[ours], digits), 15)}${padl(show(v[raised], digits), 15)}${padl(show(v[theirs], digits), 12)}` +
        `${padl(ratio(v[ours], v[raised], higherIsBetter), 11)}${padl(ratio(v[ours], v[theirs], higherIsBetter), 8)}`,
    );
  }
  console.log(`ratios of ${ours}: > 1 means ahead (higher rate, less CPU or less memory)`);
  if (Object.keys(failed).length > 0) process.exitCode = 1;
}

await runPinned(import.meta.url, main);
