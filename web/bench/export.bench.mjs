// Export and import benchmark: a set of 1,000 pins carrying 50 MiB of attachments, exported through
// the top bar without and with a password, and each file imported on a fresh device.
//   time   — export: from OK in the password dialog to the download being offered;
//            import: from choosing the file (plain) or OK in the password dialog (sealed) until the
//            imported set is open with its 1,000 markers drawn.
//   memory — peak resident memory (VmHWM, reset before each step) of the page's renderer process
//            and of the browser process (which holds the download's blob), and the rise over what
//            each held when the step began; "1st run" is the first run alone. WebAssembly memory
//            never shrinks, so the crypto core's working space from the page's first large export
//            stays with the page (imports always run on a fresh device).
//   ratio  — the renderer's rise over the step's start, divided by the file's size.
//   wasm   — the size of the crypto core's WebAssembly memory before and after the step, in MiB
//            (found by watching the page instantiate its module).
// Each device is a persistent Chromium profile (its database on disk, as in the desktop app).
// Run from web/ after a build (and after the crypto core's build), loopback-only:
//   unshare -n sh -c 'ip link set lo up && exec node bench/export.bench.mjs'
// BENCH_DIST_DIR serves another build; BENCH_RUNS sets the runs per case (default 3);
// BENCH_ATTACHMENTS the number of attachments sharing the 50 MiB (default 50, i.e. 1 MiB each).
import { mkdtemp, readdir, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { chromiumArgs, chromiumPath, definePinsShown, putInStore, readSets, requireLoopbackOnly, serveDist } from './bench_support.mjs';
import loadCore from '../../build/wasm/e2e_core.mjs';

const SCRIPT = 'export.bench.mjs';
const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const PIN_COUNT = 1000;
const ATTACHMENT_TOTAL = 50 * 1024 * 1024;
const ATTACHMENT_COUNT = Number(process.env.BENCH_ATTACHMENTS ?? 50);
const PASSWORD = 'bench password';
const STEP_TIMEOUT = 10 * 60_000;
const MIB = 1024 * 1024;

requireLoopbackOnly(SCRIPT);
const wasmBinary = await readFile(new URL('../../build/wasm/e2e_core_impl.wasm', import.meta.url));
const core = await loadCore({ wasmBinary });
const { origin: serverOrigin, server } = await serveDist(SCRIPT);
const origin = `${serverOrigin}/`;

// ---- processes and their memory (/proc) ----

async function processTable() {
  const table = new Map();
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const status = await readFile(`/proc/${entry}/status`, 'utf8');
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? 0);
      // Chromium rewrites the titles of the processes it forks: their arguments are then one text.
      const cmdline = (await readFile(`/proc/${entry}/cmdline`, 'utf8')).split(/[\0 ]/);
      table.set(Number(entry), { ppid: field('PPid'), rss: field('VmRSS') * 1024, hwm: field('VmHWM') * 1024, cmdline });
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return table;
}

// The browser process of a profile and everything it started, each with its kind.
async function profileProcesses(profileDir) {
  const table = await processTable();
  const root = [...table].find(
    ([, p]) => p.cmdline.some((a) => a === `--user-data-dir=${profileDir}`) && !p.cmdline.some((a) => a.startsWith('--type=')),
  )?.[0];
  if (root === undefined) throw new Error(`no browser process for ${profileDir}`);
  const found = new Map([[root, 'browser']]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, p] of table) {
      if (found.has(pid) || !found.has(p.ppid)) continue;
      const type = p.cmdline.find((a) => a.startsWith('--type='))?.slice(7) ?? 'other';
      found.set(pid, type === 'utility' ? (p.cmdline.find((a) => a.startsWith('--utility-sub-type='))?.split('.').at(-2) ?? type) : type);
      grew = true;
    }
  }
  return found;
}

// Resets the peak of every process of the profile; returns what each held at that moment.
async function startPeaks(profileDir) {
  const processes = await profileProcesses(profileDir);
  const table = await processTable();
  const start = new Map();
  for (const [pid] of processes) {
    await writeFile(`/proc/${pid}/clear_refs`, '5').catch(() => undefined);
    start.set(pid, table.get(pid)?.rss ?? 0);
  }
  return { processes, start };
}

// Peak and rise of the busiest renderer and of the browser process since startPeaks.
async function readPeaks({ processes, start }) {
  const table = await processTable();
  const of = (type) =>
    [...processes]
      .filter(([, t]) => t === type)
      .map(([pid]) => ({
        peak: table.get(pid)?.hwm ?? 0,
        rise: (table.get(pid)?.hwm ?? 0) - (start.get(pid) ?? 0),
        held: (table.get(pid)?.rss ?? 0) - (start.get(pid) ?? 0),
      }))
      .sort((a, b) => b.rise - a.rise)[0] ?? { peak: 0, rise: 0, held: 0 };
  return { renderer: of('renderer'), browser: of('browser') };
}

// ---- devices ----

