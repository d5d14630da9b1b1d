// Start-up benchmark of the desktop host under Xvfb, and the size of its executable.
//
// "To first drawn chrome" is the wall-clock time from just before the program is spawned
// (Date.now() in Node) to the moment `#tabs-row .current-set-bar` is inserted into the page, as the
// page's own clock reads it (performance.timeOrigin + performance.now(), both epoch-based). It
// includes process start, GTK and WebKit set-up, the web and network processes' start, loading the
// embedded front end and its crypto core, opening the store and drawing the chrome; it does not
// include painting that chrome to the screen. The insertion is caught by a MutationObserver that a
// WebDriver session installs: WebKitWebDriver is started before the program so its own start is not
// counted, and a run whose chrome already existed when the observer came is redone, so no figure is
// a late sighting. The session still attaches during start-up, so "driver after start-up" runs
// attach only once start-up is long over and read the load event from the page's navigation timing:
// comparing their load-event figure with the watched runs' estimates what attaching early costs.
// Every run sets WEBKIT_INSPECTOR_SERVER (the driver's way in), so that cost is in all figures.
//
// The floor is the least any WebKitGTK window does (bench/floor_window.cpp, built beside the
// program): a GTK window whose web view shows a static page with the same chrome element in its
// HTML, started and attached to the same way. A static page's element is there before any observer
// can come, so the floor's figure is the time a script right after the element read, as the page's
// clock reads it. Its warm runs (its own folders, filled by a first uncounted run) take turns with
// the program's, and the ratio of the two medians is the program's distance from the floor.
//
// Cold runs get fresh HOME and XDG folders each (no stored data, no WebKit caches); warm runs reuse
// one set of folders that a first, uncounted run filled. The OS file cache is warm for both.
// Memory is each process's peak resident set (VmHWM) read just before the program is closed.
//
// Run after `make build`: node host/bench/startup.bench.mjs (BENCH_RUNS=n changes the run count).
import fs from 'node:fs';
import path from 'node:path';

import { slow } from '../../tools/bench_timing.mjs';
import { binary, buildDir, cleanEnv, findWindow, launch, makeHome, root, startXvfb, stretchWaits, until, waitMs, x } from '../tests/desktop.mjs';
import { freePort, Session, startDriver } from '../tests/webdriver.mjs';

const RUNS = Number(process.env.BENCH_RUNS ?? 7);
const ATTEMPTS = 3;  // tries per sample when the observer came too late or attached too early
// The wait before a late attach: at least this, and twice the slowest load event seen so far, so
// that start-up is over on a loaded machine too; the runs check that it was and wait longer if not.
const LATE_ATTACH_MIN_MS = 6000;
const CHROME = '#tabs-row .current-set-bar';
// Every wait of the helpers (the window, the session, the driver's scripts) stretches on a loaded machine.
stretchWaits(slow);
const SCRIPT_TIMEOUT = waitMs(60_000);
let slowestLoad = 0;

const closeTool = path.join(buildDir, 'x11_close');
const floorBinary = path.join(buildDir, 'floor_window');
const assetSource = path.join(buildDir, 'generated/embedded_assets.cpp');
const distDir = path.join(root, 'web/dist');

for (const [file, hint] of [
  [binary, 'build the program first (make build)'],
  [closeTool, 'build the program first (make build)'],
  [floorBinary, 'build the program first (make build)'],
  [assetSource, 'build the program first (make build)'],
  [path.join(distDir, 'index.html'), 'build the front end first (make web)'],
]) {
  if (!fs.existsSync(file)) {
    console.error(`host start-up bench: ${file} is missing: ${hint}`);
    process.exit(2);
  }
}

// Everything we started or made that still exists, so an interrupted bench leaves nothing behind.
// An interruption ends what is live; whatever the runs start after that is ended as soon as it
// is tracked, and the runs unwind through their own clean-up.
const live = new Set();
let interrupted = false;
class Interrupted extends Error {}

