// End-to-end harness: serves web/dist on loopback and drives isolated app instances in Debian's
// Chromium. Each test file gets its own server and browser (Vitest isolates files), started on
// first use and ended by stopAll().
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { networkInterfaces, tmpdir } from 'node:os';
import { extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, afterEach, expect } from 'vitest';
import { chromium, type Browser, type BrowserContext, type Dialog, type Page } from 'playwright-core';
import type { E2eCore } from '../../../build/wasm/e2e_core.mjs';
import type { SetRecord } from '../../store/records';

// E2E_DIST_DIR serves another build (a copy that a rebuild cannot change under a running suite).
const distDir = process.env.E2E_DIST_DIR
  ? resolve(process.env.E2E_DIST_DIR) + sep
  : fileURLToPath(new URL('../../dist/', import.meta.url));
export const screenshotDir = fileURLToPath(new URL('../../../build/screenshots/', import.meta.url));

export const chromiumPath = '/usr/bin/chromium';
export const chromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Raw 127.0.0.1 host candidates between pages (with the camera permission below).
  '--allow-loopback-in-peer-connection',
];
// The desktop window's size, so screenshots show what a user sees.
const viewport = { width: 1024, height: 768 };

// ---------------------------------------------------------------------------------------------
// Loopback only

// Tests must never reach beyond this machine: they run in a network namespace with only `lo` up.
export function assertLoopbackOnly(): void {
  const others = Object.keys(networkInterfaces()).filter((name) => name !== 'lo');
  if (others.length > 0) {
    throw new Error(
      `end-to-end tests need a loopback-only network, but these interfaces are up: ${others.join(', ')}. ` +
        "Run them as: unshare -n sh -c 'ip link set lo up && exec npx vitest run -c vitest.e2e.config.ts'",
    );
  }
}

const isLoopbackUrl = (url: string): boolean => {
  try {
    const host = new URL(url).hostname;
    return host === '127.0.0.1' || host === 'localhost' || host === '[::1]';
  } catch {
    return true; // data:, blob: and the like
  }
};

// ---------------------------------------------------------------------------------------------
// Static server for web/dist

const contentTypes: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm',
  '.json': 'application/json; charset=utf-8',
  '.webmanifest': 'application/manifest+json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.ico': 'image/x-icon',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
  '.map': 'application/json; charset=utf-8',
};

async function isFile(path: string): Promise<boolean> {
  try {
    return (await stat(path)).isFile();
  } catch {
    return false;
  }
}

// Paths without an extension are the app's own routes and get the page; a missing asset is a 404.
async function resolveAsset(urlPath: string): Promise<string | undefined> {
  let decoded: string;
  try {
    decoded = decodeURIComponent(urlPath);
  } catch {
    return undefined;
  }
  const root = resolve(distDir);
  const file = resolve(root, `.${decoded}`);
  if (file !== root && !file.startsWith(root + sep)) return undefined;
  if (await isFile(file)) return file;
  if (extname(decoded) === '') return join(distDir, 'index.html');
  return undefined;
}

export interface StaticServer {
  url: string; // origin with a trailing slash
  close: () => Promise<void>;
}

export async function serveDist(): Promise<StaticServer> {
  if (!(await isFile(join(distDir, 'index.html')))) {
    throw new Error(`${distDir}index.html is missing: build the app first (cd web && npx vite build)`);
  }
  const server: Server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://127.0.0.1').pathname;
    resolveAsset(path)
      .then(async (file) => {
        if (!file) {
          res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
          res.end('not found');
          return;
        }
        const body = await readFile(file);
        const hashed = file.startsWith(join(distDir, 'assets') + sep);
        res.writeHead(200, {
          'Content-Type': contentTypes[extname(file).toLowerCase()] ?? 'application/octet-stream',
          'Content-Length': body.length,
          // Vite hashes what it puts in assets/; everything else may change between builds.
          'Cache-Control': hashed ? 'public, max-age=31536000, immutable' : 'no-cache',
        });
        res.end(req.method === 'HEAD' ? undefined : body);
      })
      .catch((error: unknown) => {
        res.writeHead(500);
        res.end(String(error));
      });
  });
  await new Promise<void>((done, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', done);
  });
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () =>
      new Promise<void>((done) => {
        server.closeAllConnections();
        server.close(() => done());
      }),
  };
}

