// Big-set benchmark: what a set of tens of thousands of records costs to open, to edit and to hold.
//   open 50,000 pins — the app page navigates to the app with 50,000 sealed pins in its open set;
//               time from navigation start until the map accounts for every pin (a marker each, or
//               a cluster's count; all of them lie in the first view), the opening note is gone and
//               that frame is painted. Floor: a bare page of the same server in
//               the same tab paints 50,000 plain dots on a canvas at the same places (its data
//               inline), from its navigation start to that frame. Goal: at most 1.5x the floor.
//   open an empty set — the same, with no pins: the app's own start, which every opening pays.
//   read 50,000 stored pins — in the app's page with the set open, the set's sealed records read
//               from the store in one getAll on its index, nothing opened or drawn: the part of an
//               opening no drawing or decrypting can save.
//   longest task — the longest main-thread task seen while the pins opened ('longtask' entries,
//               observed from before the app's first script). Goal: at most 100 ms.
//   one edit — a marker's popup, Edit, a new title, Save: from Save until the history entry is
//               there and the pin's new marker element is in the pane, and that frame painted.
//               Goal: at most 100 ms (one pin's work, whatever the set's size).
//   heap — the page's JS heap with the 50,000 pins open, after a forced collection (CDP).
//               Goal: at most 300 MiB.
//   open 5,000 drawings — lines, polygons, rectangles and circles, sealed like the app's own, from
//               navigation start until the map holds 5,000 drawings (on its canvas), the note is
//               gone and the frame painted. Floor: 5,000 plain canvas paths of the same shapes on a bare page.
// Each case reports on its own: one that fails is listed and the others still run. Median of
// BENCH_RUNS runs (default 1: one opening of 50,000 pins is the bulk of the bench's time). An
// opening is waited for at most BENCH_OPEN_CAP_S seconds (default 60; drawings half of it), so
// that the bench stays short while opening is slow: past the cap it reports "> cap" and missed,
// and the edit and heap, which need the set open, are not measured.
// Run from web/ after a build (and after the crypto core's build), loopback-only:
//   unshare -n sh -c 'ip link set lo up && exec node bench/big_set.bench.mjs'
// BENCH_DIST_DIR serves another build. BENCH_TRACE=file writes a Chromium trace of the last run's
// opening of the pins (with CPU samples) to that file, to be read in DevTools' Performance panel.
import { readFile } from 'node:fs/promises';
import { definePinsShown, launchChromium, openSetKey, putInStore, requireLoopbackOnly, serveDist, timed, waitForCopy, waitStarted } from './bench_support.mjs';
import loadCore from '../../build/wasm/e2e_core.mjs';

const SCRIPT = 'big_set.bench.mjs';
const RUNS = Math.max(1, Number(process.env.BENCH_RUNS ?? 1));
const PIN_COUNT = 50_000;
const DRAWING_COUNT = 5_000;
const STEP_TIMEOUT = 120_000;
const OPEN_CAP_MS = Number(process.env.BENCH_OPEN_CAP_S ?? 60) * 1000;
const TRACE_FILE = process.env.BENCH_TRACE;
const TRACE_CATEGORIES = ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'disabled-by-default-v8.cpu_profiler', 'blink.user_timing', 'toplevel', 'loading'];
const RUN_LIMIT_MS = 8 * 60_000;
const OPEN_RATIO_GOAL = 1.5;
const LONG_TASK_GOAL_MS = 100;
const EDIT_GOAL_MS = 100;
const HEAP_GOAL_MIB = 300;
const VIEWPORT = { width: 1024, height: 768 };
// The app's first view of a set with no view of its own.
const VIEW = { lat: 51.505, lng: -0.09, zoom: 5 };
const PALETTE = ['#ef4444', '#f97316', '#eab308', '#16a34a', '#2563eb', '#7c3aed', '#ec4899', '#6b7280'];

requireLoopbackOnly(SCRIPT);
const wasmBinary = await readFile(new URL('../../build/wasm/e2e_core_impl.wasm', import.meta.url));
const core = await loadCore({ wasmBinary });

// ---- the content, made before the server starts (the floors carry it inline) ----

const round6 = (x) => Math.round(x * 1e6) / 1e6;
const near = () => [round6(-20 + Math.random() * 40), round6(40 + Math.random() * 20)];
const shift = ([lng, lat], dx, dy) => [round6(lng + dx), round6(lat + dy)];

