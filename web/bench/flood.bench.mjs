// Flood benchmark: what a hostile peer's flood costs the app page, against the same page idle.
// The app's open set holds 2,000 pins (sealed in Node, stored and drawn). A bare peer page, in a
// browser of its own so that its work and heap are not the app's, pairs with the app through the
// join dialog on a channel labelled "pins", and for FLOOD_SECONDS (default 60) sends, as fast as
// the channel takes them (sent while bufferedAmount is under 4 MiB, resumed on bufferedamountlow
// at 1 MiB):
//   idle          — nothing (for IDLE_SECONDS, default the same as the floods);
//   chunks        — first slices (index 0 of 20,000, 15,000 characters) of ever new messages; the
//                   app disconnects a peer over its caps, so a new bare peer is paired each time
//                   the channel closes (counted as reconnections; the pairing clicks in the app
//                   page are part of what is measured);
//   deletes       — `delete_pin` of ever new ids;
//   sync requests — `sync_request`, each answered by a push of the 2,000 pins to the bare peer.
// Each case starts from the app page freshly loaded, paired, and quiet after its push on
// connecting, with garbage collected. Measured in the app page over the period:
//   heap     — CDP Runtime.getHeapUsage every 200 ms (peak used size), and the used size after
//              HeapProfiler.collectGarbage at the end of the period (the flood stopped, the
//              channel still open);
//   busy     — the sum of 'longtask' entries (clipped to the period) over the period's length;
//   worst gap — the longest time between two animation frames; a 50 ms interval timer's worst
//              lateness is shown beside it.
// A case that fails prints FAILED with its error; the others still run.
// Run from web/ after a build (and after the crypto core's build), loopback-only:
//   unshare -n sh -c 'ip link set lo up && exec node bench/flood.bench.mjs'
// FLOOD_SECONDS / IDLE_SECONDS shorten the periods; BENCH_DIST_DIR serves another build.
import { readFile } from 'node:fs/promises';
import { chromium } from 'playwright-core';
import { chromiumArgs, chromiumPath, clickBar, definePinsShown, openSetKey, putInStore, requireLoopbackOnly, scaled, serveDist, timed, waitStarted } from './bench_support.mjs';
import loadCore from '../../build/wasm/e2e_core.mjs';

const SCRIPT = 'flood.bench.mjs';
const FLOOD_MS = Number(process.env.FLOOD_SECONDS ?? 60) * 1000;
const IDLE_MS = Number(process.env.IDLE_SECONDS ?? FLOOD_MS / 1000) * 1000;
const PIN_COUNT = 2000;
const HEAP_EVERY_MS = 200;
const STEP_TIMEOUT = scaled(60_000);
// Settling after pairing: the app's push on connecting has gone out once the bare peer received
// nothing for this long.
const QUIET_MS = 1500;
const KINDS = ['idle', 'chunks', 'deletes', 'sync requests'];
// The floods' own length is what is measured: only the deadlines around it stretch.
const RUN_LIMIT_MS = scaled(10 * 60_000) + KINDS.length * (Math.max(FLOOD_MS, IDLE_MS) + scaled(5 * 60_000));
const MB = 1024 * 1024;
const PALETTE = ['#ef4444', '#f97316', '#eab308', '#16a34a', '#2563eb', '#7c3aed', '#ec4899', '#6b7280'];

requireLoopbackOnly(SCRIPT);
if (!(FLOOD_MS > 0) || !(IDLE_MS > 0)) {
  console.error(`${SCRIPT}: FLOOD_SECONDS and IDLE_SECONDS must be positive numbers`);
  process.exit(2);
}
const wasmBinary = await readFile(new URL('../../build/wasm/e2e_core_impl.wasm', import.meta.url));
const core = await loadCore({ wasmBinary });
// The bare peer runs on a page of the same origin (a secure context, for crypto.randomUUID).
const { origin: serverOrigin, server } = await serveDist(SCRIPT, { '/flooder': '<!doctype html><title>flooder</title>' });
const origin = `${serverOrigin}/`;


