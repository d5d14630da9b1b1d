// Map files benchmark: importing map files of other tools into the open (empty) set through the top
// bar's Import, each file written here and given to the file chooser.
//   GPX, 100,000 track points — one track of four segments (four drawings of 25,000 points): from
//               the chooser's change until the summary toast is shown, the progress dialog gone and
//               the four lines are in the overlay pane, and that frame painted. Floor: the same GPX
//               text, already in the page, parsed by the page's own DOMParser and every point's
//               latitude and longitude read out: a lower bound on just reading the file.
//   GeoJSON, 20,000 points — the same, until the map accounts for all 20,000 pins (markers or
//               clusters' counts). Floor: the same 20,000 pins sealed here and put in the store,
//               opened by the app's own loader into the empty layer (reading, opening and drawing
//               them): the import does that as well, after reading, sealing and storing them.
// For each, beside the time: the longest main-thread task ('longtask' entries) — goal at most
// 100 ms, the page must not freeze while a file comes in — and the page's peak memory while it ran,
// the JS heap (CDP, sampled every 50 ms; the reading worker's heap is not in it) and the renderer
// process's resident memory (sampled, and the kernel's own peak), as the rise over the settled
// value before. The import's time is split into its phases: reading in the worker (until the
// worker's answer), sealing and storing (until the progress dialog closes), drawing (until painted).
// Each case reports on its own: one that fails is listed and the others still run. Median of
// BENCH_RUNS runs (default 3).
// Run from web/ after a build (and after the crypto core's build), loopback-only:
//   unshare -n sh -c 'ip link set lo up && exec node bench/map_files.bench.mjs'
// BENCH_DIST_DIR serves another build.
import { readFileSync, writeFileSync } from 'node:fs';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { clickBar, definePinsShown, failureLog, launchChromium, openSetKey, pageRendererOf, putInStore, requireLoopbackOnly, scaled, serveDist, timed, waitStarted } from './bench_support.mjs';
import loadCore from '../../build/wasm/e2e_core.mjs';

const SCRIPT = 'map_files.bench.mjs';
const RUNS = Math.max(1, Number(process.env.BENCH_RUNS ?? 3));
const TRACK_POINTS = 100_000;
const SEGMENTS = 4;
const PIN_COUNT = 20_000;
const LONG_TASK_GOAL_MS = 100;
const SAMPLE_MS = 50;
const STEP_TIMEOUT = scaled(180_000);
const RUN_LIMIT_MS = scaled(20 * 60_000);
const MiB = 1024 * 1024;
const VIEWPORT = { width: 1024, height: 768 };
const PALETTE = ['#ef4444', '#f97316', '#eab308', '#16a34a', '#2563eb', '#7c3aed', '#ec4899', '#6b7280'];

requireLoopbackOnly(SCRIPT);
const watchdog = setTimeout(() => {
  console.error(`FAILED: ${SCRIPT} did not finish within ${Math.round(RUN_LIMIT_MS / 60_000)} minutes`);
  process.exit(1);
}, RUN_LIMIT_MS);
const wasmBinary = await readFile(new URL('../../build/wasm/e2e_core_impl.wasm', import.meta.url));
const core = await loadCore({ wasmBinary });

// ---- the files ----

const round6 = (x) => Math.round(x * 1e6) / 1e6;

// A walk of about 10 m a point around London, an hour's worth of seconds apart; heights and times
// as a device records them.
function gpxText() {
  const perSegment = TRACK_POINTS / SEGMENTS;
  let lat = 51.5;
  let lng = -0.12;
  let heading = 0;
  let t = Date.UTC(2024, 4, 1, 8);
  const out = ['<?xml version="1.0" encoding="UTF-8"?>\n<gpx version="1.1" creator="bench" xmlns="http://www.topografix.com/GPX/1/1">\n'];
  out.push('<trk><name>Bench track</name><desc>100,000 points in four segments</desc>\n');
  for (let s = 0; s < SEGMENTS; s += 1) {
    out.push('<trkseg>\n');
    for (let i = 0; i < perSegment; i += 1) {
      heading += (Math.random() - 0.5) * 0.6;
      lat += Math.cos(heading) * 0.00009;
      lng += Math.sin(heading) * 0.00014;
      t += 1000;
      out.push(`<trkpt lat="${round6(lat)}" lon="${round6(lng)}"><ele>${(30 + 20 * Math.sin(i / 500)).toFixed(1)}</ele><time>${new Date(t).toISOString()}</time></trkpt>\n`);
    }
    out.push('</trkseg>\n');
    // A pause between segments: the device was off for a while.
    t += 600_000;
  }
  out.push('</trk>\n</gpx>\n');
  return out.join('');
}