// Web Mercator to the container's pixels at the app's first view: where the floors draw.
const worldSize = 256 * 2 ** VIEW.zoom;
const mercator = (lng, lat) => {
  const s = Math.sin((lat * Math.PI) / 180);
  return [((lng + 180) / 360) * worldSize, (0.5 - Math.log((1 + s) / (1 - s)) / (4 * Math.PI)) * worldSize];
};
const origin0 = mercator(VIEW.lng, VIEW.lat);
const toPixel = ([lng, lat]) => {
  const [x, y] = mercator(lng, lat);
  return [Math.round((x - origin0[0] + VIEWPORT.width / 2) * 10) / 10, Math.round((y - origin0[1] + VIEWPORT.height / 2) * 10) / 10];
};

const pinPlaces = Array.from({ length: PIN_COUNT }, near);

const KINDS = ['line', 'polygon', 'rectangle', 'circle'];
function geometryOf(kind, start) {
  switch (kind) {
    case 'line':
      return { type: 'LineString', coordinates: [start, shift(start, 0.5, 0.2), shift(start, 1, -0.1)] };
    case 'polygon':
      return { type: 'Polygon', coordinates: [[start, shift(start, 1, 0), shift(start, 0.8, 0.7), shift(start, 0.1, 0.5), start]] };
    case 'rectangle':
      return { type: 'Polygon', coordinates: [[start, shift(start, 0, 0.5), shift(start, 0.7, 0.5), shift(start, 0.7, 0), start]] };
    default:
      return { type: 'Point', coordinates: start };
  }
}
const features = Array.from({ length: DRAWING_COUNT }, (_, i) => {
  const kind = KINDS[i % KINDS.length];
  const properties = { title: `Drawing ${i}`, note: `A ${kind}`, color: PALETTE[i % PALETTE.length], arrow: false };
  if (kind === 'circle') properties.radius = 5000 + i * 10;
  return { type: 'Feature', geometry: geometryOf(kind, near()), properties };
});

// What the floors draw: pixel positions, and per shape its points (closed or not) or circle.
const dots = pinPlaces.flatMap(toPixel);
const shapes = features.map((f) => {
  const g = f.geometry;
  if (g.type === 'Point') {
    const [x, y] = toPixel(g.coordinates);
    const metresPerPixel = (40075016.686 * Math.cos((g.coordinates[1] * Math.PI) / 180)) / worldSize;
    return { c: [x, y, Math.max(1, Math.round(f.properties.radius / metresPerPixel))], k: f.properties.color };
  }
  const ring = g.type === 'Polygon' ? g.coordinates[0] : g.coordinates;
  return { p: ring.flatMap(toPixel), z: g.type === 'Polygon', k: f.properties.color };
});

// A bare page that draws once and marks, in the frame after, when that frame was painted.
const floorPage = (data, draw) => `<!doctype html><meta charset="utf-8"><style>html,body{margin:0}</style>
<canvas id="c" width="${VIEWPORT.width}" height="${VIEWPORT.height}"></canvas><script>
const data = ${JSON.stringify(data)};
const ctx = document.getElementById('c').getContext('2d');
(${draw})(ctx, data);
requestAnimationFrame(() => setTimeout(() => { window.__paintedAt = performance.now(); }, 0));
</script>`;

function drawDots(ctx, xy) {
  ctx.fillStyle = '#2563eb';
  ctx.beginPath();
  for (let i = 0; i < xy.length; i += 2) {
    ctx.moveTo(xy[i] + 4, xy[i + 1]);
    ctx.arc(xy[i], xy[i + 1], 4, 0, 2 * Math.PI);
  }
  ctx.fill();
}

function drawShapes(ctx, list) {
  ctx.lineWidth = 2;
  for (const s of list) {
    ctx.beginPath();
    if (s.c) ctx.arc(s.c[0], s.c[1], s.c[2], 0, 2 * Math.PI);
    else {
      ctx.moveTo(s.p[0], s.p[1]);
      for (let i = 2; i < s.p.length; i += 2) ctx.lineTo(s.p[i], s.p[i + 1]);
      if (s.z) ctx.closePath();
    }
    ctx.strokeStyle = s.k;
    ctx.stroke();
    if (s.c || s.z) {
      ctx.globalAlpha = 0.15;
      ctx.fillStyle = s.k;
      ctx.fill();
      ctx.globalAlpha = 1;
    }
  }
}

