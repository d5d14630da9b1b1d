// Receive benchmark: what a peer's pins cost the app that receives them, against writing the same
// records straight into IndexedDB in one transaction in the same page (the floor).
//   full push — a bare peer page of the same context, paired with the app by its codes, pushes
//               10,000 new pins of the app's open set (empty before each run) as one `sync_pins`,
//               cut into `chunk` messages and paced by bufferedAmount as the app sends them; time
//               from the first chunk sent until the transaction holding the pins has committed
//               (stored), and until the map shows a marker for each (painted, the frame after).
//   live burst — the same peer sends 2,000 `new_pin` messages at once, as 2,000 users' changes
//               would come; time from the first sent until all of them have committed, and
//               painted, and how many read-write transactions wrote pins.
//   floor     — the same records put into the pins store in one transaction, timed in the app
//               page, under a set id of their own (deleted after).
//   reload    — for comparison with painting a push: the open set's 10,000 pins drawn again by a
//               full reload (`_loadPins`, what opening the set does).
// Median of BENCH_RUNS runs (default 3) of each, all in one app instance, after one untimed push
// (the first long message on a new channel can stall in the transport). Times are taken in the
// pages (performance.timeOrigin + now; a message's arrival is its event's timeStamp).
// Run from web/ after a build (and after the crypto core's build), loopback-only:
//   unshare -n sh -c 'ip link set lo up && exec node bench/receive.bench.mjs'
// BENCH_DIST_DIR serves another build.
import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { chromium } from 'playwright-core';
import { chromiumArgs, chromiumPath, clickBar, definePinsShown, openSetKey, requireLoopbackOnly, scaled, serveDist, timed, waitStarted } from './bench_support.mjs';
import loadCore from '../../build/wasm/e2e_core.mjs';

const SCRIPT = 'receive.bench.mjs';
const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const PUSH_COUNT = 10_000;
const BURST_COUNT = 2_000;
const CHUNK_SIZE = 15000; // the app's slice of a long message
const STEP_TIMEOUT = scaled(120_000);
const RUN_LIMIT_MS = scaled(25 * 60_000);
const QUIET_MS = 500;
// Goals: a full push of 10,000 stored and painted within this; a burst in at most this many writes.
const PUSH_GOAL_MS = 5000;
const BURST_GOAL_WRITES = 10;
const PALETTE = ['#ef4444', '#f97316', '#eab308', '#16a34a', '#2563eb', '#7c3aed', '#ec4899', '#6b7280'];

requireLoopbackOnly(SCRIPT);
const wasmBinary = await readFile(new URL('../../build/wasm/e2e_core_impl.wasm', import.meta.url));
const core = await loadCore({ wasmBinary });
const { origin: serverOrigin, server } = await serveDist(SCRIPT);
const origin = `${serverOrigin}/`;

// ---- sealing in Node with the app's set keys ----

function sealPins(setId, dek, count, tag) {
  const pins = [];
  for (let i = 0; i < count; i += 1) {
    const sealed = core.encrypt_pin_data(`${tag} ${i}`, `A note for pin number ${i}, somewhere on the map`, 40 + Math.random() * 20, -20 + Math.random() * 40, PALETTE[i % PALETTE.length], dek);
    pins.push({ pin_id: core.generate_uuid(), team_id: setId, ciphertext: sealed.ciphertext, nonce: sealed.nonce, revision: 1, tiebreak: randomBytes(8).toString('hex') });
  }
  return pins;
}

// ---- in the app page (before its own scripts) ----

// Counts pin puts and read-write transactions on the pins store, marks when one that wrote pins
// commits and when each message arrives on a channel handed to the page; `__benchWait` resolves
// on those marks without polling.
function instrument() {
  const marks = { puts: 0, writes: 0, committedAt: 0, messages: 0, lastMessageAt: 0 };
  const waiters = new Set();
  const check = () => {
    for (const w of waiters) {
      if (w.test(marks)) {
        waiters.delete(w);
        w.done({ ...marks });
      }
    }
  };
  window.__bench = marks;
  window.__benchCheck = check;
  window.__benchWait = (test, timeout, what) =>
    new Promise((done, fail) => {
      const w = { test, done };
      waiters.add(w);
      setTimeout(() => {
        if (waiters.delete(w)) fail(new Error(`${what}: not seen within ${timeout / 1000} s (${JSON.stringify(marks)})`));
      }, timeout);
      check();
    });
  const now = () => performance.timeOrigin + performance.now();
  const transaction = IDBDatabase.prototype.transaction;
  IDBDatabase.prototype.transaction = function (names, mode, ...rest) {
    const tx = transaction.call(this, names, mode, ...rest);
    if (mode === 'readwrite' && [names].flat().includes('pins')) marks.writes += 1;
    return tx;
  };
  const watched = new WeakSet();
  const put = IDBObjectStore.prototype.put;
  IDBObjectStore.prototype.put = function (...args) {
    if (this.name === 'pins' && !window.__benchFloor) {
      marks.puts += 1;
      const tx = this.transaction;
      if (!watched.has(tx)) {
        watched.add(tx);
        tx.addEventListener('complete', () => {
          marks.committedAt = now();
          check();
        });
      }
    }
    return put.apply(this, args);
  };
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('datachannel', ({ channel }) => {
        channel.addEventListener('message', (e) => {
          marks.messages += 1;
          marks.lastMessageAt = performance.timeOrigin + e.timeStamp;
        });
      });
    }
  };
}

