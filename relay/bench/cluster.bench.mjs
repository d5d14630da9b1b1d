// Relays sharing rooms through NATS against one relay alone, side by side in one run: joins
// and forwarded offers/answers per second, and how long an offer takes to reach its receiver
// on the same relay and across relays. "Two relays on NATS" puts every room's host on one relay
// and its joiner on the other, so every join and every offer crosses NATS (the worst case for
// a cluster); "one relay" is the relay alone, without --nats. Servers (relays and nats-server)
// run pinned to core 0, this client process on core 1; every client is on 127.0.0.1 under
// raised per-address limits.
//   node relay/bench/cluster.bench.mjs        (after `make relay`)

import { scaled } from '../../tools/bench_timing.mjs';
import { connect, startNatsCluster, startRelay } from '../tests/cluster/support.mjs';
import { runPinned } from './pinned.mjs';

const ROUNDS = 3;
const ROOMS = 500; // rooms of 2 for the join rate
const PAIRS = 100; // offer/answer ping-pong
const EXCHANGES = 30; // per pair and round
const LATENCY_SAMPLES = 200;
const STEP_TIMEOUT_MS = scaled(60_000);
const RAISED = ['--max-sockets-per-address', '1000000', '--joins-per-second', '1000000', '--max-frame-bytes-per-address', String(2 ** 40)];
const OFFER_CODE = { type: 'offer', connId: 'c1', sdp: 'v=0\r\n' + 'a=candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host\r\n'.repeat(30) };
const ANSWER_CODE = { type: 'answer', connId: 'c1', sdp: 'v=0\r\n' + 'a=fingerprint:sha-256 ' + 'AB:'.repeat(31) + 'CD\r\n'.repeat(10) };