// Pins over western Europe (the app's first view), each with a name, a description and a colour.
const pinPlaces = Array.from({ length: PIN_COUNT }, () => [round6(-20 + Math.random() * 40), round6(40 + Math.random() * 20)]);
const geojsonText = () =>
  JSON.stringify({
    type: 'FeatureCollection',
    features: pinPlaces.map((coordinates, i) => ({
      type: 'Feature',
      geometry: { type: 'Point', coordinates },
      properties: { name: `Pin ${i}`, description: `A note for pin number ${i}`, 'marker-color': PALETTE[i % PALETTE.length] },
    })),
  });

// ---- in the page ----

// From before the app's first script: every long task, and when the map file worker answered.
function instrument() {
  window.__longtasks = [];
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longtasks.push([entry.startTime, entry.duration]);
    }).observe({ type: 'longtask', buffered: true });
  } catch {
    window.__longtasks = undefined;
  }
  const Base = window.Worker;
  if (typeof Base !== 'function') return;
  window.Worker = class extends Base {
    constructor(url, options) {
      super(url, options);
      if (options?.name !== 'map-file-reader') return;
      this.addEventListener('message', (event) => {
        if (window.__import && event.data && 'ok' in event.data) window.__import.readAt ??= performance.now();
      });
    }
  };
}