const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

function sealPins(setId, dek) {
  const pins = [];
  for (let i = 0; i < PIN_COUNT; i += 1) {
    const sealed = core.encrypt_pin_data(
      `Pin ${i}`,
      `A note for pin number ${i}, somewhere on the map`,
      40 + Math.random() * 20,
      -20 + Math.random() * 40,
      PALETTE[i % PALETTE.length],
      dek,
    );
    pins.push({ pin_id: core.generate_uuid(), team_id: setId, ciphertext: sealed.ciphertext, nonce: sealed.nonce, revision: 1 });
  }
  return pins;
}

// ---- in the app page (before its own scripts) ----

// Long tasks, animation frame gaps, a 50 ms timer's lateness and the messages arriving on the
// page's channels, summed from `__probe.start()` until `__probe.read()`.
function instrument() {
  let w = { start: 0, longTaskMs: 0, longTasks: 0, worstFrameGap: 0, worstTimerLate: 0, messages: 0 };
  let active = false;
  const take = (entries) => {
    if (!active) return;
    for (const e of entries) {
      const from = Math.max(e.startTime, w.start);
      const to = e.startTime + e.duration;
      if (to > from) {
        w.longTaskMs += to - from;
        w.longTasks += 1;
      }
    }
  };
  const observer = new PerformanceObserver((list) => take(list.getEntries()));
  observer.observe({ type: 'longtask' });
  let lastFrame = 0;
  const frame = (t) => {
    if (active && lastFrame > 0) w.worstFrameGap = Math.max(w.worstFrameGap, t - lastFrame);
    lastFrame = t;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  const EVERY = 50;
  let expected = performance.now() + EVERY;
  setInterval(() => {
    const now = performance.now();
    if (active) w.worstTimerLate = Math.max(w.worstTimerLate, now - expected);
    expected = now + EVERY;
  }, EVERY);
  window.__probe = {
    start() {
      take(observer.takeRecords());
      w = { start: performance.now(), longTaskMs: 0, longTasks: 0, worstFrameGap: 0, worstTimerLate: 0, messages: 0 };
      lastFrame = 0;
      active = true;
    },
    read() {
      take(observer.takeRecords());
      active = false;
      return { ...w, elapsed: performance.now() - w.start, visibility: document.visibilityState };
    },
  };
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('datachannel', ({ channel }) => {
        channel.addEventListener('message', () => {
          if (active) w.messages += 1;
        });
      });
    }
  };
}

// ---- in the bare peer's page ----

// A new connection (the previous one closed): an offer as the app's own codes carry it. What the
// app sends back is only counted.
async function floodOffer() {
  window.__flood?.pc.close();
  const pc = new RTCPeerConnection();
  const dc = pc.createDataChannel('pins');
  const f = { pc, dc, received: 0, receivedChars: 0, lastReceived: 0 };
  dc.addEventListener('message', (e) => {
    f.received += 1;
    f.receivedChars += typeof e.data === 'string' ? e.data.length : 0;
    f.lastReceived = performance.now();
  });
  window.__flood = f;
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((done) => {
    if (pc.iceGatheringState === 'complete') return done();
    pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && done());
  });
  return `o|1|${btoa(pc.localDescription.sdp)}`;
}

async function floodConnect(code) {
  const { pc, dc } = window.__flood;
  await pc.setRemoteDescription({ type: 'answer', sdp: atob(code.split('|')[2]) });
  if (dc.readyState !== 'open') await new Promise((done) => dc.addEventListener('open', done, { once: true }));
}

// Resolves once something came and then nothing for `quiet` ms.
function floodQuiet({ quiet, timeout }) {
  return new Promise((done, fail) => {
    const started = performance.now();
    const tick = () => {
      const f = window.__flood;
      if (f.received > 0 && performance.now() - f.lastReceived >= quiet) done({ received: f.received, chars: f.receivedChars });
      else if (performance.now() - started > timeout) fail(new Error(`the app's push on connecting did not end (${f.received} messages)`));
      else setTimeout(tick, 100);
    };
    tick();
  });
}