// ---------------------------------------------------------------------------------------------
// Instances

// A scripted answer to the page's next native dialog: text for a prompt, true for OK, false for
// Cancel. Dialogs with no answer waiting are dismissed (and logged).
export type DialogAnswer = string | boolean;

export interface SeenDialog {
  type: string; // alert, confirm, prompt, beforeunload
  message: string;
}

export interface Instance {
  readonly label: string;
  context: BrowserContext; // replaced by restart()
  page: Page; // replaced by restart()
  readonly profileDir: string;
  readonly persistent: boolean;
  readonly errors: string[]; // console errors and uncaught exceptions, over restarts
  readonly dialogs: SeenDialog[];
  readonly answers: DialogAnswer[];
  readonly options: InstanceOptions;
  browser?: Browser; // own browser of a non-persistent instance started with extra args
}

export interface InstanceOptions {
  // A profile directory that survives restart(), in its own browser process.
  persistent?: boolean;
  // Extra Chromium flags (fake camera, ...); such an instance gets its own browser process.
  args?: string[];
  // Appended to the app URL at the first load, e.g. "#join=...".
  hash?: string;
  // Wait until the app has drawn its chrome (default true).
  waitForStart?: boolean;
  // Let the app register its service worker. Off unless a test is about it: installing stores the
  // whole build, work that every page of every other test would do for nothing.
  serviceWorker?: boolean;
}

let server: StaticServer | undefined;
let sharedBrowser: Promise<Browser> | undefined;
const running = new Set<Instance>();
let counter = 0;

export async function appUrl(): Promise<string> {
  if (!server) {
    assertLoopbackOnly();
    server = await serveDist();
  }
  return server.url;
}

const launchOptions = (extra: string[] = []) => ({
  executablePath: chromiumPath,
  headless: true,
  args: [...chromiumArgs, ...extra],
});

function browserForShared(): Promise<Browser> {
  sharedBrowser ??= chromium.launch(launchOptions());
  return sharedBrowser;
}

async function openContext(inst: Instance): Promise<BrowserContext> {
  const contextOptions = { viewport, permissions: ['camera'], serviceWorkers: inst.options.serviceWorker ? ('allow' as const) : ('block' as const) };
  if (inst.persistent) {
    return chromium.launchPersistentContext(inst.profileDir, { ...launchOptions(inst.options.args), ...contextOptions });
  }
  if (inst.options.args?.length) {
    inst.browser = await chromium.launch(launchOptions(inst.options.args));
    return inst.browser.newContext(contextOptions);
  }
  return (await browserForShared()).newContext(contextOptions);
}

function onDialog(inst: Instance, dialog: Dialog): void {
  inst.dialogs.push({ type: dialog.type(), message: dialog.message() });
  const answer = inst.answers.shift();
  const settled =
    answer === undefined || answer === false
      ? dialog.dismiss()
      : dialog.accept(typeof answer === 'string' ? answer : undefined);
  settled.catch(() => undefined); // the page may be gone already
}

function watchPage(inst: Instance, page: Page): void {
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const where = msg.location().url;
    // Map tiles cannot load in the sandbox: their failures are expected noise.
    if (msg.text().startsWith('Failed to load resource') && where && !isLoopbackUrl(where)) return;
    inst.errors.push(where ? `${msg.text()} (${where})` : msg.text());
  });
  page.on('pageerror', (error) => inst.errors.push(`uncaught: ${error.message}`));
  page.on('dialog', (dialog) => onDialog(inst, dialog));
}

async function openApp(inst: Instance, hash = ''): Promise<void> {
  const pages = inst.context.pages();
  inst.page = pages[0] ?? (await inst.context.newPage());
  watchPage(inst, inst.page);
  await inst.page.goto(`${await appUrl()}${hash}`, { waitUntil: 'domcontentloaded' });
  if (!(inst.options.waitForStart ?? true)) return;
  try {
    await waitForStarted(inst.page);
  } catch (error) {
    // What the page logged usually tells why (a missing asset, an exception).
    const logged = inst.errors.length > 0 ? `; page errors: ${inst.errors.join(' | ')}` : '';
    throw new Error(`${inst.label}: ${error instanceof Error ? error.message : String(error)}${logged}`);
  }
}

