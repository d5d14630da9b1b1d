// Merge benchmark: a full push of a set the receiver already holds, with few changes in it.
// The app's open set holds 10,000 pins (sealed in Node, revision 1, stored and drawn). A bare peer
// page of the same context, paired with the app by its codes, sends the same 10,000 records of
// which 10 changed (revision 2, sealed again) as one `sync_pins`, cut into `chunk` messages and
// paced by bufferedAmount as the app sends them.
//   merge    — from the first chunk sent until the transaction holding the changed records has
//              committed in the app page; also the part after the last chunk arrived, and until
//              the redraw of the open set that follows.
//   baseline — the same 10,000 records written in the same page as the receiver used to write a
//              push: one put per item, each in its own readwrite transaction, awaited one after
//              another, and nothing else (no transfer, no parsing, no redraw: a floor for it).
// Both start from the seeded state (the 10 records are put back to revision 1 before each case).
// Pin puts are counted in the app page by a wrapper around IDBObjectStore.prototype.put.
// Median of BENCH_RUNS runs (default 3) of each, all in one app instance, after one untimed merge
// (the first long message on a new channel can stall in the transport). Times are taken in the pages
// (performance.timeOrigin + now; a chunk's arrival is its event's timeStamp).
// Run from web/ after a build (and after the crypto core's build), loopback-only:
//   unshare -n sh -c 'ip link set lo up && exec node bench/merge.bench.mjs'
// BENCH_DIST_DIR serves another build.
import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { chromium } from 'playwright-core';
import { chromiumArgs, chromiumPath, clickBar, definePinsShown, openSetKey, putInStore, requireLoopbackOnly, scaled, serveDist, timed, waitStarted } from './bench_support.mjs';
import loadCore from '../../build/wasm/e2e_core.mjs';

const SCRIPT = 'merge.bench.mjs';
const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const PIN_COUNT = 10_000;
const CHANGED = 10;
const CHUNK_SIZE = 15000; // the app's slice of a long message
const STEP_TIMEOUT = scaled(60_000);
// A page that stops answering would hold an evaluate forever: the whole run has a limit too.
const RUN_LIMIT_MS = scaled(20 * 60_000);
// After each case the app may still redraw or answer; the next step waits for this much quiet.
const QUIET_MS = 500;
const PALETTE = ['#ef4444', '#f97316', '#eab308', '#16a34a', '#2563eb', '#7c3aed', '#ec4899', '#6b7280'];

requireLoopbackOnly(SCRIPT);
const wasmBinary = await readFile(new URL('../../build/wasm/e2e_core_impl.wasm', import.meta.url));
const core = await loadCore({ wasmBinary });
const { origin: serverOrigin, server } = await serveDist(SCRIPT);
const origin = `${serverOrigin}/`;


// ---- sealing in Node with the app's set keys ----

const tiebreak = () => randomBytes(8).toString('hex');

function sealPin(setId, dek, i, title, revision, pinId = core.generate_uuid()) {
  const sealed = core.encrypt_pin_data(
    title,
    `A note for pin number ${i}, somewhere on the map`,
    40 + Math.random() * 20,
    -20 + Math.random() * 40,
    PALETTE[i % PALETTE.length],
    dek,
  );
  return { pin_id: pinId, team_id: setId, ciphertext: sealed.ciphertext, nonce: sealed.nonce, revision, tiebreak: tiebreak() };
}

// The stored pins, and the push: the same records with CHANGED of them (spread over the list) edited.
function sealSet(setId, dek) {
  const stored = [];
  for (let i = 0; i < PIN_COUNT; i += 1) stored.push(sealPin(setId, dek, i, `Pin ${i}`, 1));
  const step = PIN_COUNT / CHANGED;
  const changedAt = Array.from({ length: CHANGED }, (_, k) => Math.floor(k * step + step / 2));
  const pushed = [...stored];
  for (const i of changedAt) pushed[i] = sealPin(setId, dek, i, `Pin ${i} (edited)`, 2, stored[i].pin_id);
  return { stored, pushed, original: changedAt.map((i) => stored[i]), changed: changedAt.map((i) => pushed[i]) };
}