const { origin: serverOrigin, server } = await serveDist(SCRIPT, {
  '/bench-floor-dots': floorPage(dots, drawDots),
  '/bench-floor-paths': floorPage(shapes, drawShapes),
});
const origin = `${serverOrigin}/`;
const floorOrigin = serverOrigin.replace('127.0.0.1', 'localhost');

// ---- in the app page, before its own scripts ----

// Watches every navigation of the tab: the longest task, and when what the bench asks for
// ('pins' or 'drawings', with a count) is all on the map with no opening note, painted.
function instrument() {
  window.__longest = 0;
  window.__longtasks = [];
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longtasks.push([entry.startTime, entry.duration]);
    }).observe({ type: 'longtask', buffered: true });
  } catch {
    window.__longtasks = undefined;
  }
  if (location.pathname.startsWith('/bench-floor') || !window.__benchWant) return;
  let want;
  const count = () => {
    if (want.what === 'pins') return window.__pinsShown();
    // A set this big is drawn on a canvas: the map tells how many drawings it holds.
    return window._mapContents?.().drawings ?? 0;
  };
  const look = () => {
    if (document.querySelector('#tabs-row .current-set-bar') && count() >= want.count && !document.getElementById('opening-progress')) {
      setTimeout(() => {
        window.__paintedAt = performance.now();
      }, 0);
      return;
    }
    requestAnimationFrame(look);
  };
  window.__benchWant().then((w) => {
    want = w;
    if (want) requestAnimationFrame(look);
  });
}

// One edit through the popup's Edit button; from Save until the history entry and the pin's new
// marker element are both there, and the frame after.
function timeEdit({ title }) {
  return new Promise((done, fail) => {
    setTimeout(() => fail(new Error('the edit did not finish within 60 s')), 60_000);
    const pane = document.querySelector('.leaflet-marker-pane');
    const history = document.getElementById('history-panel');
    const button = document.querySelector('.leaflet-popup-content .edit-pin-btn');
    if (!pane || !history || !button) return fail(new Error('no marker pane, history or popup'));
    button.click();
    const waitForDialog = () => {
      const input = document.getElementById('edit-pin-title');
      if (!input) return void setTimeout(waitForDialog, 5);
      input.value = title;
      let entered = false;
      let marker = false;
      const check = () => {
        if (!entered || !marker) return;
        observer.disconnect();
        requestAnimationFrame(() => setTimeout(() => done(performance.now() - start), 0));
      };
      const observer = new MutationObserver((records) => {
        for (const r of records) {
          if (r.target === pane) {
            for (const node of r.addedNodes) if (node.classList?.contains('leaflet-marker-icon')) marker = true;
          }
        }
        if (!entered && history.textContent.includes(`Pin edited: ${title}`)) entered = true;
        check();
      });
      observer.observe(pane, { childList: true });
      observer.observe(history, { childList: true, subtree: true, characterData: true });
      const start = performance.now();
      document.getElementById('edit-pin-save').click();
    };
    waitForDialog();
  });
}

// The open set's records read from the store in one request; ms.
function timeStoreRead(setId) {
  return new Promise((done, fail) => {
    const open = indexedDB.open('team-pins');
    open.onerror = () => fail(open.error);
    open.onsuccess = () => {
      const start = performance.now();
      const request = open.result.transaction('pins', 'readonly').objectStore('pins').index('team_id').getAll(setId);
      request.onsuccess = () => {
        const ms = performance.now() - start;
        open.result.close();
        done([ms, request.result.length]);
      };
      request.onerror = () => fail(request.error);
    };
  });
}

// Zooms in until the view shows pins one by one.
async function zoomToPins(page) {
  for (let i = 0; i < 12; i += 1) {
    if ((await page.locator('.leaflet-marker-pane .pin-cluster').count()) === 0 && (await page.locator('.leaflet-marker-pane .pin-marker').count()) > 0) return;
    await page.click('.leaflet-control-zoom-in');
    await page.waitForTimeout(500);
  }
  throw new Error('clusters still shown after zooming in 12 times');
}

// Clicks a marker in view through the DOM (a click at its place could land on a neighbour).
function openPopupInView() {
  const inView = (el) => {
    const r = el.getBoundingClientRect();
    return r.left > 100 && r.top > 150 && r.right < innerWidth - 100 && r.bottom < innerHeight - 100;
  };
  const el = [...document.querySelectorAll('.leaflet-marker-pane .pin-marker')].find(inView);
  if (!el) throw new Error('no marker in view');
  const r = el.getBoundingClientRect();
  const at = { bubbles: true, cancelable: true, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, button: 0 };
  for (const type of ['mousedown', 'mouseup', 'click']) el.dispatchEvent(new MouseEvent(type, at));
}

