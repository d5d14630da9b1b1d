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
    return { pairing, hostToJoiner, joinerToHost };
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
if (failures.length > 0) {
  console.error(`\n${failures.length} failed:\n  ${failures.join('\n  ')}`);
  process.exit(1);
}