// ---- in the app page (before its own scripts) ----

// Counts pin puts and marks when a transaction that wrote pins commits; marks when each message
// arrives on a channel handed to the page; `__benchWait` resolves on those marks without polling.
function instrument() {
  const marks = { puts: 0, committedAt: 0, messages: 0, lastMessageAt: 0, drawnAt: 0 };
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
  const watched = new WeakSet();
  const put = IDBObjectStore.prototype.put;
  IDBObjectStore.prototype.put = function (...args) {
    if (this.name === 'pins') {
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

// Marks each change to the map's pin markers (the map follows the store's announcements and
// redraws the changed pins: their markers are replaced).
function watchRedraws() {
  const pane = document.querySelector('.leaflet-marker-pane');
  new MutationObserver(() => {
    window.__bench.drawnAt = performance.timeOrigin + performance.now();
    window.__benchCheck();
  }).observe(pane, { childList: true });
}

function resetMarks() {
  Object.assign(window.__bench, { puts: 0, committedAt: 0, messages: 0, lastMessageAt: 0, drawnAt: 0 });
}

// Resolves once `want` pin puts have committed after `since`, with the marks of that moment.
function waitCommitted({ want, since, timeout }) {
  return window.__benchWait((m) => m.puts >= want && m.committedAt > since, timeout, `${want} pin writes committed`);
}

function waitRedrawn({ since, timeout }) {
  return window.__benchWait((m) => m.drawnAt > since, timeout, 'redraw after the merge');
}

// Resolves once nothing was written, received or drawn for `quiet` ms, with the marks then.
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

// The records as the app holds them, by id: revision and nonce; and how many the set holds.
function storedVersions({ setId, ids }) {
  return new Promise((done, fail) => {
    const open = indexedDB.open('team-pins');
    open.onerror = () => fail(open.error);
    open.onsuccess = () => {
      const db = open.result;
      const store = db.transaction('pins', 'readonly').objectStore('pins');
      const found = [];
      for (const id of ids) store.get(id).onsuccess = (e) => found.push(e.target.result && { id, revision: e.target.result.revision, nonce: e.target.result.nonce });
      const count = store.index('team_id').count(setId);
      count.onsuccess = () => {
        db.close();
        done({ found, count: count.result });
      };
      count.onerror = () => fail(count.error);
    };
  });
}

// What the receiver used to do with a push: each item put in its own transaction, one after another.
async function writeOneByOne() {
  const records = window.__benchPushed;
  const db = await new Promise((done, fail) => {
    const open = indexedDB.open('team-pins');
    open.onsuccess = () => done(open.result);
    open.onerror = () => fail(open.error);
  });
  window.__bench.puts = 0;
  const start = performance.now();
  for (const record of records) {
    const tx = db.transaction('pins', 'readwrite');
    const request = tx.objectStore('pins').put(record);
    await Promise.all([
      new Promise((done, fail) => {
        request.onsuccess = done;
        request.onerror = () => fail(request.error);
      }),
      new Promise((done, fail) => {
        tx.oncomplete = done;
        tx.onabort = () => fail(tx.error ?? new Error('transaction aborted'));
      }),
    ]);
  }
  const ms = performance.now() - start;
  db.close();
  return { ms, puts: window.__bench.puts };
}

// ---- in the bare peer page ----

function waitForIce(pc) {
  return new Promise((done) => {
    if (pc.iceGatheringState === 'complete') return done();
    pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && done());
  });
}

// A channel labelled "pins" as the app's own offers carry; what comes back is put together from
// its chunks and listed by type (with the number of records of a push).
async function rawOffer() {
  const pc = new RTCPeerConnection();
  const dc = pc.createDataChannel('pins');
  const parts = new Map();
  const got = [];
  const take = (m) => {
    if (m?.type === 'chunk') {
      const { id, index, total, chunk } = m.data;
      const entry = parts.get(id) ?? { total, have: new Map() };
      parts.set(id, entry);
      entry.have.set(index, chunk);
      if (entry.have.size !== entry.total) return;
      parts.delete(id);
      const text = [...entry.have.entries()].sort((a, b) => a[0] - b[0]).map(([, c]) => c).join('');
      take(JSON.parse(text));
      return;
    }
    got.push({ type: m?.type, count: Array.isArray(m?.data?.data) ? m.data.data.length : undefined, reply: m?.data?.reply === true });
  };
  dc.addEventListener('message', (e) => {
    try {
      take(JSON.parse(e.data));
    } catch {
      got.push({ type: 'unreadable' });
    }
  });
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

function rawKeep(records) {
  window.__raw.pushed = records;
}

// The push as the app sends one: stamped, cut in slices, each slice a `chunk` stamped as it goes,
// sent while the buffer is under 4 MiB and resumed when it drains below 1 MiB. Resolves with the
// moment of the first send, and the size of the push.
function rawPush({ setId, chunkSize }) {
  const { dc } = window.__raw;
  const text = JSON.stringify({ type: 'sync_pins', data: { set_id: setId, data: window.__raw.pushed, team_id: setId, ts: Date.now() } });
  const id = Array.from({ length: 4 }, () => Math.random().toString(16).slice(2, 10)).join('-');
  const total = Math.ceil(text.length / chunkSize);
  let index = 0;
  dc.bufferedAmountLowThreshold = 1024 * 1024;
  const pump = () => {
    while (index < total && dc.bufferedAmount < 4 * 1024 * 1024) {
      const chunk = text.slice(index * chunkSize, (index + 1) * chunkSize);
      dc.send(JSON.stringify({ type: 'chunk', data: { id, index, total, chunk, ts: Date.now() } }));
      index += 1;
    }
    if (index >= total) dc.removeEventListener('bufferedamountlow', pump);
  };
  dc.addEventListener('bufferedamountlow', pump);
  const at = performance.timeOrigin + performance.now();
  pump();
  return { at, chars: text.length, chunks: total };
}

// ---- driving ----



// The bare peer offers; the app answers through its join dialog; the answer goes back by hand.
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

// Puts the changed records back to their stored copies, and the map with them (it follows the
// store's announcements, which a write behind the app's back does not make), then waits until the
// app is quiet.
async function restore(app, original) {
  await timed(app.evaluate(putInStore, { name: 'pins', records: original }), STEP_TIMEOUT, 'restoring the stored copies');
  await timed(app.evaluate(() => window._loadPins()), STEP_TIMEOUT, 'drawing the stored copies');
  await timed(app.evaluate(waitQuiet, { quiet: QUIET_MS, timeout: STEP_TIMEOUT }), STEP_TIMEOUT + 5000, 'quiet before a case');
  await app.evaluate(resetMarks);
}

async function mergeCase(app, raw, setId, pushed) {
  const since = await app.evaluate(() => performance.timeOrigin + performance.now());
  const before = (await raw.evaluate(rawReceived)).length;
  const committed = app.evaluate(waitCommitted, { want: CHANGED, since, timeout: STEP_TIMEOUT });
  const redrawn = app.evaluate(waitRedrawn, { since, timeout: STEP_TIMEOUT });
  // Seen as failed at once, not as unhandled, should the commit fail first.
  redrawn.catch(() => undefined);
  const sent = await raw.evaluate(rawPush, { setId, chunkSize: CHUNK_SIZE });
  const at = await timed(committed, STEP_TIMEOUT + 5000, 'merge');
  const drawn = await timed(redrawn, STEP_TIMEOUT + 5000, 'redraw');
  const settled = await timed(app.evaluate(waitQuiet, { quiet: QUIET_MS, timeout: STEP_TIMEOUT }), STEP_TIMEOUT + 5000, 'quiet after the merge');
  if (settled.messages !== sent.chunks) throw new Error(`the app received ${settled.messages} messages, ${sent.chunks} were sent`);
  const replies = (await raw.evaluate(rawReceived)).slice(before);

  // The changed records are stored as sent, the set is whole.
  const { found, count } = await app.evaluate(storedVersions, { setId, ids: pushed.changed.map((r) => r.pin_id) });
  const held = new Map(found.filter(Boolean).map((f) => [f.id, f]));
  const wrong = pushed.changed.filter((r) => held.get(r.pin_id)?.nonce !== r.nonce || held.get(r.pin_id)?.revision !== r.revision);
  if (wrong.length > 0) throw new Error(`${wrong.length} of the ${CHANGED} changed records are not stored as sent`);
  if (count !== PIN_COUNT) throw new Error(`the set holds ${count} pins after the merge, not ${PIN_COUNT}`);

  return {
    ms: at.committedAt - sent.at,
    afterArrival: at.committedAt - at.lastMessageAt,
    transfer: at.lastMessageAt - sent.at,
    redrawn: drawn.drawnAt - sent.at,
    puts: settled.puts,
    mib: sent.chars / (1024 * 1024),
    chunks: sent.chunks,
    replies,
  };
}

async function baselineCase(app) {
  return timed(app.evaluate(writeOneByOne), 5 * STEP_TIMEOUT, 'one put per item');
}

// ---- runs ----

const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: [...chromiumArgs, '--allow-loopback-in-peer-connection'],
});
const watchdog = setTimeout(() => {
  console.error(`FAILED: ${SCRIPT} did not finish within ${Math.round(RUN_LIMIT_MS / 60_000)} minutes`);
  process.exit(1);
}, RUN_LIMIT_MS);
const runs = { merge: [], baseline: [] };
const failures = [];
try {
  // The camera permission lets the pages use raw 127.0.0.1 host candidates.
  const context = await browser.newContext({ viewport: { width: 1024, height: 768 }, permissions: ['camera'] });
  context.setDefaultTimeout(STEP_TIMEOUT);  // Playwright's own 30 s is short on a loaded machine
  await context.addInitScript({ content: `window.__waitForIce = ${waitForIce};` });
  const app = await context.newPage();
  app.on('dialog', (dialog) => dialog.dismiss().catch(() => undefined));
  app.on('pageerror', (error) => console.error(`page error: ${error.message}`));
  await app.addInitScript(instrument);
  await app.addInitScript(definePinsShown);
  await app.goto(origin);
  await waitStarted(app, STEP_TIMEOUT);

  // The open set's keys, its 10,000 pins stored, and the page started again so that it draws them.
  const { setId, dek } = await openSetKey(app, core);
  const pushed = sealSet(setId, dek);
  dek.fill(0);
  await timed(app.evaluate(putInStore, { name: 'pins', records: pushed.stored }), STEP_TIMEOUT, 'seeding');
  await app.reload();
  await waitStarted(app, STEP_TIMEOUT);
  await until('the seeded pins drawn', () => app.evaluate((n) => window.__pinsShown() >= n, PIN_COUNT));
  await app.evaluate(watchRedraws);
  await app.evaluate((records) => (window.__benchPushed = records), pushed.pushed);

  const raw = await context.newPage();
  raw.on('pageerror', (error) => console.error(`peer page error: ${error.message}`));
  await app.bringToFront();
  await pairRaw(app, raw);
  // The app pushes its own copy once the channel opens: that is let through before anything is timed.
  await until('the app\'s push on connecting', async () => (await raw.evaluate(rawReceived)).some((m) => m.type === 'sync_drawings'));
  await timed(app.evaluate(waitQuiet, { quiet: QUIET_MS, timeout: STEP_TIMEOUT }), STEP_TIMEOUT + 5000, 'quiet after pairing');
  await raw.evaluate(rawKeep, pushed.pushed);
  // A hidden page's timers are slowed: the waits below would be late.
  const visibility = await app.evaluate(() => document.visibilityState);
  if (visibility !== 'visible') console.error(`note: the app page is ${visibility}`);

  const describe = (r) => {
    const answered = r.replies.length === 0 ? 'no answer' : `answered: ${r.replies.map((m) => `${m.type}${m.count !== undefined ? ` (${m.count})` : ''}`).join(', ')}`;
    return `${r.ms.toFixed(0)} ms (chunks delivered ${r.transfer.toFixed(0)}, then ${r.afterArrival.toFixed(0)}; redrawn at ${r.redrawn.toFixed(0)}), ${r.puts} puts, ${answered}`;
  };
  // The first long message on a new channel may stall in the transport for seconds: one untimed
  // merge goes first.
  try {
    await restore(app, pushed.original);
    console.error(`warm-up: merge ${describe(await mergeCase(app, raw, setId, pushed))}`);
  } catch (error) {
    failures.push(`warm-up merge: ${error.message}`);
    console.error(`warm-up: merge FAILED (${error.message})`);
  }
  // The cases in turn, each from the seeded state. The writes one by one run last, so that the
  // store's clean-up after them does not fall into a merge.
  for (let run = 0; run < RUNS; run += 1) {
    try {
      await restore(app, pushed.original);
      const r = await mergeCase(app, raw, setId, pushed);
      runs.merge.push(r);
      console.error(`run ${run + 1}: merge ${describe(r)}`);
      if (r.puts !== CHANGED) failures.push(`run ${run + 1} merge: ${r.puts} pins written for ${CHANGED} changed`);
    } catch (error) {
      failures.push(`run ${run + 1} merge: ${error.message}`);
      console.error(`run ${run + 1}: merge FAILED (${error.message})`);
    }
  }
  for (let run = 0; run < RUNS; run += 1) {
    try {
      await restore(app, pushed.original);
      const b = await baselineCase(app);
      runs.baseline.push(b);
      if (b.puts !== PIN_COUNT) failures.push(`run ${run + 1} baseline: ${b.puts} puts counted for ${PIN_COUNT} records`);
      console.error(`run ${run + 1}: one by one ${b.ms.toFixed(0)} ms, ${b.puts} puts`);
    } catch (error) {
      failures.push(`run ${run + 1} baseline: ${error.message}`);
      console.error(`run ${run + 1}: one by one FAILED (${error.message})`);
    }
  }
} catch (error) {
  failures.push(`setup: ${error.message}`);
} finally {
  await browser.close();
  server.close();
  clearTimeout(watchdog);
}

// ---- report ----

// The middle run by total time (the lower of the two middle ones for an even count), so that the
// parts shown add up to the time shown.
const middle = (list) => [...list].sort((a, b) => a.ms - b.ms)[(list.length - 1) >> 1];
const col = (text, width) => String(text).padStart(width);
const fmt = (v, digits = 0) => (Number.isFinite(v) ? v.toFixed(digits) : '-');
const row = (label, ms = '', puts = '') => console.log(`${label.padEnd(48)}${col(ms, 9)}${col(puts, 10)}`);
const m = middle(runs.merge);
const b = middle(runs.baseline);
console.log(`Merge of a full push: ${PIN_COUNT.toLocaleString('en')} pins, ${CHANGED} changed (median of ${RUNS} runs)`);
if (m) console.log(`push: ${m.mib.toFixed(1)} MiB of JSON in ${m.chunks} chunks`);
row('case', 'ms', 'pin puts');
row('merge: first chunk sent -> changes committed', fmt(m?.ms), fmt(m?.puts));
row('  chunks delivered', fmt(m?.transfer));
row('  last chunk -> changes committed', fmt(m?.afterArrival));
row('  (open set redrawn after it, from first chunk)', fmt(m?.redrawn));
row('baseline: one put per item, awaited in turn', fmt(b?.ms), fmt(b?.puts));
console.log(`merge / baseline: ${fmt(m?.ms / b?.ms, 3)} (the merge includes the transfer; the baseline only writes)`);
if (failures.length > 0) {
  for (const failure of failures) console.error(`FAILED ${failure}`);
  process.exit(1);
}