// ---- driving ----

// Past the cap (counted in the page from navigation start): Infinity.
const pollPainted = async (page, what, cap) => {
  const deadline = Date.now() + STEP_TIMEOUT;
  for (;;) {
    const [at, now] = await page.evaluate(() => [window.__paintedAt, performance.now()]);
    if (at !== undefined) return at;
    if (now > cap) return Infinity;
    if (Date.now() > deadline) throw new Error(`${what}: not painted within ${STEP_TIMEOUT / 1000} s`);
    await new Promise((r) => setTimeout(r, 100));
  }
};

// What the app page is to wait for on its next navigation.
let wanted = null;

// Navigates the tab to `path` and resolves with the painted time from its navigation start. The
// floors are served under another host name: another origin, out of reach of the app's worker.
async function openAndTime(page, path, want, what, cap = STEP_TIMEOUT) {
  wanted = want;
  await page.goto(`${path.startsWith('/bench-floor') ? floorOrigin : serverOrigin}${path}`);
  return pollPainted(page, what, cap);
}

const browser = await launchChromium();
const watchdog = setTimeout(() => {
  console.error(`FAILED: ${SCRIPT} did not finish within ${RUN_LIMIT_MS / 60_000} minutes`);
  process.exit(1);
}, RUN_LIMIT_MS);
const runs = { coldPins: [], coldDrawings: [], storeRead: [], empty: [], open: [], openFloor: [], longest: [], edit: [], heap: [], heapTotal: [], drawings: [], drawingsFloor: [] };
const failures = [];
async function attempt(label, list, run) {
  try {
    const r = await run();
    if (list && r !== undefined) list.push(r);
    return r;
  } catch (error) {
    failures.push(`${label}: ${error.message.split('\n')[0]}`);
    console.error(`${label}: FAILED (${error.message.split('\n')[0]})`);
    return undefined;
  }
}

const chunks = (list, size) => Array.from({ length: Math.ceil(list.length / size) }, (_, i) => list.slice(i * size, (i + 1) * size));
async function putAll(page, name, records, clear) {
  let first = clear;
  // Emptying a store is one call with no records: chunks of nothing would be no call at all.
  for (const part of records.length === 0 ? [[]] : chunks(records, 10_000)) {
    await page.evaluate(putInStore, { name, records: part, clear: first });
    first = false;
  }
}