async function stopAll() {
  for (const stop of [...live].reverse()) {
    live.delete(stop);
    await stop().catch(() => {});
  }
}
// The returned stop runs once however often it is called: an interruption and the run's own
// clean-up may both ask, and a second close would look for a window that is gone.
async function track(action) {
  let done;
  const stop = () => (done ??= Promise.resolve().then(action));
  live.add(stop);
  if (interrupted) {
    await stopAll();
    throw new Interrupted();
  }
  return stop;
}
async function untrack(stop) {
  live.delete(stop);
  await stop();
}
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    interrupted = true;
    stopAll();
  });
}

async function tempHome() {
  const home = makeHome();
  const remove = await track(() => home.remove());
  return { ...home, remove: () => untrack(remove) };
}

// ---- one run of the program ----

class TooLate extends Error {}

function peakMiB(pid) {
  try {
    const kb = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmHWM:\s+(\d+) kB/m);
    return kb ? Number(kb[1]) / 1024 : NaN;
  } catch {
    return NaN;
  }
}

// The program's helper process whose name starts with `prefix` (comm is cut at 15 characters).
function helper(pid, prefix) {
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    const children = fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean);
    for (const child of children) {
      try {
        if (fs.readFileSync(`/proc/${child}/comm`, 'utf8').startsWith(prefix)) return Number(child);
      } catch {
        // gone meanwhile
      }
    }
  }
  return undefined;
}

// Resolves with the chrome's insertion time, or fails with TooLate when it is already there.
const WATCH_CHROME = `
  const done = arguments[arguments.length - 1];
  const at = () => performance.timeOrigin + performance.now();
  if (document.querySelector(${JSON.stringify(CHROME)})) { done({ late: true }); return; }
  const observer = new MutationObserver(() => {
    if (!document.querySelector(${JSON.stringify(CHROME)})) return;
    observer.disconnect();
    done({ late: false, chrome: at() });
  });
  observer.observe(document, { childList: true, subtree: true });`;

// The load event's end and the navigation start in epoch ms, once the load event is over.
const LOAD_EVENT = `
  const done = arguments[arguments.length - 1];
  const poll = () => {
    const t = performance.timing;
    const over = t.loadEventEnd > 0 && document.querySelector(${JSON.stringify(CHROME)});
    if (over) done({ load: t.loadEventEnd, navigation: performance.timeOrigin });
    else setTimeout(poll, 20);
  };
  poll();`;

class TooEarly extends Error {}

// The floor's page: the time its chrome element was inserted, once its script has read it.
const FLOOR_CHROME = `
  const done = arguments[arguments.length - 1];
  const poll = () => (window.chromeAt ? done({ late: false, chrome: window.chromeAt }) : setTimeout(poll, 10));
  poll();`;