async function startDevice() {
  const profileDir = await mkdtemp(join(tmpdir(), 'roamlet-bench-'));
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumArgs,
    viewport: { width: 1024, height: 768 },
    acceptDownloads: true,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  await page.addInitScript(definePinsShown);
  await page.addInitScript(watchWasmMemory);
  await page.goto(origin);
  await page.locator('#tabs-row .current-set-bar').waitFor({ state: 'attached', timeout: 30_000 });
  return {
    page,
    profileDir,
    close: async () => {
      await context.close();
      await rm(profileDir, { recursive: true, force: true });
    },
  };
}

// Keeps the WebAssembly memories the page makes, so that their size can be read.
function watchWasmMemory() {
  window.__wasmMemories = [];
  const keep = (result) => {
    const instance = result instanceof WebAssembly.Instance ? result : result.instance;
    for (const value of Object.values(instance.exports)) {
      if (value instanceof WebAssembly.Memory) window.__wasmMemories.push(value);
    }
    return result;
  };
  for (const name of ['instantiate', 'instantiateStreaming']) {
    const original = WebAssembly[name];
    if (original) WebAssembly[name] = (...args) => original.apply(WebAssembly, args).then(keep);
  }
}

const wasmBytes = (page) => page.evaluate(() => window.__wasmMemories.reduce((n, m) => n + m.buffer.byteLength, 0));

async function openTopBar(page) {
  if (await page.locator('#top-bar.hidden').count()) await page.click('#menu-toggle');
}



// 1,000 pins over the start view; the attachments, of a type that gets no preview, spread evenly.
async function seedSet(page) {
  const active = await page.evaluate(() => localStorage.getItem('activeSet'));
  const set = (await page.evaluate(readSets)).find((s) => s.team_id === active);
  const dek = core.unwrap_dek(set.wrapped_dek, set.secret_key);
  const every = Math.floor(PIN_COUNT / ATTACHMENT_COUNT);
  const bytes = new Uint8Array(ATTACHMENT_TOTAL / ATTACHMENT_COUNT);
  let batch = [];
  for (let i = 0; i < PIN_COUNT; i += 1) {
    const sealed = core.encrypt_pin_data(`Pin ${i}`, `A note for pin ${i}`, 40 + Math.random() * 20, -20 + Math.random() * 40, '#2563eb', dek);
    const pin = { pin_id: core.generate_uuid(), team_id: set.team_id, ciphertext: sealed.ciphertext, nonce: sealed.nonce };
    if (i % every === 0 && i / every < ATTACHMENT_COUNT) {
      bytes.fill(i % 251);
      const file = core.encrypt_raw_bytes(bytes, dek);
      pin.media = { type: 'application/pdf', name: `file-${i}.pdf`, ciphertext: file.ciphertext, nonce: file.nonce };
    }
    batch.push(pin);
    if (batch.length === 20 || i === PIN_COUNT - 1) {
      await page.evaluate(putInStore, { name: 'pins', records: batch });
      batch = [];
    }
  }
  dek.fill(0);
  await page.evaluate(() => window._loadPins());
}

// ---- one export, one import ----

async function timedExport(device, password) {
  const { page } = device;
  await openTopBar(page);
  await page.click('#export-btn');
  await page.click('#export-roamlet');
  await page.fill('#pwd-input', password);
  const wasmBefore = await wasmBytes(page);
  const peaks = await startPeaks(device.profileDir);
  const start = performance.now();
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: STEP_TIMEOUT }), page.click('#pwd-go')]);
  const ms = performance.now() - start;
  const memory = await readPeaks(peaks);
  memory.wasm = { before: wasmBefore, after: await wasmBytes(page) };
  const path = join(device.profileDir, 'export.txt');
  await download.saveAs(path);
  return { ms, memory, path, size: (await stat(path)).size };
}