let longtaskSupported = true;
try {
  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  page.on('pageerror', (error) => console.error(`page error: ${error.message}`));
  await page.exposeFunction('__benchWant', () => wanted);
  await page.addInitScript(definePinsShown);
  await page.addInitScript(instrument);
  await page.goto(origin);
  await waitStarted(page, STEP_TIMEOUT);
  const { setId, dek } = await openSetKey(page, core);
  const pins = pinPlaces.map(([lng, lat], i) => {
    const sealed = core.encrypt_pin_data(`Pin ${i}`, `A note for pin number ${i}`, lat, lng, PALETTE[i % PALETTE.length], dek);
    return { pin_id: core.generate_uuid(), team_id: setId, ciphertext: sealed.ciphertext, nonce: sealed.nonce };
  });
  const drawings = features.map((feature) => {
    const id = core.generate_uuid();
    const sealed = core.encrypt_geojson(JSON.stringify({ ...feature, id }), dek);
    return { drawing_id: id, team_id: setId, encrypted_geojson: sealed.ciphertext, nonce: sealed.nonce };
  });
  dek.fill(0);
  const cdp = await page.context().newCDPSession(page);

  // Pins first, then drawings: each opening holds only its own kind.
  await putAll(page, 'pins', pins, true);
  // The first opening after the records were written has no sealed copy to start from: it reads
  // and opens every record, then leaves a copy for the openings after it.
  const coldPins = await attempt('open pins without a copy', runs.coldPins, () =>
    openAndTime(page, '/', { what: 'pins', count: PIN_COUNT }, 'open pins without a copy', OPEN_CAP_MS));
  if (Number.isFinite(coldPins)) console.error(`${PIN_COUNT} pins painted ${coldPins.toFixed(0)} ms after navigation, without a sealed copy`);
  await attempt('sealed copy of the pins', undefined, () => waitForCopy(page, 'pins', setId, STEP_TIMEOUT));
  for (let run = 1; run <= RUNS; run += 1) {
    // The edit of the run before zoomed in, and the set keeps its view: each run opens at the first
    // view, where the floor draws and where every pin is counted.
    await page.evaluate(putInStore, { name: 'settings', records: [], clear: true });
    const floor = await attempt(`run ${run} dots floor`, runs.openFloor, () =>
      openAndTime(page, '/bench-floor-dots', null, 'dots floor'));
    const tracing = TRACE_FILE !== undefined && run === RUNS;
    if (tracing) await browser.startTracing(page, { path: TRACE_FILE, categories: TRACE_CATEGORIES });
    const painted = await attempt(`run ${run} open pins`, runs.open, () =>
      openAndTime(page, '/', { what: 'pins', count: PIN_COUNT }, 'open pins', OPEN_CAP_MS));
    if (tracing) await browser.stopTracing();
    if (painted === Infinity) console.error(`run ${run}: ${PIN_COUNT} pins not painted within ${OPEN_CAP_MS / 1000} s; no edit or heap measured`);
    if (painted === undefined) continue;
    if (Number.isFinite(painted)) console.error(`run ${run}: ${PIN_COUNT} pins painted ${painted.toFixed(0)} ms after navigation (floor ${floor?.toFixed(0) ?? '-'} ms)`);
    // Past the cap: the longest task until then (the opening still runs).
    const tasks = await page.evaluate(() => window.__longtasks);
    if (tasks === undefined) longtaskSupported = false;
    else runs.longest.push(Math.max(0, ...tasks.filter(([start]) => start <= painted).map(([, d]) => d)));
    if (!Number.isFinite(painted)) continue;
    await attempt(`run ${run} store read`, runs.storeRead, async () => {
      const [ms, count] = await page.evaluate(timeStoreRead, setId);
      if (count !== PIN_COUNT) throw new Error(`read ${count} pins, not ${PIN_COUNT}`);
      return ms;
    });
    await attempt(`run ${run} heap`, undefined, async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      const usage = await cdp.send('Runtime.getHeapUsage');
      runs.heap.push(usage.usedSize / 2 ** 20);
      runs.heapTotal.push(usage.totalSize / 2 ** 20);
    });
    await attempt(`run ${run} edit`, runs.edit, async () => {
      await zoomToPins(page);
      await page.evaluate(openPopupInView);
      await page.locator('.leaflet-popup-content .edit-pin-btn').waitFor({ timeout: STEP_TIMEOUT });
      return timed(page.evaluate(timeEdit, { title: `Edited ${run}` }), STEP_TIMEOUT, 'edit');
    });
    // The edit is in the next copy, which the next opening starts from.
    await attempt(`run ${run} sealed copy`, undefined, () => waitForCopy(page, 'pins', setId, STEP_TIMEOUT));
  }

  await putAll(page, 'pins', [], true);
  // The app's own start, with nothing to open: what any opening costs before its first record.
  for (let run = 1; run <= RUNS; run += 1) {
    await attempt(`run ${run} open an empty set`, runs.empty, () => openAndTime(page, '/', { what: 'pins', count: 0 }, 'open an empty set'));
  }
  await putAll(page, 'drawings', drawings, true);
  const coldDrawings = await attempt('open drawings without a copy', runs.coldDrawings, () =>
    openAndTime(page, '/', { what: 'drawings', count: DRAWING_COUNT }, 'open drawings without a copy', OPEN_CAP_MS / 2));
  if (Number.isFinite(coldDrawings)) console.error(`${DRAWING_COUNT} drawings painted ${coldDrawings.toFixed(0)} ms after navigation, without a sealed copy`);
  await attempt('sealed copy of the drawings', undefined, () => waitForCopy(page, 'drawings', setId, STEP_TIMEOUT));
  for (let run = 1; run <= RUNS; run += 1) {
    await attempt(`run ${run} paths floor`, runs.drawingsFloor, () => openAndTime(page, '/bench-floor-paths', null, 'paths floor'));
    const drawn = await attempt(`run ${run} open drawings`, runs.drawings, () =>
      openAndTime(page, '/', { what: 'drawings', count: DRAWING_COUNT }, 'open drawings', OPEN_CAP_MS / 2));
    if (Number.isFinite(drawn)) console.error(`run ${run}: ${DRAWING_COUNT} drawings painted ${drawn.toFixed(0)} ms after navigation`);
  }
  // Leaves the profile's set as small as it found it.
  await putAll(page, 'drawings', [], true);
} catch (error) {
  failures.push(`setup: ${error.message.split('\n')[0]}`);
} finally {
  await browser.close();
  server.close();
  clearTimeout(watchdog);
}