function timed(promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${what} took over ${STEP_TIMEOUT_MS} ms`)), STEP_TIMEOUT_MS)));
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function connectMany(urls, n) {
  const out = [];
  for (let i = 0; i < n; i += 200) {
    const batch = [];
    for (let k = i; k < Math.min(n, i + 200); k++) batch.push(connect(urls[k % urls.length]));
    out.push(...(await Promise.all(batch)));
  }
  return out;
}
const closeAll = (clients) => clients.forEach((c) => c.close());
const seconds = (t0) => Number(process.hrtime.bigint() - t0) / 1e9;
// Every client gets a message that `pred` accepts; names the first that does not in time.
async function all(clients, pred, what) {
  const missing = clients.filter((c) => !c.messages.some(pred));
  try {
    await timed(Promise.all(missing.map((c) => c.next(pred, 2 * STEP_TIMEOUT_MS))), what);
  } catch (error) {
    const late = missing.find((c) => !c.messages.some(pred));
    throw new Error(`${error.message}; e.g. a client of ${late?.url} got ${JSON.stringify(late?.messages.map((m) => m.type))}`);
  }
}
const log = (...a) => process.env.BENCH_DEBUG && console.log(...a);

// Hosts of a room on hostUrl, joiners on joinerUrl. Hosts join, then joiners: a join counts
// when its welcome and (for a joiner) the host's peer_joined have come.
async function joinRate(hostUrl, joinerUrl, round) {
  const hosts = await connectMany([hostUrl], ROOMS);
  const joiners = await connectMany([joinerUrl], ROOMS);
  const t0 = process.hrtime.bigint();
  hosts.forEach((c, i) => c.join(`j${round}-${i}`, 'pw'));
  await all(hosts, (m) => m.type === 'welcome', 'hosts joining');
  joiners.forEach((c, i) => c.join(`j${round}-${i}`, 'pw'));
  await Promise.all([all(joiners, (m) => m.type === 'welcome', 'joiners joining'), all(hosts, (m) => m.type === 'peer_joined', 'hosts told of joiners')]);
  const rate = (2 * ROOMS) / seconds(t0);
  closeAll([...hosts, ...joiners]);
  return rate;
}

async function pairUp(hostUrl, joinerUrl, n, prefix) {
  const hosts = await connectMany([hostUrl], n);
  const joiners = await connectMany([joinerUrl], n);
  hosts.forEach((c, i) => c.join(`${prefix}-${i}`));
  await all(hosts, (m) => m.type === 'welcome', `${prefix}: hosts joining`);
  joiners.forEach((c, i) => c.join(`${prefix}-${i}`));
  await all(joiners, (m) => m.type === 'welcome', `${prefix}: joiners joining`);
  await all(hosts, (m) => m.type === 'peer_joined', `${prefix}: hosts told of joiners`);
  return { hosts, joiners };
}

// Offers and answers forwarded per second: each pair plays offer/answer ping-pong.
async function forwardRate(hostUrl, joinerUrl, round) {
  const { hosts, joiners } = await pairUp(hostUrl, joinerUrl, PAIRS, `f${round}`);
  let left = PAIRS, done;
  const finished = new Promise((r) => (done = r));
  hosts.forEach((h, p) => {
    const j = joiners[p];
    const offer = JSON.stringify({ type: 'offer', code: OFFER_CODE, connId: 'c1', to: j.clientId });
    const answer = JSON.stringify({ type: 'answer', code: ANSWER_CODE, connId: 'c1', from: j.clientId, display_name: 'Bench' });
    let count = 0;
    j.ws.on('message', (data) => data.toString().includes('"offer"') && j.ws.send(answer));
    h.ws.on('message', (data) => {
      if (!data.toString().includes('"answer"')) return;
      if (++count === EXCHANGES) { if (--left === 0) done(); } else h.ws.send(offer);
    });
    h.start = () => h.ws.send(offer);
  });
  const t0 = process.hrtime.bigint();
  hosts.forEach((h) => h.start());
  await timed(finished, 'forwarding');
  const rate = (PAIRS * EXCHANGES * 2) / seconds(t0);
  closeAll([...hosts, ...joiners]);
  return rate;
}

// Milliseconds from an offer's sending to its arrival, one offer at a time (median).
async function offerLatency(hostUrl, joinerUrl, prefix) {
  const { hosts: [h], joiners: [j] } = await pairUp(hostUrl, joinerUrl, 1, prefix);
  const offer = JSON.stringify({ type: 'offer', code: OFFER_CODE, connId: 'c1', to: j.clientId });
  const samples = [];
  for (let i = 0; i < LATENCY_SAMPLES; i++) {
    const arrived = new Promise((r) => j.ws.once('message', r));
    const t0 = process.hrtime.bigint();
    h.ws.send(offer);
    await timed(arrived, 'an offer');
    samples.push(seconds(t0) * 1000);
  }
  closeAll([h, j]);
  return median(samples);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const nats = await startNatsCluster(1, { pin: '0' });
  const alone = await startRelay({ extra: RAISED, pin: '0' });
  const a = await startRelay({ natsUrls: nats.urls, extra: RAISED, pin: '0' });
  const b = await startRelay({ natsUrls: nats.urls, extra: RAISED, pin: '0' });
  const setups = { 'one relay': [alone.url, alone.url], 'two relays on NATS': [a.url, b.url] };
  const results = { joins: {}, forwards: {} };
  const latency = { same: [], cross: [] };
  let failed = false;
  try {
    for (let round = -1; round < ROUNDS; round++) {
      for (const [name, [hostUrl, joinerUrl]] of Object.entries(setups)) {
        log(name, round, "joins");
        const j = await joinRate(hostUrl, joinerUrl, round);
        log(name, round, "forwards", j);
        const f = await forwardRate(hostUrl, joinerUrl, round);
        if (round < 0) continue; // warming up
        (results.joins[name] ??= []).push(j);
        (results.forwards[name] ??= []).push(f);
      }
      // Within the cluster: both on one relay, and one on each.
      log("latency");
      const same = await offerLatency(a.url, a.url, `ls${round}`);
      const cross = await offerLatency(a.url, b.url, `lc${round}`);
      if (round >= 0) {
        latency.same.push(same);
        latency.cross.push(cross);
      }
    }
  } catch (error) {
    failed = true;
    console.log(`relay cluster: FAILED: ${error instanceof Error ? error.message : error}`);
  } finally {
    await Promise.all([alone.stop(), a.stop(), b.stop()]);
    await nats.stop();
  }
  if (failed) return void (process.exitCode = 1);

  const pad = (s, n) => String(s).padEnd(n);
  const padl = (s, n) => String(s).padStart(n);
  const [one, two] = Object.keys(setups);
  console.log(`relay cluster benchmark: medians of ${ROUNDS} rounds; relays and nats-server pinned to core 0, clients on core 1`);
  console.log(`"${two}": every room's host on one relay and its joiner on the other (each join and offer crosses NATS)`);
  console.log(`${pad('measure', 58)}${padl(one, 12)}${padl(two, 21)}${padl('ratio', 8)}`);
  for (const [label, key] of [[`joins per second (${ROOMS} rooms of 2)`, 'joins'], [`offers+answers per second (${PAIRS} pairs, ping-pong)`, 'forwards']]) {
    const x = median(results[key][one]), y = median(results[key][two]);
    console.log(`${pad(label, 58)}${padl(x.toFixed(0), 12)}${padl(y.toFixed(0), 21)}${padl((y / x).toFixed(2) + 'x', 8)}`);
  }
  const s = median(latency.same), c = median(latency.cross);
  console.log(`${pad('offer latency, ms (median of ' + LATENCY_SAMPLES + ', one at a time)', 58)}${padl('same relay', 12)}${padl('across relays', 21)}${padl('ratio', 8)}`);
  console.log(`${pad('  within the cluster', 58)}${padl(s.toFixed(3), 12)}${padl(c.toFixed(3), 21)}${padl((c / s).toFixed(2) + 'x', 8)}`);
  console.log(`${pad('  added by crossing relays, ms', 58)}${padl('', 12)}${padl((c - s).toFixed(3), 21)}`);
  console.log('ratios: the cluster against one relay (rates: > 1 means faster; latency: > 1 means slower)');
}

await runPinned(import.meta.url, main);
