// What the browser benchmarks share: a loopback-only check, a static server for web/dist and
// Debian's Chromium with the flags this machine needs.
import { readFile, stat } from 'node:fs/promises';
import { createServer } from 'node:http';
import { networkInterfaces } from 'node:os';
import { extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { scaled } from '../../tools/bench_timing.mjs';

// BENCH_DIST_DIR serves another build (one that a rebuild of web/dist cannot change under a run).
export const distDir = process.env.BENCH_DIST_DIR
  ? resolve(process.env.BENCH_DIST_DIR)
  : resolve(fileURLToPath(new URL('../dist/', import.meta.url)));

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
};

const isFile = (path) => stat(path).then((s) => s.isFile(), () => false);

// Benchmarks never reach outside: they run in a namespace where only loopback is up.
export function requireLoopbackOnly(script) {
  const others = Object.keys(networkInterfaces()).filter((name) => name !== 'lo');
  if (others.length === 0) return;
  console.error(`${script}: needs a loopback-only network, but these interfaces are up: ${others.join(', ')}`);
  console.error(`run it as: unshare -n sh -c 'ip link set lo up && exec node bench/${script}'`);
  process.exit(2);
}

async function resolveAsset(urlPath) {
  const file = resolve(distDir, `.${decodeURIComponent(urlPath)}`);
  if (file !== distDir && !file.startsWith(distDir + sep)) return undefined;
  if (await isFile(file)) return file;
  return extname(urlPath) === '' ? join(distDir, 'index.html') : undefined;
}

// Serves web/dist on 127.0.0.1 (paths without an extension fall back to the page); `routes` maps
// extra paths to HTML bodies. Resolves to the origin, e.g. http://127.0.0.1:40123.
export async function serveDist(script, routes = {}) {
  if (!(await isFile(join(distDir, 'index.html')))) {
    console.error(`${script}: ${distDir}/index.html is missing: build the app first (cd web && npx vite build)`);
    process.exit(2);
  }
  const server = createServer(async (req, res) => {
    try {
      const path = new URL(req.url ?? '/', 'http://127.0.0.1').pathname;
      if (path in routes) {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(routes[path]);
        return;
      }
      const file = await resolveAsset(path);
      if (!file) {
        res.writeHead(404);
        res.end();
        return;
      }
      const body = await readFile(file);
      res.writeHead(200, {
        'Content-Type': contentTypes[extname(file)] ?? 'application/octet-stream',
        'Content-Length': body.length,
        'Cache-Control': file.startsWith(join(distDir, 'assets') + sep) ? 'public, max-age=31536000, immutable' : 'no-cache',
      });
      res.end(body);
    } catch (error) {
      res.writeHead(500);
      res.end(String(error));
    }
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return { origin: `http://127.0.0.1:${server.address().port}`, server };
}

export const chromiumPath = '/usr/bin/chromium';
export const chromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export const launchChromium = () => chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumArgs });

// Every wait ends: a step that does not finish in time fails instead of hanging the run.
export function timed(promise, ms, what) {
  let timer;
  const limit = new Promise((_, fail) => (timer = setTimeout(() => fail(new Error(`${what}: no result after ${ms / 1000} s`)), ms)));
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// A top-bar button; the bar opens from the menu toggle first when it is hidden.
export async function clickBar(page, id) {
  if (!(await page.locator('#top-bar').isVisible())) await page.click('#menu-toggle');
  await page.click(`#${id}`);
}

// The app has drawn its chrome: start-up is over.
export async function waitStarted(page, timeout) {
  await page.locator('#tabs-row .current-set-bar').waitFor({ state: 'attached', timeout });
}

// ---- run in the page with page.evaluate(fn, arg): they travel as source text ----

// As an init script: window.__pinsShown() counts the pins the map accounts for, a marker for each
// pin in view or the count of a cluster that gathers them.
export function definePinsShown() {
  window.__pinsShown = () => {
    const pane = document.querySelector('.leaflet-marker-pane');
    if (!pane) return 0;
    let n = pane.getElementsByClassName('pin-marker').length;
    for (const el of pane.getElementsByClassName('pin-cluster')) n += Number(el.dataset.count);
    return n;
  };
}

// Puts records into one store of the app's database (after emptying it when `clear`).
export function putInStore({ name, records, clear = false }) {
  return new Promise((done, fail) => {
    const open = indexedDB.open('team-pins');
    open.onerror = () => fail(open.error);
    open.onsuccess = () => {
      const tx = open.result.transaction(name, 'readwrite');
      const store = tx.objectStore(name);
      if (clear) store.clear();
      for (const record of records) store.put(record);
      tx.oncomplete = () => {
        open.result.close();
        done();
      };
      tx.onerror = () => fail(tx.error);
    };
  });
}

// Whether the app has stored a sealed copy of the set's records of `kind` that is current (the
// copy it opens the set from next time).
export function copyIsCurrent({ kind, setId }) {
  return new Promise((done, fail) => {
    const open = indexedDB.open('team-pins');
    open.onerror = () => fail(open.error);
    open.onsuccess = () => {
      const db = open.result;
      if (!db.objectStoreNames.contains('open_snapshots')) return db.close(), done(false);
      const store = db.transaction('open_snapshots', 'readonly').objectStore('open_snapshots');
      const stamp = store.get(['stamp', kind, setId]);
      const meta = store.get(['meta', kind, setId]);
      meta.onsuccess = () => {
        db.close();
        done(meta.result !== undefined && meta.result.stamp === (stamp.result ?? 0));
      };
      meta.onerror = () => fail(meta.error);
    };
  });
}

// Waits, on the app's page, until its sealed copy of the set is current.
export async function waitForCopy(page, kind, setId, timeout) {
  const deadline = Date.now() + timeout;
  while (!(await page.evaluate(copyIsCurrent, { kind, setId }))) {
    if (Date.now() > deadline) throw new Error(`no current sealed copy of the ${kind} within ${timeout / 1000} s`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// Every stored set record.
export function readSets() {
  return new Promise((done, fail) => {
    const open = indexedDB.open('team-pins');
    open.onerror = () => fail(open.error);
    open.onsuccess = () => {
      const request = open.result.transaction('teams', 'readonly').objectStore('teams').getAll();
      request.onsuccess = () => {
        open.result.close();
        done(request.result);
      };
      request.onerror = () => fail(request.error);
    };
  });
}

// The open set's id and its DEK, unwrapped in Node from the keys the page stored.
export async function openSetKey(page, core) {
  const setId = await page.evaluate(() => localStorage.getItem('activeSet'));
  const set = (await page.evaluate(readSets)).find((s) => s.team_id === setId);
  if (!set) throw new Error(`no keys stored for the open set ${setId}`);
  return { setId, dek: core.unwrap_dek(set.wrapped_dek, set.secret_key) };
}

// A measurement that fails is reported and the others still run; `failures` decides the exit code.
export function failureLog() {
  const failures = [];
  const attempt = async (label, run) => {
    try {
      return await run();
    } catch (error) {
      failures.push(`${label}: ${error.message.split('\n')[0]}`);
      console.error(`${label}: FAILED (${error.message.split('\n')[0]})`);
      return undefined;
    }
  };
  return { failures, attempt };
}

// Deadlines stretched on a loaded machine (BENCH_SLOW, else the load average): scaled(ms) for a
// deadline, pollUntil for a condition polled until one.
export { pollUntil, scaled, slow } from '../../tools/bench_timing.mjs';

// The renderer process of `page` and the browser's other processes ({ pid, type }): the renderer is
// the one whose CPU time grows while the page spins. The page spins in slices until one renderer
// has used 0.2 s of CPU since the start and twice what any other has, however long a loaded
// machine takes to give it that (a fixed spin was too short there).
export async function pageRendererOf(browser, page) {
  const cdp = await browser.newBrowserCDPSession();
  try {
    const processes = async () => (await cdp.send('SystemInfo.getProcessInfo')).processInfo;
    const cpuOf = async () => new Map((await processes()).filter((p) => p.type === 'renderer').map((p) => [p.id, p.cpuTime]));
    const before = await cpuOf();
    const timeout = scaled(30_000);
    const deadline = Date.now() + timeout;
    for (;;) {
      await page.evaluate(() => {
        const end = performance.now() + 200;
        while (performance.now() < end);
      });
      const grown = [...(await cpuOf())].filter(([pid]) => before.has(pid)).map(([pid, cpu]) => ({ pid, grew: cpu - before.get(pid) }));
      grown.sort((a, b) => b.grew - a.grew);
      const [best, next] = grown;
      if (best && best.grew >= 0.2 && best.grew >= 2 * (next?.grew ?? 0)) {
        const others = (await processes()).filter((p) => p.id !== best.pid).map((p) => ({ pid: p.id, type: p.type }));
        return { pid: best.pid, others };
      }
      if (Date.now() > deadline) {
        const seen = grown.map((r) => `${r.pid} +${r.grew.toFixed(2)} s`).join(', ') || 'no renderer';
        throw new Error(`the page renderer process was not found within ${timeout / 1000} s (CPU grown: ${seen})`);
      }
    }
  } finally {
    await cdp.detach().catch(() => undefined);
  }
}