function resetMarks() {
  Object.assign(window.__bench, { puts: 0, writes: 0, committedAt: 0, messages: 0, lastMessageAt: 0 });
}

function waitCommitted({ want, since, timeout }) {
  return window.__benchWait((m) => m.puts >= want && m.committedAt > since, timeout, `${want} pin writes committed`);
}

// Resolves, at the frame after it, once the map accounts for `want` pins (markers and clusters).
function waitPainted({ want, timeout }) {
  return new Promise((done, fail) => {
    const pane = document.querySelector('.leaflet-marker-pane');
    if (!pane) return fail(new Error('no marker pane'));
    let observer;
    const timer = setTimeout(() => {
      observer.disconnect();
      fail(new Error(`${window.__pinsShown()} of ${want} pins drawn within ${timeout / 1000} s`));
    }, timeout);
    const check = () => {
      if (window.__pinsShown() < want) return;
      observer.disconnect();
      clearTimeout(timer);
      requestAnimationFrame(() => done(performance.timeOrigin + performance.now()));
    };
    observer = new MutationObserver(check);
    observer.observe(pane, { childList: true, subtree: true, attributes: true });
    check();
  });
}

// Resolves once nothing was written or received for `quiet` ms.
function waitQuiet({ quiet, timeout }) {
  return new Promise((done, fail) => {
    const started = performance.now();
    let last = JSON.stringify(window.__bench);
    let since = performance.now();
    const tick = () => {
      const now = JSON.stringify(window.__bench);
      if (now !== last) {
        last = now;
        since = performance.now();
      }
      if (performance.now() - since >= quiet) done({ ...window.__bench });
      else if (performance.now() - started > timeout) fail(new Error('the app did not settle'));
      else setTimeout(tick, 50);
    };
    tick();
  });
}

function openStore() {
  return new Promise((done, fail) => {
    const open = indexedDB.open('team-pins');
    open.onsuccess = () => done(open.result);
    open.onerror = () => fail(open.error);
  });
}

// Empties the open set (pins and tombstones) behind the app's back, then lets it redraw.
async function emptySet(setId) {
  const db = await window.__openStore();
  await new Promise((done, fail) => {
    const tx = db.transaction(['pins', 'tombstones'], 'readwrite');
    for (const name of ['pins', 'tombstones']) {
      const store = tx.objectStore(name);
      const keys = store.index('team_id').getAllKeys(setId);
      keys.onsuccess = () => keys.result.forEach((key) => store.delete(key));
    }
    tx.oncomplete = done;
    tx.onabort = () => fail(tx.error);
  });
  db.close();
  await window._loadPins();
}

// A full reload of the open set's pins (what opening the set does), timed until it resolves and
// the frame after: how long painting the same pins takes by the other path.
async function timeReload() {
  const start = performance.now();
  await window._loadPins();
  await new Promise((done) => requestAnimationFrame(done));
  return performance.now() - start;
}

// The pins of a set, counted.
async function countPins(setId) {
  const db = await window.__openStore();
  const count = await new Promise((done, fail) => {
    const request = db.transaction('pins', 'readonly').objectStore('pins').index('team_id').count(setId);
    request.onsuccess = () => done(request.result);
    request.onerror = () => fail(request.error);
  });
  db.close();
  return count;
}