// Watches one import: when the file was chosen, the progress dialog closed, the toast came, and the
// first frame with the toast shown, no dialog and everything on the map, painted.
function armImport({ what, count }) {
  const r = { sawDialog: false };
  window.__import = r;
  document.addEventListener(
    'change',
    (event) => {
      if (event.target instanceof HTMLInputElement && event.target.type === 'file') r.chosenAt ??= performance.now();
    },
    { capture: true },
  );
  const shown = () =>
    what === 'pins' ? window.__pinsShown() : (window._mapContents?.().drawings ?? 0);
  const look = () => {
    if (r.chosenAt !== undefined) {
      const now = performance.now();
      const dialog = document.getElementById('map-import-progress');
      if (dialog) r.sawDialog = true;
      else if (r.sawDialog) r.storedAt ??= now;
      const toast = [...document.getElementsByClassName('toast')].find((t) => t.textContent.includes('imported'));
      if (toast && r.toastAt === undefined) {
        r.toastAt = now;
        r.toast = toast.textContent;
      }
      if (r.toastAt !== undefined && !dialog && shown() >= count && !document.getElementById('opening-progress')) {
        setTimeout(() => {
          r.paintedAt = performance.now();
        }, 0);
        return;
      }
    }
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
}

// The floor of the GPX: the text parsed by the page's DOMParser, every point's position read out,
// in a task of its own (as the page would run it).
function parseGpxOnPage() {
  return new Promise((done, fail) =>
    setTimeout(() => {
      try {
        const start = performance.now();
        const doc = new DOMParser().parseFromString(window.__gpxText, 'text/xml');
        if (doc.getElementsByTagName('parsererror').length > 0) throw new Error('DOMParser could not read the GPX');
        const points = doc.getElementsByTagName('trkpt');
        const xy = new Float64Array(points.length * 2);
        for (let i = 0; i < points.length; i += 1) {
          xy[2 * i] = Number(points[i].getAttribute('lon'));
          xy[2 * i + 1] = Number(points[i].getAttribute('lat'));
        }
        const ms = performance.now() - start;
        done({ start, end: start + ms, ms, points: points.length, sum: xy.reduce((a, b) => a + b, 0) });
      } catch (error) {
        fail(error);
      }
    }, 0),
  );
}

// The floor of the GeoJSON: the app's own loader opens the pins put in the store meanwhile, until
// the map accounts for all of them and the frame after is painted.
function openStoredPins(count) {
  return new Promise((done, fail) => {
    const start = performance.now();
    window._loadPins().then(() => {
      const look = () => {
        if (window.__pinsShown() >= count && !document.getElementById('opening-progress')) {
          setTimeout(() => done({ start, end: performance.now() }), 0);
          return;
        }
        requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    }, fail);
  });
}

// ---- processes and memory ----

// A process's resident memory and its kernel peak, in MiB.
function residentOf(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+) kB`).exec(status)?.[1] ?? NaN) / 1024;
  return { rss: field('VmRSS'), hwm: field('VmHWM') };
}

const jsHeap = async (cdp) => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'JSHeapUsedSize').value / MiB;

// Runs `step` while sampling the renderer's resident memory and the JS heap; the peaks' rise over
// the settled values before (after a collection, the median of half a second's samples).
async function withMemory(browser, page, step) {
  const { pid } = await pageRendererOf(browser, page);
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send('Performance.enable');
    await cdp.send('HeapProfiler.collectGarbage');
    await page.waitForTimeout(300);
    const rss = [];
    const heaps = [];
    for (let i = 0; i < 5; i += 1) {
      rss.push(residentOf(pid).rss);
      heaps.push(await jsHeap(cdp));
      await page.waitForTimeout(100);
    }
    const base = { rss: median(rss), heap: median(heaps) };
    let hwm = false;
    try {
      writeFileSync(`/proc/${pid}/clear_refs`, '5');
      hwm = true;
    } catch {
      // not ours to reset: the samples alone
    }
    const peak = { rss: residentOf(pid).rss, heap: base.heap };
    let asking = false;
    const take = () => {
      try {
        peak.rss = Math.max(peak.rss, residentOf(pid).rss);
      } catch {
        // the renderer went: the step fails on its own
      }
      if (asking) return;
      asking = true;
      jsHeap(cdp).then((heap) => (peak.heap = Math.max(peak.heap, heap)), () => undefined).finally(() => (asking = false));
    };
    const timer = setInterval(take, SAMPLE_MS);
    let result;
    try {
      result = await step();
    } finally {
      clearInterval(timer);
    }
    take();
    if (hwm) peak.rss = Math.max(peak.rss, residentOf(pid).hwm);
    return { ...result, heapRise: peak.heap - base.heap, heapPeak: peak.heap, rssRise: peak.rss - base.rss, rssPeak: peak.rss };
  } finally {
    await cdp.detach().catch(() => undefined);
  }
}

// ---- driving ----

const median = (values) => {
  const sorted = values.filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
  if (sorted.length === 0) return NaN;
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const { failures, attempt } = failureLog();

const chunks = (list, size) => Array.from({ length: Math.ceil(list.length / size) }, (_, i) => list.slice(i * size, (i + 1) * size));
async function putAll(page, name, records) {
  for (const part of chunks(records, 5_000)) await page.evaluate(putInStore, { name, records: part });
}

// The open set emptied, its view forgotten (the first view shows all the pins), and the app started
// afresh on it. The store is emptied from a blank page of the origin, where no timer of the app's
// can write to it meanwhile.
async function freshPage(page) {
  await page.goto(`${serverOrigin}/bench-blank`);
  for (const name of ['pins', 'drawings', 'settings']) await page.evaluate(putInStore, { name, records: [], clear: true });
  await page.goto(origin);
  await waitStarted(page, STEP_TIMEOUT);
  await page.locator('#opening-progress').waitFor({ state: 'detached', timeout: STEP_TIMEOUT });
}

// The longest task overlapping [start, end], the phase it began in (or the moment it spans), and
// how many there were.
async function longTasks(page, start, end, phases = [], moments = []) {
  // Entries arrive a little after their task, later on a loaded machine.
  await page.waitForTimeout(scaled(300));
  const tasks = await page.evaluate(() => window.__longtasks);
  if (tasks === undefined) return { longest: NaN, count: 0 };
  const within = tasks.filter(([at, d]) => at + d >= start && at <= end);
  const [at, longest] = within.reduce((a, b) => (b[1] > a[1] ? b : a), [NaN, 0]);
  const phase = moments.find(([, t]) => at <= t && t <= at + longest)?.[0] ?? phases.find(([, from, to]) => at >= from && at < to)?.[0];
  return { longest, longestAt: at, count: within.length, phase };
}

// One import through the top bar's chooser, watched in the page.
async function importFile(page, path, want, expectedToast) {
  await page.evaluate(armImport, want);
  const [chooser] = await Promise.all([page.waitForEvent('filechooser', { timeout: STEP_TIMEOUT }), clickBar(page, 'import-btn')]);
  await chooser.setFiles(path);
  const r = await timed(
    (async () => {
      for (;;) {
        const r = await page.evaluate(() => window.__import);
        if (r.paintedAt !== undefined) return r;
        if (alerts.length > 0) throw new Error(`the app said: ${alerts.join(' / ')}`);
        await new Promise((done) => setTimeout(done, 100));
      }
    })(),
    STEP_TIMEOUT,
    'import',
  );
  if (r.toast !== expectedToast) throw new Error(`the toast said "${r.toast}", expected "${expectedToast}"`);
  const phases = [
    ['while reading', r.chosenAt, r.readAt ?? r.chosenAt],
    ['while sealing and storing', r.readAt ?? r.chosenAt, r.storedAt],
    ['while drawing', r.storedAt, Infinity],
  ];
  // The task that takes the worker's answer also seals and stores the first slice.
  const tasks = await longTasks(page, r.chosenAt, r.paintedAt, phases, [["taking the worker's answer and sealing the first slice", r.readAt]]);
  return {
    ms: r.paintedAt - r.chosenAt,
    read: r.readAt - r.chosenAt,
    store: r.storedAt - (r.readAt ?? r.chosenAt),
    draw: r.paintedAt - r.storedAt,
    ...tasks,
    // When the longest task began, from the choice and from the worker's answer.
    longestAt: tasks.longestAt - r.chosenAt,
    longestAfterRead: tasks.longestAt - r.readAt,
  };
}

const alerts = [];
const results = { gpxFloor: [], gpx: [], pinsFloor: [], pins: [] };
const work = await mkdtemp(join(tmpdir(), 'map-files-bench-'));
const { origin: serverOrigin, server } = await serveDist(SCRIPT, { '/bench-blank': '<!doctype html><title>blank</title>' });
const origin = `${serverOrigin}/`;
const browser = await launchChromium();
try {
  const gpx = gpxText();
  const gpxPath = join(work, 'Bench track.gpx');
  const geojsonPath = join(work, 'Bench points.geojson');
  await writeFile(gpxPath, gpx);
  const geojson = geojsonText();
  await writeFile(geojsonPath, geojson);
  console.error(`files: GPX ${(gpx.length / MiB).toFixed(1)} MiB, GeoJSON ${(geojson.length / MiB).toFixed(1)} MiB`);

  const context = await browser.newContext({ viewport: VIEWPORT });
  context.setDefaultTimeout(STEP_TIMEOUT);  // Playwright's own 30 s is short on a loaded machine
  const page = await context.newPage();
  page.on('pageerror', (error) => console.error(`page error: ${error.message}`));
  page.on('dialog', (dialog) => {
    alerts.push(dialog.message());
    dialog.dismiss().catch(() => undefined);
  });
  await page.addInitScript(definePinsShown);
  await page.addInitScript(instrument);
  await page.goto(origin);
  await waitStarted(page, STEP_TIMEOUT);
  const { setId, dek } = await openSetKey(page, core);
  const pins = pinPlaces.map(([lng, lat], i) => {
    const sealed = core.encrypt_pin_data(`Pin ${i}`, `A note for pin number ${i}`, lat, lng, PALETTE[i % PALETTE.length], dek);
    return { pin_id: core.generate_uuid(), team_id: setId, ciphertext: sealed.ciphertext, nonce: sealed.nonce };
  });
  dek.fill(0);

  for (let run = 1; run <= RUNS; run += 1) {
    await attempt(`run ${run} GPX floor (DOMParser)`, async () => {
      await freshPage(page);
      await page.evaluate((text) => (window.__gpxText = text), gpx);
      const r = await withMemory(browser, page, () => page.evaluate(parseGpxOnPage));
      await page.evaluate(() => delete window.__gpxText);
      if (r.points !== TRACK_POINTS) throw new Error(`DOMParser found ${r.points} points, expected ${TRACK_POINTS}`);
      results.gpxFloor.push({ ...r, ...(await longTasks(page, r.start, r.end)) });
    });
    await attempt(`run ${run} import GPX`, async () => {
      await freshPage(page);
      const r = await withMemory(browser, page, () => importFile(page, gpxPath, { what: 'drawings', count: SEGMENTS }, `0 pins and ${SEGMENTS} drawings imported`));
      console.error(`run ${run}: GPX imported in ${r.ms.toFixed(0)} ms (read ${r.read.toFixed(0)}, seal and store ${r.store.toFixed(0)}, draw ${r.draw.toFixed(0)}); longest task ${r.longest.toFixed(0)} ms${r.phase ? ` ${r.phase}, from +${r.longestAt.toFixed(0)} ms (${r.longestAfterRead.toFixed(0)} ms from the worker's answer)` : ''}`);
      results.gpx.push(r);
    });
    await attempt(`run ${run} open ${PIN_COUNT} stored pins`, async () => {
      await freshPage(page);
      await putAll(page, 'pins', pins);
      const r = await withMemory(browser, page, () => timed(page.evaluate(openStoredPins, PIN_COUNT), STEP_TIMEOUT, 'opening stored pins'));
      results.pinsFloor.push({ ...r, ms: r.end - r.start, ...(await longTasks(page, r.start, r.end)) });
    });
    await attempt(`run ${run} import GeoJSON`, async () => {
      await freshPage(page);
      const r = await withMemory(browser, page, () => importFile(page, geojsonPath, { what: 'pins', count: PIN_COUNT }, `${PIN_COUNT.toLocaleString('en-US')} pins and 0 drawings imported`));
      console.error(`run ${run}: GeoJSON imported in ${r.ms.toFixed(0)} ms (read ${r.read.toFixed(0)}, seal and store ${r.store.toFixed(0)}, draw ${r.draw.toFixed(0)}); longest task ${r.longest.toFixed(0)} ms${r.phase ? ` ${r.phase}, from +${r.longestAt.toFixed(0)} ms (${r.longestAfterRead.toFixed(0)} ms from the worker's answer)` : ''}`);
      results.pins.push(r);
    });
  }
  // Leaves the profile's set empty, as it found it.
  await freshPage(page);
} catch (error) {
  failures.push(`setup: ${error.message.split('\n')[0]}`);
} finally {
  await browser.close();
  server.close();
  await rm(work, { recursive: true, force: true });
  clearTimeout(watchdog);
}

// ---- report ----

const fmt = (v, digits = 0) => (Number.isFinite(v) ? v.toFixed(digits) : '-');
const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b > 0 ? (a / b).toFixed(2) : '-');
const verdict = (value, goal) => (Number.isFinite(value) ? (value <= goal ? 'met' : 'missed') : 'not measured');
// No long task at all: under the 50 ms a long task starts at.
const taskText = (list) => (list.length === 0 ? '-' : list.some((r) => Number.isNaN(r.longest)) ? 'n/a' : median(list.map((r) => r.longest)) === 0 ? '< 50' : fmt(median(list.map((r) => r.longest))));
const row = (cells) => console.log(cells.map((c, i) => (i === 0 ? String(c).padEnd(44) : String(c).padStart(i === 4 ? 14 : 10))).join(''));
const of = (list, key) => median(list.map((r) => r[key]));

console.log(`Map files import (median of ${RUNS} run${RUNS > 1 ? 's' : ''}; from choosing the file to the painted frame with the toast shown and all of it on the map)`);
console.log(`floors: GPX — the page's DOMParser reading the same text's ${TRACK_POINTS.toLocaleString('en')} points; GeoJSON — the app opening the same ${PIN_COUNT.toLocaleString('en')} pins already stored`);
row(['case', 'ms | MiB', 'floor', 'ratio', 'goal', 'result']);
for (const [label, list, floors] of [
  [`GPX, ${TRACK_POINTS.toLocaleString('en')} track points`, results.gpx, results.gpxFloor],
  [`GeoJSON, ${PIN_COUNT.toLocaleString('en')} points`, results.pins, results.pinsFloor],
]) {
  const longest = of(list, 'longest');
  row([`${label}: import (ms)`, fmt(of(list, 'ms')), fmt(of(floors, 'ms')), ratio(of(list, 'ms'), of(floors, 'ms')), '', list.length ? '' : 'FAIL']);
  row(['  longest main-thread task (ms)', taskText(list), taskText(floors), ratio(longest, of(floors, 'longest')), `<= ${LONG_TASK_GOAL_MS} ms`, list.length ? verdict(longest, LONG_TASK_GOAL_MS) : 'FAIL']);
  row(['  JS heap, peak rise (MiB)', fmt(of(list, 'heapRise'), 1), fmt(of(floors, 'heapRise'), 1), ratio(of(list, 'heapRise'), of(floors, 'heapRise')), '', '']);
  row(['  renderer resident memory, peak rise (MiB)', fmt(of(list, 'rssRise'), 1), fmt(of(floors, 'rssRise'), 1), ratio(of(list, 'rssRise'), of(floors, 'rssRise')), '', '']);
  if (list.length > 0) {
    console.log(
      `  (phases: reading in the worker ${fmt(of(list, 'read'))} ms, sealing and storing ${fmt(of(list, 'store'))} ms, drawing after the last batch ${fmt(of(list, 'draw'))} ms; ` +
        `long tasks while importing: ${fmt(of(list, 'count'))}${list.at(-1).phase ? `, the longest ${list.at(-1).phase} (last run)` : ''}; ` +
        `peaks: JS heap ${fmt(of(list, 'heapPeak'), 1)} MiB, renderer ${fmt(of(list, 'rssPeak'))} MiB)`,
    );
  }
}
console.log('(the renderer holds the page and its workers; the JS heap is the page\'s alone)');
if (failures.length > 0) {
  for (const failure of failures) console.error(`FAILED ${failure}`);
  process.exit(1);
}
