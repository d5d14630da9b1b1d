// WebRTC in the desktop window against WebRTC between two Chromium pages, side by side in one run:
// the time to pair by pasted codes and the time a pin with a 10 MiB attachment takes to reach the
// other side, each way.
//
// Pairing is the sum of the three spans a user waits through: Host Group until the offer is shown
// (offer and candidate gathering on the host), Join with the pasted offer until the answer is shown
// (the same on the joiner), and the pasted answer until both sides count the peer (ICE, DTLS, SCTP,
// the channel opening). The time spent typing the codes is not in it.
// A 10 MiB pin is timed from the moment its sender has stored it (its marker is drawn: sealing is
// done) until the other side's store holds it: sending in chunks, the transport, and the receiver
// putting it together, opening nothing. Its sender's sealing time is shown apart, since the window's
// JavaScript engine is not Chromium's.
// The floor: a bare data channel from the host's page to the joiner's, apart from the app's, sends
// 20 MiB of text (what a 10 MiB attachment is as hex) in 64 KiB messages, unpaced (its buffer kept
// topped up between 4 and 8 MiB): from the first send until the joiner holds the last character.
// The app's 10 MiB pin host → joiner moves about as much text; the ratio is the floor's time over
// the app's (goal: at least 0.5).
// In "desktop ↔ Chromium" the window hosts and a Chromium page joins; in "Chromium ↔ Chromium" two
// pages (fresh contexts of one browser process) do the same. Polling is every 20 ms.
//
// Runs over loopback only, in a network namespace: make bench, or
//   unshare -n sh -c 'ip link set lo up && exec node host/bench/webrtc.bench.mjs'
// (BENCH_RUNS=n changes the run count; medians are reported).
import fs from 'node:fs';
import { networkInterfaces } from 'node:os';
import path from 'node:path';

import { slow } from '../../tools/bench_timing.mjs';
import { binary, makeHome, root, startXvfb, stretchWaits, until } from '../tests/desktop.mjs';
import { launchChromium, openBrowserPage, paddedPng, pair, serveDist, startDesktop, windowSide } from '../tests/webrtc_sides.mjs';

const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const MIB = 1024 * 1024;
const POLL = { tries: 6000, every: 20 };  // 2 minutes, stretched like every wait of the helpers
stretchWaits(slow);

