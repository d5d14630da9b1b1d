// Drawings benchmark.
//   1. Opening a set of 1,000 drawings of mixed kinds (lines with arrows, polygons, rectangles,
//      circles, free-hand strokes of 60 points): `_loadDrawings` until the next frame is painted,
//      beside `_loadPins` for 1,000 pins in the same page (the same work per item minus the shape).
//   2. A free-hand stroke of 5,000 points: from the pointer lifting to the Save / Discard pair
//      (simplification and conversion in the crypto core, the stroke layer), and from Save in the
//      New Drawing dialog to its history entry (seal, store, redraw of the 1,000 drawings + 1).
// Run from web/ after a build (and after the crypto core's build), loopback-only:
//   unshare -n sh -c 'ip link set lo up && exec node bench/drawings.bench.mjs'
import { readFile } from 'node:fs/promises';
import { failureLog, launchChromium, putInStore, readSets, requireLoopbackOnly, scaled, serveDist } from './bench_support.mjs';
import loadCore from '../../build/wasm/e2e_core.mjs';

const ROUNDS = Number(process.env.BENCH_RUNS ?? 7);
const STROKE_RUNS = 5;
const COUNT = 1000;
const STROKE_POINTS = 5000;
const STEP_TIMEOUT = scaled(60_000);
const PALETTE = ['#ef4444', '#f97316', '#eab308', '#16a34a', '#2563eb', '#7c3aed', '#ec4899', '#6b7280'];

const wasmBinary = await readFile(new URL('../../build/wasm/e2e_core_impl.wasm', import.meta.url));
requireLoopbackOnly('drawings.bench.mjs');
const { origin: serverOrigin, server } = await serveDist('drawings.bench.mjs');
const core = await loadCore({ wasmBinary });

// ---- sealing in Node with the page's own set keys ----

const round6 = (x) => Math.round(x * 1e6) / 1e6;
const near = () => [round6(-20 + Math.random() * 40), round6(40 + Math.random() * 20)];
const offset = ([lng, lat], dx, dy) => [round6(lng + dx), round6(lat + dy)];

function geometryOf(kind) {
  const start = near();
  switch (kind) {
    case 'line':
      return { type: 'LineString', coordinates: [start, offset(start, 0.5, 0.2), offset(start, 1, -0.1)] };
    case 'polygon':
      return { type: 'Polygon', coordinates: [[start, offset(start, 1, 0), offset(start, 0.8, 0.7), offset(start, 0.1, 0.5), start]] };
    case 'rectangle':
      return { type: 'Polygon', coordinates: [[start, offset(start, 0, 0.5), offset(start, 0.7, 0.5), offset(start, 0.7, 0), start]] };
    case 'circle':
      return { type: 'Point', coordinates: start };
    default: {
      const points = [];
      for (let i = 0; i < 60; i += 1) points.push(offset(start, i * 0.01, Math.sin(i / 5) * 0.05));
      return { type: 'LineString', coordinates: points };
    }
  }
}

const KINDS = ['line', 'polygon', 'rectangle', 'circle', 'stroke'];
function sealDrawings(setId, dek) {
  const records = [];
  for (let i = 0; i < COUNT; i += 1) {
    const kind = KINDS[i % KINDS.length];
    const id = core.generate_uuid();
    const properties = { title: `Drawing ${i}`, note: `A ${kind}`, color: PALETTE[i % PALETTE.length], arrow: kind === 'line' };
    if (kind === 'circle') properties.radius = 500 + i;
    const feature = { type: 'Feature', geometry: geometryOf(kind), properties, id };
    const sealed = core.encrypt_geojson(JSON.stringify(feature), dek);
    records.push({ drawing_id: id, team_id: setId, encrypted_geojson: sealed.ciphertext, nonce: sealed.nonce });
  }
  return records;
}

function sealPins(setId, dek) {
  const records = [];
  for (let i = 0; i < COUNT; i += 1) {
    const [lng, lat] = near();
    const sealed = core.encrypt_pin_data(`Pin ${i}`, `A note for pin ${i}`, lat, lng, PALETTE[i % PALETTE.length], dek);
    records.push({ pin_id: core.generate_uuid(), team_id: setId, ciphertext: sealed.ciphertext, nonce: sealed.nonce });
  }
  return records;
}

// ---- in the page ----



// One redraw through a hook, until the frame after it has been painted.
function timeLoad(hook) {
  window.gc?.();
  return new Promise((done, fail) => {
    const start = performance.now();
    window[hook]().then(() => {
      requestAnimationFrame(() => setTimeout(() => done(performance.now() - start), 0));
    }, fail);
  });
}