// Sends messages of `kind` as fast as the channel takes them until `until` (epoch ms) or until the
// channel closes; resolves with how many were sent and whether the channel closed.
function floodSend({ kind, setId, until }) {
  const f = window.__flood;
  const { dc } = f;
  const filler = 'x'.repeat(15000);
  const make = {
    chunks: () =>
      JSON.stringify({ type: 'chunk', data: { id: crypto.randomUUID(), index: 0, total: 20000, chunk: filler, team_id: setId, ts: Date.now() } }),
    deletes: () => JSON.stringify({ type: 'delete_pin', data: { pin_id: crypto.randomUUID(), team_id: setId, ts: Date.now() } }),
    'sync requests': () => JSON.stringify({ type: 'sync_request', data: { team_id: setId, ts: Date.now() } }),
  }[kind];
  const receivedBefore = f.received;
  const charsBefore = f.receivedChars;
  return new Promise((done) => {
    let sent = 0;
    let finished = false;
    let timer;
    const finish = (closed) => {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      dc.removeEventListener('bufferedamountlow', pump);
      dc.removeEventListener('close', onClose);
      done({ sent, closed, received: f.received - receivedBefore, receivedChars: f.receivedChars - charsBefore });
    };
    function pump() {
      if (finished) return;
      try {
        while (dc.readyState === 'open' && dc.bufferedAmount < 4 * 1024 * 1024) {
          if (Date.now() >= until) return finish(false);
          dc.send(make());
          sent += 1;
        }
      } catch {
        // Sending on a channel the app is closing.
      }
      if (dc.readyState !== 'open') finish(true);
    }
    const onClose = () => finish(true);
    dc.bufferedAmountLowThreshold = 1024 * 1024;
    dc.addEventListener('bufferedamountlow', pump);
    dc.addEventListener('close', onClose);
    timer = setTimeout(() => finish(false), Math.max(0, until - Date.now()));
    pump();
  });
}

const floodCounts = () => ({ received: window.__flood.received, chars: window.__flood.receivedChars });

// ---- driving ----



// The bare peer offers; the app answers through its join dialog; the answer goes back by hand.
async function pair(app, flooder) {
  const offer = await timed(flooder.evaluate(floodOffer), STEP_TIMEOUT, 'offer of the bare peer');
  await clickBar(app, 'join-peer');
  await app.click('#qr-join-paste', { timeout: STEP_TIMEOUT });
  await app.fill('#paste-area', offer, { timeout: STEP_TIMEOUT });
  await app.click('#paste-go', { timeout: STEP_TIMEOUT });
  const answer = await app.locator('#qr-ans-ta').inputValue({ timeout: STEP_TIMEOUT });
  await app.click('#qr-ans-close', { timeout: STEP_TIMEOUT });
  await timed(flooder.evaluate(floodConnect, answer), STEP_TIMEOUT, 'channel to the app');
}

// Heap samples until `stop()`; resolves with the peak used size and the number of samples.
function sampleHeap(cdp) {
  let running = true;
  let peak = 0;
  let samples = 0;
  const loop = (async () => {
    while (running) {
      const at = Date.now();
      const { usedSize } = await cdp.send('Runtime.getHeapUsage');
      peak = Math.max(peak, usedSize);
      samples += 1;
      await sleep(Math.max(0, HEAP_EVERY_MS - (Date.now() - at)));
    }
  })();
  return {
    stop: async () => {
      running = false;
      await loop;
      return { peak, samples };
    },
  };
}

async function heapAfterGc(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  return (await cdp.send('Runtime.getHeapUsage')).usedSize;
}