async function timedImport(device, path, password) {
  const { page } = device;
  const before = await page.evaluate(() => localStorage.getItem('activeSet'));
  const wasmBefore = await wasmBytes(page);
  await openTopBar(page);
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#import-btn')]);
  let peaks;
  let start;
  if (password) {
    await chooser.setFiles(path);
    await page.fill('#pwd-input', password);
    peaks = await startPeaks(device.profileDir);
    start = performance.now();
    await page.click('#pwd-go');
  } else {
    peaks = await startPeaks(device.profileDir);
    start = performance.now();
    await chooser.setFiles(path);
  }
  // Done once the new set is open, the notice is gone and every pin is drawn (the markers can
  // follow the notice by a moment: the cluster index is built off the main thread).
  await page.waitForFunction(
    ({ old, count }) =>
      localStorage.getItem('activeSet') !== old && !document.querySelector('.busy-indicator') && window.__pinsShown() === count,
    { old: before, count: PIN_COUNT },
    { timeout: STEP_TIMEOUT, polling: 50 },
  );
  const ms = performance.now() - start;
  const memory = await readPeaks(peaks);
  memory.wasm = { before: wasmBefore, after: await wasmBytes(page) };
  const drawn = await page.evaluate(() => window.__pinsShown());
  if (drawn !== PIN_COUNT) throw new Error(`import drew ${drawn} pins, expected ${PIN_COUNT}`);
  return { ms, memory };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// ---- runs ----

const exporter = await startDevice();
await seedSet(exporter.page);
// What the page holds for the set being open: an import ends with the new set open, so its rise
// includes this. Measured by drawing the seeded set again, from an empty page.
await exporter.page.reload();
await exporter.page.locator('#tabs-row .current-set-bar').waitFor({ state: 'attached', timeout: 30_000 });
await exporter.page.waitForFunction((count) => window.__pinsShown() === count, PIN_COUNT, { timeout: STEP_TIMEOUT, polling: 50 });
const openSetResident = await (async () => {
  const table = await processTable();
  const renderers = [...(await profileProcesses(exporter.profileDir))].filter(([, type]) => type === 'renderer');
  return Math.max(...renderers.map(([pid]) => table.get(pid)?.rss ?? 0));
})();
// What the open set itself keeps in the page's JS heap, after a collection (resident memory also
// counts what the opening read and let go, until the allocator hands it back).
const openSetHeap = await (async () => {
  const cdp = await exporter.page.context().newCDPSession(exporter.page);
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  await cdp.detach();
  return usedSize;
})();

const cases = [
  { label: 'plain', password: '' },
  { label: 'password', password: PASSWORD },
];
const rows = [];
try {
  for (const { label, password } of cases) {
    const exports = [];
    const imports = [];
    for (let run = 0; run < RUNS; run += 1) {
      const exported = await timedExport(exporter, password);
      exports.push(exported);
      const importer = await startDevice();
      try {
        imports.push(await timedImport(importer, exported.path, password));
      } finally {
        await importer.close();
      }
    }
    const summary = (list) => ({
      ms: median(list.map((r) => r.ms)),
      firstRenderer: list[0].memory.renderer,
      renderer: {
        peak: median(list.map((r) => r.memory.renderer.peak)),
        rise: median(list.map((r) => r.memory.renderer.rise)),
        held: median(list.map((r) => r.memory.renderer.held)),
      },
      browser: { peak: median(list.map((r) => r.memory.browser.peak)), rise: median(list.map((r) => r.memory.browser.rise)) },
    });
    const wasm = (list) => ({ before: Math.max(...list.map((r) => r.memory.wasm.before)), after: Math.max(...list.map((r) => r.memory.wasm.after)) });
    rows.push({ step: `export, ${label}`, size: exports[0].size, ...summary(exports), wasm: wasm(exports) });
    rows.push({ step: `import, ${label}`, size: exports[0].size, ...summary(imports), wasm: wasm(imports) });
  }
} finally {
  await exporter.close();
  server.close();
}

// ---- report ----

const mib = (bytes) => `${(bytes / MIB).toFixed(0)}`;
const col = (text, width) => String(text).padStart(width);
console.log(
  `Export and import of ${PIN_COUNT} pins with ${ATTACHMENT_TOTAL / MIB} MiB of attachments ` +
    `(${ATTACHMENT_COUNT} × ${(ATTACHMENT_TOTAL / ATTACHMENT_COUNT / MIB).toFixed(2)} MiB); median of ${RUNS} runs`,
);
console.log('memory in MiB: peak resident (rise over the step\'s start); renderer = the page, browser = the browser process');
console.log('ratio = the renderer\'s rise / the file\'s size; held = what of the rise the renderer still holds resident once the step is');
console.log('done (after an import: the new set, open); wasm = WebAssembly memory before → after the step (largest of the runs)');
console.log(
  `${'step'.padEnd(20)}${col('file MiB', 9)}${col('time s', 9)}${col('renderer', 16)}${col('ratio', 7)}${col('held', 6)}${col('1st run', 16)}` +
    `${col('browser', 16)}${col('wasm', 13)}`,
);
console.log(
  `the seeded set open in a reloaded page: renderer resident ${mib(openSetResident)} MiB, JS heap after a collection ${mib(openSetHeap)} MiB ` +
    `(an import starts from a fresh page: its peak less its rise)`,
);
for (const r of rows) {
  console.log(
    `${r.step.padEnd(20)}${col(mib(r.size), 9)}${col((r.ms / 1000).toFixed(2), 9)}` +
      `${col(`${mib(r.renderer.peak)} (+${mib(r.renderer.rise)})`, 16)}` +
      `${col((r.renderer.rise / r.size).toFixed(2), 7)}${col(mib(r.renderer.held), 6)}` +
      `${col(`${mib(r.firstRenderer.peak)} (+${mib(r.firstRenderer.rise)})`, 16)}` +
      `${col(`${mib(r.browser.peak)} (+${mib(r.browser.rise)})`, 16)}` +
      `${col(`${mib(r.wasm.before)} → ${mib(r.wasm.after)}`, 13)}`,
  );
}