// A stroke of `points` pointer events across the map; times the lift (to the Save / Discard pair)
// and then Save through the dialog (to the history entry).
function timeStroke({ points, title, timeout }) {
  return new Promise((done, fail) => {
    const container = document.getElementById('map-container');
    document.getElementById('free-draw-btn').click();
    const box = container.getBoundingClientRect();
    const at = (i) => {
      const t = i / points;
      return { clientX: box.left + 100 + t * (box.width - 250), clientY: box.top + box.height / 2 + Math.sin(t * 40) * 120 };
    };
    const event = (type, i) =>
      new PointerEvent(type, { bubbles: true, cancelable: true, pointerId: 7, pointerType: 'mouse', button: 0, buttons: 1, isPrimary: true, ...at(i) });
    container.dispatchEvent(event('pointerdown', 0));
    for (let i = 1; i < points; i += 1) container.dispatchEvent(event('pointermove', i));
    const liftStart = performance.now();
    container.dispatchEvent(event('pointerup', points - 1));
    if (!document.getElementById('fh-save')) return fail(new Error('no Save / Discard pair'));
    requestAnimationFrame(() =>
      setTimeout(() => {
        const lift = performance.now() - liftStart;
        document.getElementById('fh-save').click();
        document.getElementById('drawing-title').value = title;
        const history = document.getElementById('history-panel');
        const observer = new MutationObserver(() => {
          if (!history.textContent.includes(`Drawing added: ${title}`)) return;
          observer.disconnect();
          requestAnimationFrame(() => setTimeout(() => done({ lift, save: performance.now() - saveStart }), 0));
        });
        observer.observe(history, { childList: true, subtree: true, characterData: true });
        const saveStart = performance.now();
        document.getElementById('drawing-save').click();
      }, 0),
    );
    setTimeout(() => fail(new Error(`stroke did not finish within ${timeout / 1000} s`)), timeout);
  });
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// ---- runs ----

// A step that fails is reported and the others still run; its rows say FAILED.
const { failures, attempt } = failureLog();
const browser = await launchChromium();
const context = await browser.newContext({ viewport: { width: 1024, height: 768 } });
context.setDefaultTimeout(STEP_TIMEOUT);
const page = await context.newPage();
await page.goto(`${serverOrigin}/`);
await page.locator('#tabs-row .current-set-bar').waitFor({ state: 'attached', timeout: STEP_TIMEOUT });
const [set] = await page.evaluate(readSets);
const dek = core.unwrap_dek(set.wrapped_dek, set.secret_key);
await page.evaluate(putInStore, { name: 'drawings', records: sealDrawings(set.team_id, dek) });
await page.evaluate(putInStore, { name: 'pins', records: sealPins(set.team_id, dek) });
dek.fill(0);

const drawingTimes = [];
const pinTimes = [];
const warmed = await attempt('first draws', async () => {
  await page.evaluate(timeLoad, '_loadDrawings'); // warms the code paths
  await page.evaluate(timeLoad, '_loadPins');
  return true;
});
for (let round = 0; warmed && round < ROUNDS; round += 1) {
  await attempt(`round ${round + 1}`, async () => {
    const drawing = await page.evaluate(timeLoad, '_loadDrawings');
    const pin = await page.evaluate(timeLoad, '_loadPins');
    drawingTimes.push(drawing);
    pinTimes.push(pin);
  });
}
if (warmed) {
  await attempt('shapes drawn', async () => {
    // As many drawings as these are drawn on a canvas: the map tells how many it holds.
    const shapes = await page.evaluate(() => window._mapContents?.().drawings ?? 0);
    if (shapes !== COUNT) throw new Error(`drew ${shapes} drawings, expected ${COUNT}`);
  });
}

const strokes = [];
for (let run = 0; run < STROKE_RUNS; run += 1) {
  await attempt(`stroke ${run + 1}`, async () => {
    strokes.push(await page.evaluate(timeStroke, { points: STROKE_POINTS, title: `Stroke ${run}`, timeout: STEP_TIMEOUT }));
  });
}
await browser.close();
server.close();

// ---- report ----

const fixed = (values) => (values.length ? `${median(values).toFixed(1)} ms` : 'FAILED');
const missing = (values, of) => (values.length && values.length < of ? `  (FAILED ${of - values.length} of ${of})` : '');
const d = median(drawingTimes);
const p = median(pinTimes);
console.log(`Drawings (median of ${ROUNDS}; until the next frame is painted)`);
console.log(
  `  open ${COUNT} drawings of mixed kinds: ${fixed(drawingTimes)}    ${COUNT} pins in the same page: ${fixed(pinTimes)}    ` +
    `ratio ${drawingTimes.length ? (d / p).toFixed(2) : '—'}${missing(drawingTimes, ROUNDS)}`,
);
console.log(`Free-hand stroke of ${STROKE_POINTS} points (median of ${STROKE_RUNS})${missing(strokes, STROKE_RUNS)}`);
console.log(`  lift to Save / Discard (simplify + convert + layer): ${fixed(strokes.map((s) => s.lift))}`);
console.log(`  Save to history entry (seal + store + redraw of ${COUNT}+ drawings): ${fixed(strokes.map((s) => s.save))}`);
if (failures.length > 0) {
  console.error(`\n${failures.length} failed:\n  ${failures.join('\n  ')}`);
  process.exit(1);
}