async function startInstance(options: InstanceOptions): Promise<Instance> {
  counter += 1;
  const persistent = options.persistent ?? false;
  const inst: Instance = {
    label: `instance-${counter}`,
    context: undefined as unknown as BrowserContext,
    page: undefined as unknown as Page,
    profileDir: persistent ? await mkdtemp(join(tmpdir(), 'roamlet-e2e-')) : '',
    persistent,
    errors: [],
    dialogs: [],
    answers: [],
    options,
  };
  running.add(inst);
  inst.context = await openContext(inst);
  await openApp(inst, options.hash);
  return inst;
}

// n isolated app instances, each with its own storage, its page open at the app URL.
export async function startInstances(n: number, options: InstanceOptions = {}): Promise<Instance[]> {
  await appUrl();
  return Promise.all(Array.from({ length: n }, () => startInstance(options)));
}

// Closes a persistent instance's browser and opens the app again on the same profile.
export async function restart(inst: Instance): Promise<void> {
  if (!inst.persistent) throw new Error(`${inst.label} has no profile that survives a restart`);
  await inst.context.close();
  inst.context = await openContext(inst);
  await openApp(inst);
}

export async function stopInstance(inst: Instance): Promise<void> {
  running.delete(inst);
  await inst.context.close().catch(() => undefined);
  await inst.browser?.close().catch(() => undefined);
  if (inst.profileDir) await rm(inst.profileDir, { recursive: true, force: true });
}

// Ends every instance, the shared browser and the server of this test file.
export async function stopAll(): Promise<void> {
  await Promise.all([...running].map(stopInstance));
  if (sharedBrowser) {
    const browser = await sharedBrowser.catch(() => undefined);
    sharedBrowser = undefined;
    await browser?.close();
  }
  await server?.close();
  server = undefined;
}

// Queues answers for the page's next native dialogs, in order.
export function answerDialogs(inst: Instance, ...answers: DialogAnswer[]): void {
  inst.answers.push(...answers);
}

// ---------------------------------------------------------------------------------------------
// Waiting and looking

// The app has started once its chrome is drawn; a start-up failure is reported with its text.
export async function waitForStarted(page: Page, timeout = 30_000): Promise<void> {
  const started = page.locator('#tabs-row .current-set-bar');
  const failed = page.locator('#map-container > p');
  await started.or(failed).first().waitFor({ state: 'attached', timeout });
  if ((await failed.count()) > 0 && (await started.count()) === 0) {
    throw new Error(`the app did not start: ${await failed.first().textContent()}`);
  }
}

// Errors that are the app's: everything collected, except the missing web manifest while the build
// has none at all (it comes with the offline shell; Chromium fetches it only in persistent profiles).
export function appErrors(inst: Instance): string[] {
  if (existsSync(join(distDir, 'manifest.json'))) return [...inst.errors];
  return inst.errors.filter((e) => !/\/manifest\.json\b/.test(e));
}

export async function screenshot(page: Page, name: string): Promise<string> {
  await mkdir(screenshotDir, { recursive: true });
  const path = join(screenshotDir, `${name}.png`);
  await page.screenshot({ path });
  return path;
}

// ---------------------------------------------------------------------------------------------
// Storage, read and written from inside the page (the app's origin)

export async function readStore<T = Record<string, unknown>>(page: Page, storeName: string): Promise<T[]> {
  return page.evaluate(
    (name) =>
      new Promise<T[]>((done, fail) => {
        const open = indexedDB.open('team-pins');
        open.onerror = () => fail(open.error);
        open.onsuccess = () => {
          const db = open.result;
          if (!db.objectStoreNames.contains(name)) {
            db.close();
            done([]);
            return;
          }
          const request = db.transaction(name, 'readonly').objectStore(name).getAll();
          request.onsuccess = () => {
            db.close();
            done(request.result as T[]);
          };
          request.onerror = () => fail(request.error);
        };
      }),
    storeName,
  );
}

export async function putRecords(page: Page, storeName: string, records: unknown[]): Promise<void> {
  await page.evaluate(
    ({ name, items }) =>
      new Promise<void>((done, fail) => {
        const open = indexedDB.open('team-pins');
        open.onerror = () => fail(open.error);
        open.onsuccess = () => {
          const db = open.result;
          const tx = db.transaction(name, 'readwrite');
          for (const item of items) tx.objectStore(name).put(item);
          tx.oncomplete = () => {
            db.close();
            done();
          };
          tx.onerror = () => fail(tx.error);
        };
      }),
    { name: storeName, items: records },
  );
}