// ---- report ----

const median = (values) => {
  const sorted = values.filter((v) => !Number.isNaN(v)).sort((a, b) => a - b);
  if (sorted.length === 0) return NaN;
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const fmt = (v, digits = 0) => (Number.isFinite(v) ? v.toFixed(digits) : '-');
const verdict = (value, goal) => (value === Infinity ? 'missed' : Number.isFinite(value) ? (value <= goal ? 'met' : 'missed') : 'not measured');
// A time past the cap: at least the cap; its ratio at least cap / floor.
const atLeast = (v, cap, floor, digits = 0) => (v === Infinity ? `> ${fmt(floor === undefined ? cap : cap / floor, digits)}` : fmt(floor === undefined ? v : v / floor, digits));
const row = (cells) => console.log(cells.map((c, i) => (i === 0 ? String(c).padEnd(36) : String(c).padStart(i === 4 ? 16 : 10))).join(''));

const open = median(runs.open);
const openFloor = median(runs.openFloor);
const drawingsOpen = median(runs.drawings);
const drawingsFloor = median(runs.drawingsFloor);
const longest = median(runs.longest);
const edit = median(runs.edit);
const heap = median(runs.heap);
console.log(`Big sets (median of ${RUNS} run${RUNS > 1 ? 's' : ''}; floors are bare pages in the same tab; times from navigation start to the painted frame)`);
row(['case', 'ms | MiB', 'floor', 'ratio', 'goal', 'result']);
row([`open ${PIN_COUNT.toLocaleString('en')} pins (ms)`, atLeast(open, OPEN_CAP_MS), fmt(openFloor), atLeast(open, OPEN_CAP_MS, openFloor, 2), `<= ${OPEN_RATIO_GOAL}x floor`, verdict(open / openFloor, OPEN_RATIO_GOAL)]);
row([`  the same, no sealed copy yet (ms)`, atLeast(median(runs.coldPins), OPEN_CAP_MS), fmt(openFloor), atLeast(median(runs.coldPins), OPEN_CAP_MS, openFloor, 2), '', '']);
row([`read ${PIN_COUNT.toLocaleString('en')} stored pins (ms)`, fmt(median(runs.storeRead)), fmt(openFloor), fmt(median(runs.storeRead) / openFloor, 2), '', '']);
row(['open an empty set (ms)', fmt(median(runs.empty)), fmt(openFloor), fmt(median(runs.empty) / openFloor, 2), '', '']);
row(['longest task while opening (ms)', longtaskSupported ? fmt(longest) : 'n/a', '', '', `<= ${LONG_TASK_GOAL_MS} ms`, longtaskSupported ? verdict(longest, LONG_TASK_GOAL_MS) : 'not measured']);
row([`one edit in ${PIN_COUNT.toLocaleString('en')} pins (ms)`, fmt(edit, 1), '', '', `<= ${EDIT_GOAL_MS} ms`, verdict(edit, EDIT_GOAL_MS)]);
row([`open ${DRAWING_COUNT.toLocaleString('en')} drawings (ms)`, atLeast(drawingsOpen, OPEN_CAP_MS / 2), fmt(drawingsFloor), atLeast(drawingsOpen, OPEN_CAP_MS / 2, drawingsFloor, 2), '', '']);
row([`  the same, no sealed copy yet (ms)`, atLeast(median(runs.coldDrawings), OPEN_CAP_MS / 2), fmt(drawingsFloor), atLeast(median(runs.coldDrawings), OPEN_CAP_MS / 2, drawingsFloor, 2), '', '']);
row([`JS heap, ${PIN_COUNT.toLocaleString('en')} pins open (MiB)`, fmt(heap, 1), '', '', `<= ${HEAP_GOAL_MIB} MiB`, verdict(heap, HEAP_GOAL_MIB)]);
console.log(`(heap after a forced collection: used ${fmt(heap, 1)} MiB of ${fmt(median(runs.heapTotal), 1)} MiB reserved; DOM and canvas memory outside the JS heap is not counted)`);
if (failures.length > 0) {
  for (const failure of failures) console.error(`FAILED ${failure}`);
  process.exit(1);
}