// The floor: the records put in one transaction under a set id of their own, then removed again.
async function floorWrite(records) {
  const db = await window.__openStore();
  const copies = records.map((r) => ({ ...r, pin_id: `floor-${r.pin_id}`, team_id: 'bench-floor' }));
  const inOne = (fill) =>
    new Promise((done, fail) => {
      const tx = db.transaction('pins', 'readwrite');
      fill(tx.objectStore('pins'));
      tx.oncomplete = done;
      tx.onabort = () => fail(tx.error);
    });
  window.__benchFloor = true;
  try {
    const start = performance.now();
    await inOne((store) => copies.forEach((r) => store.put(r)));
    const ms = performance.now() - start;
    await inOne((store) => copies.forEach((r) => store.delete(r.pin_id)));
    return ms;
  } finally {
    window.__benchFloor = false;
    db.close();
  }
}

// ---- in the bare peer page ----

function waitForIce(pc) {
  return new Promise((done) => {
    if (pc.iceGatheringState === 'complete') return done();
    pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && done());
  });
}

// A channel labelled "pins" as the app's own offers carry; what comes back is listed by type.
async function rawOffer() {
  const pc = new RTCPeerConnection();
  const dc = pc.createDataChannel('pins');
  const got = [];
  dc.addEventListener('message', (e) => got.push(/^\{"type":"([a-z_]+)"/.exec(e.data)?.[1]));
  window.__raw = { pc, dc, got };
  await pc.setLocalDescription(await pc.createOffer());
  await window.__waitForIce(pc);
  return `o|1|${btoa(pc.localDescription.sdp)}`;
}

async function rawConnect(code) {
  const { pc, dc } = window.__raw;
  await pc.setRemoteDescription({ type: 'answer', sdp: atob(code.split('|')[2]) });
  if (dc.readyState !== 'open') await new Promise((done) => dc.addEventListener('open', done, { once: true }));
}

const rawReceived = () => window.__raw.got.slice();

// Texts sent while the buffer is under 4 MiB, resumed when it drains below 1 MiB; `make(i)` is
// the i-th text, made as it goes (so that its stamp is its own). Resolves with the first send.
function rawPaced(total, make) {
  const { dc } = window.__raw;
  let index = 0;
  dc.bufferedAmountLowThreshold = 1024 * 1024;
  const pump = () => {
    while (index < total && dc.bufferedAmount < 4 * 1024 * 1024) {
      dc.send(make(index));
      index += 1;
    }
    if (index >= total) dc.removeEventListener('bufferedamountlow', pump);
  };
  dc.addEventListener('bufferedamountlow', pump);
  const at = performance.timeOrigin + performance.now();
  pump();
  return at;
}

// The push as the app sends one: stamped, cut in slices, each slice a `chunk` stamped as it goes.
function rawPush({ setId, records, chunkSize }) {
  const text = JSON.stringify({ type: 'sync_pins', data: { set_id: setId, data: records, team_id: setId, ts: Date.now() } });
  const id = Array.from({ length: 4 }, () => Math.random().toString(16).slice(2, 10)).join('-');
  const total = Math.ceil(text.length / chunkSize);
  const at = window.__rawPaced(total, (index) => JSON.stringify({ type: 'chunk', data: { id, index, total, chunk: text.slice(index * chunkSize, (index + 1) * chunkSize), ts: Date.now() } }));
  return { at, chars: text.length, messages: total };
}

// Live changes, one message each, as a peer's app sends them.
function rawBurst({ setId, records }) {
  const at = window.__rawPaced(records.length, (i) => JSON.stringify({ type: 'new_pin', data: { ...records[i], team_id: setId, ts: Date.now() } }));
  return { at, messages: records.length };
}

// ---- driving ----

async function pairRaw(app, raw) {
  const offer = await timed(raw.evaluate(rawOffer), STEP_TIMEOUT, 'offer of the bare peer');
  await clickBar(app, 'join-peer');
  await app.click('#qr-join-paste');
  await app.fill('#paste-area', offer);
  await app.click('#paste-go');
  const answer = await app.locator('#qr-ans-ta').inputValue({ timeout: STEP_TIMEOUT });
  await app.click('#qr-ans-close');
  await timed(raw.evaluate(rawConnect, answer), STEP_TIMEOUT, 'channel to the app');
}

async function until(what, probe, timeout = STEP_TIMEOUT) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeout / 1000} s`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const quiet = (app) => timed(app.evaluate(waitQuiet, { quiet: QUIET_MS, timeout: STEP_TIMEOUT }), STEP_TIMEOUT + 5000, 'quiet');

async function fresh(app, setId) {
  await timed(app.evaluate(emptySet, setId), STEP_TIMEOUT, 'emptying the set');
  await until('no markers left', () => app.evaluate(() => window.__pinsShown() === 0));
  await quiet(app);
  await app.evaluate(resetMarks);
}

// One case: the peer sends (`send` in its page), the app stores `want` pins and draws them.
async function receiveCase(app, raw, setId, want, send, arg) {
  const since = await app.evaluate(() => performance.timeOrigin + performance.now());
  const committed = app.evaluate(waitCommitted, { want, since, timeout: STEP_TIMEOUT });
  const drawn = app.evaluate(waitPainted, { want, timeout: STEP_TIMEOUT });
  drawn.catch(() => undefined);
  const sent = await raw.evaluate(send, arg);
  await timed(committed, STEP_TIMEOUT + 5000, 'stored');
  // Everything stored: no write for a while.
  const settled = await timed(app.evaluate(waitQuiet, { quiet: QUIET_MS, timeout: STEP_TIMEOUT }), STEP_TIMEOUT + 5000, 'quiet after');
  const paintedAt = await timed(drawn, STEP_TIMEOUT + 5000, 'painted').catch((error) => {
    console.error(`not painted: ${error.message}`);
    return NaN;
  });
  const count = await app.evaluate(countPins, setId);
  if (count !== want) throw new Error(`the set holds ${count} pins, not ${want}`);
  if (settled.messages < sent.messages) throw new Error(`the app received ${settled.messages} messages, ${sent.messages} were sent`);
  return {
    stored: settled.committedAt - sent.at,
    painted: paintedAt - sent.at,
    transfer: settled.lastMessageAt - sent.at,
    writes: settled.writes,
    puts: settled.puts,
  };
}

const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: [...chromiumArgs, '--allow-loopback-in-peer-connection'] });
const watchdog = setTimeout(() => {
  console.error(`FAILED: ${SCRIPT} did not finish within ${Math.round(RUN_LIMIT_MS / 60_000)} minutes`);
  process.exit(1);
}, RUN_LIMIT_MS);
const runs = { push: [], pushFloor: [], reload: [], burst: [], burstFloor: [] };
const failures = [];
// Each case on its own: one that fails is reported and the others still run.
async function attempt(label, list, run) {
  try {
    const r = await run();
    list.push(r);
    return r;
  } catch (error) {
    failures.push(`${label}: ${error.message}`);
    console.error(`${label}: FAILED (${error.message})`);
    return undefined;
  }
}

let pushChars = 0;
try {
  const context = await browser.newContext({ viewport: { width: 1024, height: 768 }, permissions: ['camera'] });
  context.setDefaultTimeout(STEP_TIMEOUT);  // Playwright's own 30 s is short on a loaded machine
  await context.addInitScript({ content: `window.__waitForIce = ${waitForIce}; window.__rawPaced = ${rawPaced}; window.__openStore = ${openStore};` });
  const app = await context.newPage();
  app.on('dialog', (dialog) => dialog.dismiss().catch(() => undefined));
  app.on('pageerror', (error) => console.error(`page error: ${error.message}`));
  await app.addInitScript(instrument);
  await app.addInitScript(definePinsShown);
  await app.goto(origin);
  await waitStarted(app, STEP_TIMEOUT);

  const { setId, dek } = await openSetKey(app, core);
  const pushed = sealPins(setId, dek, PUSH_COUNT, 'Pushed');
  const burst = sealPins(setId, dek, BURST_COUNT, 'Live');
  dek.fill(0);
  pushChars = JSON.stringify(pushed).length;

  const raw = await context.newPage();
  raw.on('pageerror', (error) => console.error(`peer page error: ${error.message}`));
  await app.bringToFront();
  await pairRaw(app, raw);
  await until("the app's push on connecting", async () => (await raw.evaluate(rawReceived)).includes('sync_drawings'));
  await quiet(app);
  const visibility = await app.evaluate(() => document.visibilityState);
  if (visibility !== 'visible') console.error(`note: the app page is ${visibility}`);

  const pushArg = { setId, records: pushed, chunkSize: CHUNK_SIZE };
  const describe = (r) =>
    `stored ${r.stored.toFixed(0)} ms (delivered ${r.transfer.toFixed(0)}), painted ${Number.isFinite(r.painted) ? r.painted.toFixed(0) : '-'} ms, ${r.writes} pin writes`;
  await fresh(app, setId);
  const warm = await attempt('warm-up push', [], () => receiveCase(app, raw, setId, PUSH_COUNT, rawPush, pushArg));
  if (warm) console.error(`warm-up: push ${describe(warm)}`);
  for (let run = 1; run <= RUNS; run += 1) {
    await fresh(app, setId).catch((error) => failures.push(`emptying: ${error.message}`));
    const p = await attempt(`run ${run} push`, runs.push, () => receiveCase(app, raw, setId, PUSH_COUNT, rawPush, pushArg));
    if (p) console.error(`run ${run}: push ${describe(p)}`);
    const rl = await attempt(`run ${run} reload`, runs.reload, () => timed(app.evaluate(timeReload), STEP_TIMEOUT, 'reload'));
    if (rl !== undefined) console.error(`run ${run}: reload of ${PUSH_COUNT} ${rl.toFixed(0)} ms`);
    const pf = await attempt(`run ${run} push floor`, runs.pushFloor, () => timed(app.evaluate(floorWrite, pushed), STEP_TIMEOUT, 'floor'));
    if (pf !== undefined) console.error(`run ${run}: floor for ${PUSH_COUNT} ${pf.toFixed(0)} ms`);

    await fresh(app, setId).catch((error) => failures.push(`emptying: ${error.message}`));
    const b = await attempt(`run ${run} burst`, runs.burst, () => receiveCase(app, raw, setId, BURST_COUNT, rawBurst, { setId, records: burst }));
    if (b) console.error(`run ${run}: burst ${describe(b)}`);
    const bf = await attempt(`run ${run} burst floor`, runs.burstFloor, () => timed(app.evaluate(floorWrite, burst), STEP_TIMEOUT, 'floor'));
    if (bf !== undefined) console.error(`run ${run}: floor for ${BURST_COUNT} ${bf.toFixed(0)} ms`);
  }
} catch (error) {
  failures.push(`setup: ${error.message}`);
} finally {
  await browser.close();
  server.close();
  clearTimeout(watchdog);
}

// ---- report ----

const median = (values) => {
  const sorted = values.filter(Number.isFinite).sort((a, b) => a - b);
  if (sorted.length === 0) return NaN;
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const fmt = (v, digits = 0) => (Number.isFinite(v) ? v.toFixed(digits) : '-');
const col = (text, width) => String(text).padStart(width);
const row = (label, ms, ratio, writes) => console.log(`${label.padEnd(44)}${col(ms, 9)}${col(ratio, 9)}${col(writes, 8)}`);
const pushFloor = median(runs.pushFloor);
const burstFloor = median(runs.burstFloor);
const of = (list, key) => median(list.map((r) => r[key]));
console.log(`Receiving pins from a peer (median of ${RUNS} runs; ratio = time / floor in the same page)`);
console.log(`full push: ${PUSH_COUNT.toLocaleString('en')} pins, ${(pushChars / (1024 * 1024)).toFixed(1)} MiB of JSON; burst: ${BURST_COUNT.toLocaleString('en')} new_pin messages`);
row('case', 'ms', 'ratio', 'writes');
row(`floor: ${PUSH_COUNT.toLocaleString('en')} puts in one transaction`, fmt(pushFloor), '1.00', 1);
row('full push: first chunk sent -> stored', fmt(of(runs.push, 'stored')), fmt(of(runs.push, 'stored') / pushFloor, 2), fmt(of(runs.push, 'writes')));
row('  of which chunks delivered', fmt(of(runs.push, 'transfer')), '', '');
row('full push: first chunk sent -> painted', fmt(of(runs.push, 'painted')), fmt(of(runs.push, 'painted') / pushFloor, 2), '');
row(`  (the same pins by a full reload)`, fmt(median(runs.reload)), fmt(median(runs.reload) / pushFloor, 2), '');
row(`floor: ${BURST_COUNT.toLocaleString('en')} puts in one transaction`, fmt(burstFloor), '1.00', 1);
row('live burst: first sent -> all stored', fmt(of(runs.burst, 'stored')), fmt(of(runs.burst, 'stored') / burstFloor, 2), fmt(of(runs.burst, 'writes')));
row('  of which messages delivered', fmt(of(runs.burst, 'transfer')), '', '');
row('live burst: first sent -> painted', fmt(of(runs.burst, 'painted')), fmt(of(runs.burst, 'painted') / burstFloor, 2), '');
const pushPainted = of(runs.push, 'painted');
const burstWrites = of(runs.burst, 'writes');
console.log(`goal: full push painted within ${PUSH_GOAL_MS} ms: ${Number.isFinite(pushPainted) ? (pushPainted <= PUSH_GOAL_MS ? 'met' : 'NOT met') : 'not measured'}`);
console.log(`goal: burst in at most ${BURST_GOAL_WRITES} pin writes: ${Number.isFinite(burstWrites) ? (burstWrites <= BURST_GOAL_WRITES ? 'met' : 'NOT met') : 'not measured'}`);
if (failures.length > 0) {
  for (const failure of failures) console.error(`FAILED ${failure}`);
  process.exit(1);
}