export const readLocal = (page: Page, key: string): Promise<string | null> =>
  page.evaluate((k) => localStorage.getItem(k), key);

export const writeLocal = (page: Page, key: string, value: string): Promise<void> =>
  page.evaluate(([k, v]) => localStorage.setItem(k, v), [key, value] as const);

// A CSS colour as the page's computed style writes it, so expected colours can be given as hex.
export const cssColor = (page: Page, color: string): Promise<string> =>
  page.evaluate((c) => {
    const probe = document.createElement('span');
    probe.style.color = c;
    document.body.appendChild(probe);
    const computed = getComputedStyle(probe).color;
    probe.remove();
    return computed;
  }, color);

export const uuidV4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

// ---------------------------------------------------------------------------------------------
// Files in and out

export interface SavedDownload {
  name: string; // the suggested file name
  text: string;
}

// Runs `trigger` and returns the download it starts, read as UTF-8 text.
export async function captureDownload(page: Page, trigger: () => Promise<unknown>): Promise<SavedDownload> {
  const [download] = await Promise.all([page.waitForEvent('download'), trigger()]);
  const path = await download.path();
  return { name: download.suggestedFilename(), text: await readFile(path, 'utf8') };
}

export interface ChosenFile {
  name: string;
  mimeType: string;
  buffer: Buffer;
}

// Runs `trigger` and answers the file chooser it opens with `file`; returns whether the chooser
// accepted several files and what it asked for.
export async function chooseFile(
  page: Page,
  trigger: () => Promise<unknown>,
  file: ChosenFile,
): Promise<{ multiple: boolean; accept: string | null }> {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), trigger()]);
  const accept = await chooser.element().getAttribute('accept');
  await chooser.setFiles(file);
  return { multiple: chooser.isMultiple(), accept };
}

// ---------------------------------------------------------------------------------------------
// Sealing in the test process, with the same crypto core as the page

let nodeCoreLoading: Promise<E2eCore> | undefined;

// The crypto core loaded in Node, for sealing fixtures and opening what the page stored.
export function nodeCore(): Promise<E2eCore> {
  nodeCoreLoading ??= (async () => {
    // Loaded on first use only, so files that seal nothing never load it.
    const { default: load } = await import('../../../build/wasm/e2e_core.mjs');
    const wasmBinary = await readFile(fileURLToPath(new URL('../../../build/wasm/e2e_core_impl.wasm', import.meta.url)));
    return load({ wasmBinary });
  })();
  return nodeCoreLoading;
}

// The open set's record and its DEK (opened in the test process).
export async function openSetKeys(page: Page): Promise<{ set: SetRecord; dek: Uint8Array }> {
  const active = await readLocal(page, 'activeSet');
  const set = (await readStore<SetRecord>(page, 'teams')).find((s) => s.team_id === active);
  if (!set) throw new Error(`no stored keys for the open set ${active}`);
  const core = await nodeCore();
  return { set, dek: core.unwrap_dek(set.wrapped_dek, set.secret_key) };
}

// Redraws the open set's pins and drawings after records were written behind the page's back.
export const redrawOpenSet = (page: Page): Promise<void> =>
  page.evaluate(async () => {
    await window._loadPins?.();
    await window._loadDrawings?.();
  });

// For suites whose tests start their own instances: `start` opens them; after each test they are
// checked for page errors and stopped, and after the suite every instance is.
export function instancesPerTest(): { start: (n: number, options?: InstanceOptions) => Promise<Instance[]> } {
  let current: Instance[] = [];
  afterAll(stopAll);
  afterEach(async () => {
    const started = current;
    current = [];
    try {
      for (const inst of started) expect(appErrors(inst), inst.label).toEqual([]);
    } finally {
      await Promise.all(started.map(stopInstance));
    }
  });
  return {
    start: async (n, options) => {
      const started = await startInstances(n, options);
      current.push(...started);
      return started;
    },
  };
}

// The same for suites that start one instance per test.
export function oneInstancePerTest(): { start: (options?: InstanceOptions) => Promise<Instance> } {
  const instances = instancesPerTest();
  return { start: async (options) => (await instances.start(1, options))[0]! };
}