// `watch`: attach at once and observe the chrome; otherwise attach after `lateMs`. `floor` runs the
// floor instead of the program (always watched).
async function oneRun(env, display, watch, lateMs, floor = false) {
  const program = floor ? floorBinary : binary;
  const inspector = await freePort();
  const driver = await startDriver(env, [`--target=127.0.0.1:${inspector}`]);
  const stopDriver = await track(driver.stop);
  let app;
  let stopApp;
  let session;
  let result;
  try {
    const spawnedAt = Date.now();
    app = launch(['--automation'], { ...env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` }, { program });
    const close = async () => x(display, closeTool, await findWindow(display, app.pid));
    stopApp = await track(() => app.stop(close));
    let attachAt;
    if (!watch) {
      await new Promise((r) => setTimeout(r, lateMs));
      attachAt = Date.now();
    }
    // `until` retries whatever fails, so an interruption ends the polling by a value, null.
    const attach = () => (interrupted ? null : Session.create(driver.base, program, ['--automation'], { timeouts: { script: SCRIPT_TIMEOUT } }));
    session = await until('a WebDriver session', attach, { tries: 3000, every: 20 });
    if (interrupted) throw new Interrupted();
    let chrome;
    if (watch) {
      const seen = await session.executeAsync(floor ? FLOOR_CHROME : WATCH_CHROME);
      if (seen.late) throw new TooLate();
      chrome = seen.chrome - spawnedAt;
    }
    const { load, navigation } = await session.executeAsync(LOAD_EVENT);
    if (!watch && load > attachAt) throw new TooEarly(`start-up outlasted the ${lateMs} ms wait`);
    slowestLoad = Math.max(slowestLoad, load - spawnedAt);
    const web = helper(app.pid, 'WebKitWebProces');
    const network = helper(app.pid, 'WebKitNetworkPr');
    const memory = { host: peakMiB(app.pid), web: web ? peakMiB(web) : NaN, network: network ? peakMiB(network) : NaN };
    result = { chrome, load: load - spawnedAt, navigation: navigation - spawnedAt, memory };
  } finally {
    await session?.delete().catch(() => {});
    await untrack(stopDriver);
    if (stopApp) await untrack(stopApp);
  }
  const exit = await app.exited;
  if (exit.code !== 0) throw new Error(`the program ended with ${JSON.stringify(exit)}: ${app.stderr()}`);
  return result;
}

let redone = 0;  // samples taken again because the observer came too late
let waitedLonger = 0;  // late samples taken again after a longer wait

async function sample(env, display, watch, floor = false) {
  let lateMs = Math.max(LATE_ATTACH_MIN_MS, 2 * slowestLoad);
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await oneRun(env, display, watch, lateMs, floor);
    } catch (error) {
      const again = error instanceof TooLate || error instanceof TooEarly;
      if (interrupted || !again || attempt === ATTEMPTS) {
        throw error instanceof TooLate ? new Error(`the chrome was drawn before the observer came, ${ATTEMPTS} times`) : error;
      }
      if (error instanceof TooEarly) {
        lateMs = Math.max(2 * lateMs, 2 * slowestLoad);
        waitedLonger += 1;
      } else {
        redone += 1;
      }
    }
  }
}

// ---- runs ----

const groups = { cold: [], late: [], warm: [], floor: [] };
// A sample that fails is reported and left out; its row says how many failed, and the bench fails.
const failures = [];
const failed = { cold: 0, late: 0, warm: 0, floor: 0, first: 0 };
async function attempt(kind, label, run) {
  try {
    return await run();
  } catch (error) {
    if (interrupted) throw error;
    failed[kind] += 1;
    const message = error.message.split('\n')[0];
    failures.push(`${label}: ${message}`);
    console.error(`${label}: FAILED (${message})`);
    return undefined;
  }
}
try {
  const xvfb = await startXvfb();
  await track(xvfb.stop);
  const envOf = (home) => cleanEnv({ ...home.env, DISPLAY: xvfb.display });
  const warmHome = await tempHome();
  const floorHome = await tempHome();
  // Fills the warm folders (store, the set "Default", WebKit's caches); not counted.
  await attempt('first', 'first run (fills the warm folders)', () => sample(envOf(warmHome), xvfb.display, true));
  await attempt('first', 'first floor run (fills its folders)', () => sample(envOf(floorHome), xvfb.display, true, true));
  // The kinds take turns run by run, so that a slower stretch of a shared machine hits all alike.
  for (let run = 0; run < RUNS; run += 1) {
    for (const kind of ['cold', 'late']) {
      const home = await tempHome();
      try {
        const result = await attempt(kind, `run ${run + 1} ${kind}`, () => sample(envOf(home), xvfb.display, kind === 'cold'));
        if (result) groups[kind].push(result);
      } finally {
        await home.remove();
      }
    }
    const result = await attempt('warm', `run ${run + 1} warm`, () => sample(envOf(warmHome), xvfb.display, true));
    if (result) groups.warm.push(result);
    const floorResult = await attempt('floor', `run ${run + 1} floor`, () => sample(envOf(floorHome), xvfb.display, true, true));
    if (floorResult) groups.floor.push(floorResult);
  }
} catch (error) {
  if (!interrupted) throw error;
} finally {
  await stopAll();
}
if (interrupted) {
  console.error('host start-up bench: interrupted');
  process.exit(130);
}

// ---- the executable and its asset table ----

// The generator's own table: one row per file with its compressed and original sizes.
const rows = [...fs.readFileSync(assetSource, 'utf8').matchAll(/^\s*\{"(?:[^"\\]|\\.)*", asset\d+, (\d+), (\d+)\},$/gm)];
if (rows.length === 0) {
  console.error(`host start-up bench: no asset rows found in ${assetSource}`);
  process.exit(1);
}
const compressed = rows.reduce((sum, row) => sum + Number(row[1]), 0);
const original = rows.reduce((sum, row) => sum + Number(row[2]), 0);
const distBytes = fs
  .readdirSync(distDir, { recursive: true, withFileTypes: true })
  .filter((entry) => entry.isFile())
  .reduce((sum, entry) => sum + fs.statSync(path.join(entry.parentPath ?? entry.path, entry.name)).size, 0);
const executable = fs.statSync(binary).size;

// ---- report ----

const sorted = (values) => [...values].sort((a, b) => a - b);
const median = (values) => {
  const s = sorted(values);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};
const ms = (value) => (value === undefined || Number.isNaN(value) ? '-' : `${Math.round(value)}`);
const mib = (value) => (Number.isNaN(value) ? '-' : value.toFixed(0));
const spread = (values) => (values.length ? `${ms(median(values))} (${ms(sorted(values)[0])}-${ms(sorted(values).at(-1))})` : 'FAILED');
// After a row whose runs failed: how many.
const failedMark = (kind) => (failed[kind] ? `  FAILED ${failed[kind]} of ${RUNS}` : '');
const pick = (kind, field) => groups[kind].map((run) => run[field]);
const memory = (kind, which) => mib(median(groups[kind].map((run) => run.memory[which])));

const line = (cells, widths) => cells.map((cell, i) => (i === 0 ? cell.padEnd(widths[i]) : cell.padStart(widths[i]))).join('');
const widths = [28, 20, 20, 12, 8, 8, 8];
console.log(`Desktop host start-up under Xvfb, ms from spawn: median (min-max) of ${RUNS} runs; peak memory (VmHWM), median, MiB`);
console.log(line(['', 'first drawn chrome', 'load event', 'navigation', 'host', 'web', 'network'], widths));
const labels = {
  cold: 'cold (fresh folders)',
  warm: 'warm (one data folder)',
  floor: 'floor: bare window, warm',
  late: 'cold, driver after start-up',
};
for (const kind of ['cold', 'warm', 'floor']) {
  const times = [spread(pick(kind, 'chrome')), spread(pick(kind, 'load')), ms(median(pick(kind, 'navigation')))];
  console.log(line([labels[kind], ...times, memory(kind, 'host'), memory(kind, 'web'), memory(kind, 'network')], widths) + failedMark(kind));
}
console.log(line([labels.late, '-', spread(pick('late', 'load')), ms(median(pick('late', 'navigation'))), '', '', ''], widths) + failedMark('late'));
if (failed.first) console.log('FAILED: the first, uncounted run that fills the warm folders');
const cost = median(pick('cold', 'load')) - median(pick('late', 'load'));
console.log(`attaching the driver during start-up: ${cost >= 0 ? '+' : ''}${ms(cost)} ms to the load event (cold medians)`);
const ratio = median(pick('warm', 'chrome')) / median(pick('floor', 'chrome'));
console.log(`warm start / floor (first drawn chrome, medians): ${ratio.toFixed(2)}`);
if (redone > 0) console.log(`(${redone} run(s) redone: the chrome was drawn before the observer came)`);
if (waitedLonger > 0) console.log(`(${waitedLonger} late run(s) redone with a longer wait: start-up was not over when the driver attached)`);

console.log();
const bytes = (value) => `${value.toLocaleString('en-US')} B`;
const sizeWidths = [48, 14];
console.log('Executable and its embedded assets (Brotli, quality 11; sizes from the generated asset table)');
console.log(line(['build/host/roamlet', bytes(executable)], sizeWidths));
console.log(line([`asset data, compressed (${rows.length} files)`, bytes(compressed)], sizeWidths));
// The table's keys and entries (a few KB) are left in this figure.
console.log(line(['executable without the asset data', bytes(executable - compressed)], sizeWidths));
console.log(line(['the same assets uncompressed (web/dist as built)', bytes(original)], sizeWidths));
console.log(`compressed / uncompressed: ${(compressed / original).toFixed(3)}; asset data / executable: ${(compressed / executable).toFixed(3)}`);
if (original !== distBytes) {
  console.log(`note: web/dist now holds ${bytes(distBytes)}: it has changed since the program was built`);
}
if (failures.length > 0) {
  console.error(`\n${failures.length} failed:\n  ${failures.join('\n  ')}`);
  process.exit(1);
}