for (const file of [binary, path.join(root, 'web/dist/index.html')]) {
  if (!fs.existsSync(file)) {
    console.error(`WebRTC bench: ${file} is missing: build first (make build)`);
    process.exit(2);
  }
}
if (!Object.keys(networkInterfaces()).every((name) => name === 'lo')) {
  console.error("WebRTC bench: run it where only loopback exists (unshare -n sh -c 'ip link set lo up && exec node host/bench/webrtc.bench.mjs')");
  process.exit(2);
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// The three spans of pairing by pasted codes: each starts with the click that sets WebRTC to work
// and ends when what it leads to is read.
async function timedPairing(host, joiner) {
  const at = {};
  const watched = (side, role) => ({
    ...side,
    async click(css) {
      await side.click(css);
      at[`${role} ${css}`] = performance.now();
    },
    async value(css, poll) {
      const text = await side.value(css, poll);
      at[`${role} ${css}`] = performance.now();
      return text;
    },
  });
  await pair(watched(host, 'host'), watched(joiner, 'joiner'), { poll: POLL });
  const opened = performance.now();
  return {
    offer: at['host #qr-host-ct'] - at['host #host-group'],
    answer: at['joiner #qr-ans-ta'] - at['joiner #paste-go'],
    open: opened - at['host #paste-go'],
  };
}

// A 10 MiB pin from `from` to `to`: sealing on the sender, then sender's store to receiver's store.
async function timedPin(from, to, title) {
  const setId = await from.localSet();
  const before = await to.storeCount('pins', setId);
  let clicked = 0;
  // Each side places it at its default point: the window's map middle, a page's own point.
  await from.placePin(title, paddedPng(10 * MIB), undefined, { beforeSave: () => (clicked = performance.now()) });
  const stored = performance.now();  // placePin returns once the marker is drawn
  await until(`the 10 MiB pin at the ${to.name}`, async () => ((await to.storeCount('pins', setId)) > before ? true : undefined), POLL);
  return { seal: stored - clicked, transfer: performance.now() - stored };
}

// ---- the bare channel, as page scripts that both sides run ----

const RAW_TEXT = 20 * MIB;
const RAW_MESSAGE = 64 * 1024;
// Gathering ends, or 3 s pass (the window's gathering may not report its end).
const GATHERED = `
  const gathered = (pc) => new Promise((done) => {
    if (pc.iceGatheringState === 'complete') return done();
    const timer = setTimeout(done, 3000);
    pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') { clearTimeout(timer); done(); } });
  });`;
const RAW_OFFER = `${GATHERED}
  const done = arguments[arguments.length - 1];
  const pc = new RTCPeerConnection();
  const dc = pc.createDataChannel('bench-raw');
  window.__raw = { pc, dc };
  pc.createOffer().then((offer) => pc.setLocalDescription(offer)).then(() => gathered(pc)).then(() => done(pc.localDescription.sdp));`;
const RAW_ANSWER = `${GATHERED}
  const [sdp, total, done] = arguments;
  const pc = new RTCPeerConnection();
  const raw = { pc, received: 0 };
  window.__raw = raw;
  pc.addEventListener('datachannel', ({ channel }) => {
    channel.addEventListener('message', (e) => {
      raw.received += e.data.length;
      if (raw.received >= total && raw.endAt === undefined) raw.endAt = Date.now();
    });
  });
  pc.setRemoteDescription({ type: 'offer', sdp })
    .then(() => pc.createAnswer()).then((answer) => pc.setLocalDescription(answer))
    .then(() => gathered(pc)).then(() => done(pc.localDescription.sdp));`;
const RAW_CONNECT = `
  const [sdp, done] = arguments;
  const { pc, dc } = window.__raw;
  pc.setRemoteDescription({ type: 'answer', sdp }).then(() => {
    if (dc.readyState === 'open') return done();
    dc.addEventListener('open', () => done(), { once: true });
  });`;
const RAW_SEND = `
  const [total, size, done] = arguments;
  const { dc } = window.__raw;
  const piece = 'f'.repeat(size);
  dc.bufferedAmountLowThreshold = 4 * 1024 * 1024;
  let left = total;
  const pump = () => {
    while (left > 0 && dc.bufferedAmount < 8 * 1024 * 1024) {
      const n = Math.min(size, left);
      dc.send(n === size ? piece : piece.slice(0, n));
      left -= n;
    }
  };
  dc.addEventListener('bufferedamountlow', pump);
  const at = Date.now();
  pump();
  done(at);`;
const RAW_END = 'arguments[0](window.__raw.endAt ?? null);';
const RAW_CLOSE = 'window.__raw.pc.close(); arguments[0]();';

// Seconds for RAW_TEXT from `from`'s page to `to`'s over a bare channel.
async function timedRawChannel(from, to) {
  const offer = await from.script(RAW_OFFER);
  const answer = await to.script(RAW_ANSWER, [offer, RAW_TEXT]);
  await from.script(RAW_CONNECT, [answer]);
  const started = await from.script(RAW_SEND, [RAW_TEXT, RAW_MESSAGE]);
  const ended = await until('the bare channel\'s last message', async () => (await to.script(RAW_END)) ?? undefined, POLL);
  await Promise.all([from.script(RAW_CLOSE), to.script(RAW_CLOSE)]);
  return (ended - started) / 1000;
}

const xvfb = await startXvfb();
const server = await serveDist();
const browser = await launchChromium();
const results = { desktop: [], chromium: [] };

async function run(kind) {
  const stops = [];
  try {
    let host;
    if (kind === 'desktop') {
      const home = makeHome();
      stops.push(async () => home.remove());
      const desktop = await startDesktop(xvfb.display, home);
      stops.push(desktop.stop);
      host = windowSide(desktop.session);
    } else {
      const opened = await openBrowserPage(browser, server.url);
      stops.push(() => opened.context.close());
      host = opened.side;
    }
    const opened = await openBrowserPage(browser, server.url);
    stops.push(() => opened.context.close());
    const joiner = opened.side;
    const pairing = await timedPairing(host, joiner);
    // Each side's set has arrived at the other before the timing starts.
    const [hostSet, joinerSet] = [await host.localSet(), await joiner.localSet()];
    await until('the sets exchanged', async () =>
      (await host.storeCount('teams', joinerSet)) === 1 && (await joiner.storeCount('teams', hostSet)) === 1 ? true : undefined, POLL);
    const hostToJoiner = await timedPin(host, joiner, 'Outbound');
    const joinerToHost = await timedPin(joiner, host, 'Inbound');
    const raw = await timedRawChannel(host, joiner);
    return { pairing, hostToJoiner, joinerToHost, raw };
  } finally {
    for (const stop of stops.reverse()) await stop().catch(() => {});
  }
}

// A run that fails is reported and left out of its kind's medians; the table says how many failed.
const failures = [];
try {
  for (let i = 0; i < RUNS; i++) {
    // Alternating, so that neither kind always runs on a warmer machine.
    for (const kind of i % 2 ? ['chromium', 'desktop'] : ['desktop', 'chromium']) {
      try {
        results[kind].push(await run(kind));
      } catch (error) {
        failures.push(`run ${i + 1} ${kind}: ${error.message.split('\n')[0]}`);
        console.error(`run ${i + 1} ${kind}: FAILED (${error.message.split('\n')[0]})`);
      }
    }
  }
} finally {
  await browser.close();
  await server.close();
  await xvfb.stop();
}

const pick = (kind, get) => (results[kind].length ? median(results[kind].map(get)) : NaN);
const shown = (ms, unit) => (Number.isNaN(ms) ? 'FAILED' : `${ms.toFixed(0)} ${unit}`);
const rows = [
  ['pairing: offer shown', (r) => r.pairing.offer, 'ms'],
  ['pairing: answer shown', (r) => r.pairing.answer, 'ms'],
  ['pairing: answer pasted → channel open', (r) => r.pairing.open, 'ms'],
  ['pairing in all', (r) => r.pairing.offer + r.pairing.answer + r.pairing.open, 'ms'],
  ['10 MiB pin, host → joiner: stored → stored at peer', (r) => r.hostToJoiner.transfer, 'ms'],
  ['10 MiB pin, joiner → host: stored → stored at peer', (r) => r.joinerToHost.transfer, 'ms'],
  ['bare channel host → joiner, 20 MiB in 64 KiB messages (floor)', (r) => r.raw * 1000, 'ms'],
  ['  sealing on the host (for reference)', (r) => r.hostToJoiner.seal, 'ms'],
  ['  sealing on the joiner (for reference)', (r) => r.joinerToHost.seal, 'ms'],
];
const failedOf = (kind) => (results[kind].length < RUNS ? ` (FAILED ${RUNS - results[kind].length} of ${RUNS})` : '');
console.log(`WebRTC: desktop window vs Chromium (medians of ${RUNS} runs; the window hosts, a Chromium page joins)`);
console.log(`| measure | desktop ↔ Chromium${failedOf('desktop')} | Chromium ↔ Chromium${failedOf('chromium')} | ratio |`);
console.log('|---|---|---|---|');
for (const [label, get, unit] of rows) {
  const [d, c] = [pick('desktop', get), pick('chromium', get)];
  console.log(`| ${label} | ${shown(d, unit)} | ${shown(c, unit)} | ${Number.isNaN(d / c) ? '—' : `${(d / c).toFixed(2)}×`} |`);
}
for (const [label, get] of [['host → joiner', (r) => r.hostToJoiner.transfer], ['joiner → host', (r) => r.joinerToHost.transfer]]) {
  const [d, c] = [pick('desktop', get), pick('chromium', get)].map((ms) => (Number.isNaN(ms) ? 'FAILED' : (10 / (ms / 1000)).toFixed(1)));
  console.log(`throughput ${label}: desktop ↔ Chromium ${d} MiB/s, Chromium ↔ Chromium ${c} MiB/s`);
}
for (const kind of ['desktop', 'chromium']) {
  const ratio = pick(kind, (r) => (r.raw * 1000) / r.hostToJoiner.transfer);
  const label = kind === 'desktop' ? 'desktop ↔ Chromium' : 'Chromium ↔ Chromium';
  console.log(`app / bare channel, host → joiner, ${label}: ${Number.isNaN(ratio) ? 'FAILED' : `${ratio.toFixed(2)} (goal at least 0.50: ${ratio >= 0.5 ? 'met' : 'missed'})`}`);
}
if (failures.length > 0) {
  console.error(`\n${failures.length} failed:\n  ${failures.join('\n  ')}`);
  process.exit(1);
}