async function runKind(kind, { app, cdp, setId, floodBrowser }) {
  // A fresh app page, its pins drawn; a fresh bare peer paired with it, and quiet.
  await app.reload();
  await waitStarted(app, STEP_TIMEOUT);
  await timed(
    app.waitForFunction((n) => window.__pinsShown() >= n, PIN_COUNT, { timeout: STEP_TIMEOUT }),
    STEP_TIMEOUT + 5000,
    'the pins drawn',
  );
  const context = await floodBrowser.newContext({ permissions: ['camera'] });
  context.setDefaultTimeout(STEP_TIMEOUT);  // Playwright's own 30 s is short on a loaded machine
  try {
    const flooder = await context.newPage();
    flooder.on('pageerror', (error) => console.error(`flooder page error: ${error.message}`));
    await flooder.goto(`${origin}flooder`);
    await pair(app, flooder);
    await timed(flooder.evaluate(floodQuiet, { quiet: QUIET_MS, timeout: STEP_TIMEOUT }), STEP_TIMEOUT + 5000, 'quiet after pairing');

    await heapAfterGc(cdp);
    await app.evaluate(() => window.__probe.start());
    const heap = sampleHeap(cdp);
    const period = kind === 'idle' ? IDLE_MS : FLOOD_MS;
    const started = Date.now();
    const until = started + period;
    let sent = 0;
    let reconnections = 0;
    let appReplies = 0;
    let appReplyChars = 0;
    let heapSeen;
    try {
      if (kind === 'idle') {
        await sleep(period);
      } else {
        for (;;) {
          const r = await timed(flooder.evaluate(floodSend, { kind, setId, until }), period + STEP_TIMEOUT, `${kind} flood`);
          sent += r.sent;
          appReplies += r.received;
          appReplyChars += r.receivedChars;
          if (!r.closed || Date.now() >= until) break;
          await pair(app, flooder);
          reconnections += 1;
        }
      }
    } finally {
      heapSeen = await heap.stop();
    }
    const elapsedMs = Date.now() - started;
    const probe = await timed(app.evaluate(() => window.__probe.read()), STEP_TIMEOUT, 'reading the probes');
    const afterGc = await timed(heapAfterGc(cdp), STEP_TIMEOUT, 'garbage collection');
    if (probe.visibility !== 'visible') console.error(`note: the app page was ${probe.visibility} (its frames and timers are slowed)`);
    return {
      kind,
      seconds: elapsedMs / 1000,
      sent,
      rate: sent / (elapsedMs / 1000),
      reconnections,
      appReceived: probe.messages,
      appReplies,
      appReplyChars,
      peakHeap: heapSeen.peak,
      heapSamples: heapSeen.samples,
      afterGc,
      busy: probe.longTaskMs / probe.elapsed,
      probeMs: probe.elapsed,
      longTasks: probe.longTasks,
      worstFrameGap: probe.worstFrameGap,
      worstTimerLate: probe.worstTimerLate,
    };
  } finally {
    await context.close();
  }
}

// ---- runs ----

const launch = () => chromium.launch({ executablePath: chromiumPath, headless: true, args: [...chromiumArgs, '--allow-loopback-in-peer-connection'] });
const watchdog = setTimeout(() => {
  console.error(`FAILED: ${SCRIPT} did not finish within ${Math.round(RUN_LIMIT_MS / 60_000)} minutes`);
  process.exit(1);
}, RUN_LIMIT_MS);
const results = new Map();
const failures = [];
let appBrowser;
let floodBrowser;
try {
  [appBrowser, floodBrowser] = await Promise.all([launch(), launch()]);
  // The camera permission lets the pages use raw 127.0.0.1 host candidates.
  const context = await appBrowser.newContext({ viewport: { width: 1024, height: 768 }, permissions: ['camera'] });
  context.setDefaultTimeout(STEP_TIMEOUT);  // Playwright's own 30 s is short on a loaded machine
  const app = await context.newPage();
  app.on('dialog', (dialog) => dialog.dismiss().catch(() => undefined));
  app.on('pageerror', (error) => console.error(`page error: ${error.message}`));
  await app.addInitScript(instrument);
  await app.addInitScript(definePinsShown);
  await app.goto(origin);
  await waitStarted(app, STEP_TIMEOUT);

  const { setId, dek } = await openSetKey(app, core);
  const pins = sealPins(setId, dek);
  dek.fill(0);
  await timed(app.evaluate(putInStore, { name: 'pins', records: pins }), STEP_TIMEOUT, 'seeding');
  const cdp = await context.newCDPSession(app);

  for (const kind of KINDS) {
    try {
      const r = await runKind(kind, { app, cdp, setId, floodBrowser });
      results.set(kind, r);
      console.error(
        `${kind}: ${r.sent} sent in ${r.seconds.toFixed(1)} s, ${r.appReceived} received by the app` +
          (r.reconnections > 0 ? `, ${r.reconnections} reconnections` : '') +
          `; ${r.appReplies} messages (${(r.appReplyChars / MB).toFixed(1)} MiB) back from the app; ` +
          `${r.longTasks} long tasks; timer late by up to ${r.worstTimerLate.toFixed(0)} ms; ${r.heapSamples} heap samples`,
      );
    } catch (error) {
      failures.push(`${kind}: ${error.message}`);
      console.error(`${kind}: FAILED (${error.message})`);
    }
  }
} catch (error) {
  failures.push(`setup: ${error.message}`);
  console.error(`setup: FAILED (${error.message})`);
} finally {
  await appBrowser?.close();
  await floodBrowser?.close();
  server.close();
  clearTimeout(watchdog);
}

// ---- report ----

const col = (text, width) => String(text).padStart(width);
const fmt = (v, digits = 0) => (Number.isFinite(v) ? v.toFixed(digits) : '-');
const idle = results.get('idle');
const ratio = (a, b) => (b > 0 ? fmt(a / b, 2) : '-');
// An idle page without a single long task was busy for less than one (50 ms) over its period: the
// ratio is then at least the one shown.
const busyRatio = (r) => {
  if (!idle) return '-';
  if (idle.busy > 0) return ratio(r.busy, idle.busy);
  if (r === idle) return '-';
  return r.busy > 0 ? `>${fmt(r.busy / (50 / idle.probeMs), 0)}` : '-';
};
const widths = [15, 10, 10, 10, 7, 10, 11, 11];
const line = (cells) => console.log(cells.map((c, i) => (i === 0 ? String(c).padEnd(widths[0]) : col(c, widths[i]))).join(''));
console.log(
  `Flood from a hostile peer: app page with ${PIN_COUNT.toLocaleString('en')} pins, ${FLOOD_MS / 1000} s per flood, ${IDLE_MS / 1000} s idle`,
);
line(['kind', 'msgs/s', 'peak MB', 'GC\'d MB', 'busy', 'gap ms', 'peak/idle', 'busy/idle']);
for (const kind of KINDS) {
  const r = results.get(kind);
  if (!r) {
    line([kind, 'FAILED', '', '', '', '', '', '']);
    continue;
  }
  line([
    kind,
    kind === 'idle' ? '0' : fmt(r.rate),
    fmt(r.peakHeap / MB, 1),
    fmt(r.afterGc / MB, 1),
    fmt(r.busy, 3),
    fmt(r.worstFrameGap),
    idle ? ratio(r.peakHeap, idle.peakHeap) : '-',
    busyRatio(r),
  ]);
}
const chunks = results.get('chunks');
if (chunks) console.log(`chunks: ${chunks.reconnections} reconnections (the app disconnects a peer over its caps)`);
console.log('busy = long tasks / wall time; gap = longest time between two animation frames; heap = JS heap of the app page');
if (idle && idle.busy === 0) console.log('idle had no long task: busy/idle is a lower bound (idle taken as one 50 ms long task)');
if (failures.length > 0) {
  for (const failure of failures) console.error(`FAILED ${failure}`);
  process.exit(1);
}
