// The offline shell: the service worker's cache "pins-v2", an offline start after one visit, an
// update that leaves one build in the cache, and the web manifest with its icons.
//
// Each test serves the built app from its own loopback port (a fresh origin, so a fresh worker
// and fresh caches) through a small forwarding server in front of the harness's static server.
// Closing that server takes the network away for real, which the worker cannot tell from an
// outage; it also counts requests and can answer chosen paths with chosen responses.
import { createServer, request as forward } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, afterEach, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { appUrl, startInstances, stopAll, stopInstance, waitForStarted, type Instance } from './harness';

afterAll(stopAll);

const CACHE = 'pins-v2';

interface Canned {
  status: number;
  type: string;
  body: string;
}

interface Origin {
  url: string; // with a trailing slash
  canned: Map<string, Canned>; // path -> response, instead of the built app's file
  hits: (path: string) => number; // requests that reached the network
  close: () => Promise<void>;
}

async function openOrigin(): Promise<Origin> {
  const upstream = await appUrl();
  const canned = new Map<string, Canned>();
  const hits = new Map<string, number>();
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://127.0.0.1').pathname;
    hits.set(path, (hits.get(path) ?? 0) + 1);
    if (TILE_PATH.test(path)) {
      hits.set('tiles', (hits.get('tiles') ?? 0) + 1);
      res.writeHead(200, { 'Content-Type': 'image/png', 'Cache-Control': 'no-cache', 'Content-Length': TILE.length });
      res.end(TILE);
      return;
    }
    const answer = canned.get(path);
    if (answer) {
      // no-store: a repeated answer must come from the worker's cache, never the HTTP cache.
      res.writeHead(answer.status, { 'Content-Type': answer.type, 'Cache-Control': 'no-store' });
      res.end(answer.body);
      return;
    }
    const upstreamReq = forward(new URL(req.url ?? '/', upstream), { method: req.method }, (up) => {
      res.writeHead(up.statusCode ?? 502, up.headers);
      up.pipe(res);
    });
    upstreamReq.on('error', () => {
      res.writeHead(502);
      res.end();
    });
    upstreamReq.end();
  });
  await new Promise<void>((done, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', done);
  });
  const { port } = server.address() as AddressInfo;
  let closed: Promise<void> | undefined;
  return {
    url: `http://127.0.0.1:${port}/`,
    canned,
    hits: (path) => hits.get(path) ?? 0,
    close: () =>
      (closed ??= new Promise<void>((done) => {
        server.closeAllConnections();
        server.close(() => done());
      })),
  };
}

let app: Instance | undefined;
let origin: Origin | undefined;
afterEach(async () => {
  await origin?.close();
  if (app) await stopInstance(app);
  app = origin = undefined;
});

// A fresh browser context and a fresh origin; the page is left on the harness's own start page.
async function fresh(): Promise<{ page: Page; origin: Origin }> {
  [app] = await startInstances(1, { waitForStart: false, serviceWorker: true });
  origin = await openOrigin();
  return { page: app!.page, origin };
}

async function loadApp(page: Page, url: string): Promise<void> {
  await page.goto(url, { waitUntil: 'domcontentloaded' });
  await waitForStarted(page);
}

// Resolves once the registered worker is active and controls the page (it claims open pages).
const waitForControl = (page: Page): Promise<void> =>
  page.evaluate(async () => {
    await navigator.serviceWorker.ready;
    if (navigator.serviceWorker.controller) return;
    await new Promise((done) => navigator.serviceWorker.addEventListener('controllerchange', done, { once: true }));
  });

const cacheNames = (page: Page): Promise<string[]> => page.evaluate(() => caches.keys());

const cachedUrls = (page: Page): Promise<string[]> =>
  page.evaluate(async (name) => (await (await caches.open(name)).keys()).map((r) => r.url).sort(), CACHE);

// Status and text of the cached response for a URL, or null.
const cachedEntry = (page: Page, url: string): Promise<[number, string] | null> =>
  page.evaluate(
    async ([name, key]) => {
      const hit = await (await caches.open(name)).match(key);
      return hit ? ([hit.status, await hit.text()] as [number, string]) : null;
    },
    [CACHE, url] as const,
  );

// The worker as the origin serves it (fetched from here, past the worker), and its build's files.
const workerSource = async (origin: Origin): Promise<string> => (await fetch(`${origin.url}sw.js`)).text();
const buildFiles = (source: string): string[] => JSON.parse(/const BUILD_FILES = (\[.*\]);/.exec(source)![1]!) as string[];

// Status and text of a fetch from the page, or the failure's name.
const pageFetch = (page: Page, path: string): Promise<[number, string] | string> =>
  page.evaluate(async (p) => {
    try {
      const r = await fetch(p);
      return [r.status, await r.text()] as [number, string];
    } catch (error) {
      return (error as Error).name;
    }
  }, path);

describe('service worker', () => {
  test('one visit is enough: installing stores the whole build in "pins-v2", and the app starts offline', async () => {
    const { page, origin } = await fresh();
    await loadApp(page, origin.url);
    await waitForControl(page);
    expect(
      await page.evaluate(async () => {
        const reg = await navigator.serviceWorker.getRegistration();
        return [reg?.scope, reg?.active?.scriptURL];
      }),
    ).toEqual([origin.url, `${origin.url}sw.js`]);

    // The build's files, the page as '/', all stored before the app was ever loaded under the worker.
    const files = buildFiles(await workerSource(origin));
    expect(files).toContain('/');
    expect(files.some((f) => f.endsWith('.wasm'))).toBe(true);
    expect(files.some((f) => f.startsWith('/assets/') && f.endsWith('.js'))).toBe(true);
    expect(await cachedUrls(page)).toEqual(expect.arrayContaining(files.map((f) => new URL(f, origin.url).href)));
    expect(await cacheNames(page)).toEqual([CACHE]);

    await origin.close();
    expect(await pageFetch(page, '/not-cached.js')).toBe('TypeError'); // the network is really gone

    const response = await page.reload({ waitUntil: 'domcontentloaded' });
    expect([response?.status(), response?.fromServiceWorker()]).toEqual([200, true]);
    await waitForStarted(page);
    await expect.poll(() => page.locator('#tabs-row .current-set-name').textContent()).toBe('Default');

    // No fallback page: a navigation to a page never cached fails like any network error.
    await expect(page.goto(`${origin.url}never-visited`)).rejects.toThrow(/net::ERR_/);
  });

  test("an update: the new build's worker stores its files, and the old build's files leave the cache", async () => {
    const { page, origin } = await fresh();
    await loadApp(page, origin.url);
    await waitForControl(page);
    const source = await workerSource(origin);
    const files = buildFiles(source);
    // The next build: one file gone, one new, and another digest.
    const dropped = '/icon-512.png';
    expect(files).toContain(dropped);
    const next = [...files.filter((f) => f !== dropped), '/assets/next-build.js'];
    origin.canned.set('/assets/next-build.js', { status: 200, type: 'text/javascript', body: '"next"' });
    origin.canned.set('/sw.js', {
      status: 200,
      type: 'text/javascript',
      body: source.replace(/const BUILD_FILES = \[.*\];/, `const BUILD_FILES = ${JSON.stringify(next)};`).replace(/const BUILD = '[0-9a-f]+';/, "const BUILD = '0123456789abcdef';"),
    });
    await page.evaluate(async () => {
      await (await navigator.serviceWorker.getRegistration())!.update();
    });
    await expect.poll(() => cachedUrls(page), { timeout: 20_000 }).not.toContain(`${origin.url}icon-512.png`);
    expect(await cachedUrls(page)).toEqual(next.map((f) => new URL(f, origin.url).href).sort());
    expect(await cacheNames(page)).toEqual([CACHE]);
  });

  test('online: navigations come from the network whatever their status, other requests from the cache, and only ok ones are kept', async () => {
    const { page, origin } = await fresh();
    await loadApp(page, origin.url);
    await waitForControl(page);

    // Not ok: answered, not kept, so asked of the network each time.
    expect(await pageFetch(page, '/no-such-file.js')).toEqual([404, 'not found']);
    origin.canned.set('/assets/probe.js', { status: 200, type: 'text/javascript', body: '"first"' });
    expect(await pageFetch(page, '/assets/probe.js')).toEqual([200, '"first"']);
    await expect.poll(() => cachedEntry(page, `${origin.url}assets/probe.js`)).toEqual([200, '"first"']);
    expect(await cachedUrls(page)).not.toContain(`${origin.url}no-such-file.js`);
    expect(await pageFetch(page, '/no-such-file.js')).toEqual([404, 'not found']);
    expect(origin.hits('/no-such-file.js')).toBe(2);

    // A cached file wins over a newer copy on the network, which is not even asked.
    origin.canned.set('/assets/probe.js', { status: 200, type: 'text/javascript', body: '"second"' });
    expect(await pageFetch(page, '/assets/probe.js')).toEqual([200, '"first"']);
    expect(origin.hits('/assets/probe.js')).toBe(1);

    // Navigations: the network's version, an error status included, refreshes the cached copy.
    const pageUrl = `${origin.url}probe-page`;
    const html = (text: string) => `<!doctype html><title>probe</title><p>${text}</p>`;
    const cases: Array<[number, string]> = [
      [200, 'first'],
      [500, 'second'],
    ];
    for (const [status, text] of cases) {
      origin.canned.set('/probe-page', { status, type: 'text/html; charset=utf-8', body: html(text) });
      const response = await page.goto(pageUrl);
      expect([response?.status(), response?.fromServiceWorker()]).toEqual([status, true]);
      expect(await page.locator('p').textContent()).toBe(text);
      await expect.poll(() => cachedEntry(page, pageUrl)).toEqual([status, html(text)]);
    }

    // Offline, the last copy the network gave comes back, error status and all.
    await origin.close();
    const offline = await page.reload();
    expect(offline?.status()).toBe(500);
    expect(await page.locator('p').textContent()).toBe('second');
  });

  test('activation leaves "pins-v2" as the only cache of the origin', async () => {
    const { page, origin } = await fresh();
    // A page of the origin that does not register the worker, to leave caches from before.
    await page.goto(`${origin.url}manifest.json`);
    await page.evaluate(async () => {
      await caches.open('pins-v1');
      await caches.open('someone-else');
    });
    expect((await cacheNames(page)).sort()).toEqual(['pins-v1', 'someone-else']);

    await loadApp(page, origin.url);
    await waitForControl(page);
    await expect.poll(() => cacheNames(page)).toEqual([CACHE]);
  });
});

// Tiles as a tile server would answer them: a PNG padded to 100 KB, to be checked again before each
// use (so the browser's own HTTP cache cannot answer once the network is gone; the worker can).
const TILE_SIZE = 100 * 1024;
const PNG_1X1 = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
const TILE = Buffer.concat([PNG_1X1, Buffer.alloc(TILE_SIZE - PNG_1X1.length)]);
const TILE_PATH = /^\/tiles\/\d+\/\d+\/\d+\.png$/;

// What the tile cache holds: its URLs and their bytes.
const tileCache = (page: Page): Promise<{ urls: string[]; bytes: number }> =>
  page.evaluate(async () => {
    if (!(await caches.has('tiles-v1'))) return { urls: [], bytes: 0 };
    const cache = await caches.open('tiles-v1');
    const requests = await cache.keys();
    let bytes = 0;
    for (const request of requests) bytes += (await (await cache.match(request))!.blob()).size;
    return { urls: requests.map((r) => r.url), bytes };
  });

describe('tile cache', () => {
  // The tile source is the app's own origin here: in a test namespace with loopback alone, the
  // browser counts itself offline and its workers reach no other origin.
  test('tiles shown online are kept within the cache size, and show offline after a reload', async () => {
    const { page, origin } = await fresh();
    await loadApp(page, origin.url);
    await page.evaluate((template) => {
      localStorage.setItem('pins-tile-url', template);
      localStorage.setItem('pins-tile-cache-mib', '1');
    }, `${origin.url}tiles/{z}/{x}/{y}.png`);
    await waitForControl(page);
    // This load registers the worker that knows the source (the one in charge meanwhile passes the
    // tiles through unkept); under it, the next load's tiles are kept as far as they fit.
    await page.reload({ waitUntil: 'domcontentloaded' });
    await waitForStarted(page);
    await page.waitForFunction(() => navigator.serviceWorker.controller?.scriptURL.includes('tiles='));
    // The new worker reused the build's hashed files it found cached: the app's script reached the
    // network twice (the first page, the first install), never for the worker of new settings.
    const script = new URL(await page.locator('script[type=module]').getAttribute('src') ?? '', origin.url).pathname;
    expect(origin.hits(script)).toBe(2);
    await page.reload({ waitUntil: 'domcontentloaded' });
    await waitForStarted(page);
    // A view's tiles weigh more than the cache may hold: it keeps what fits, the most recent.
    await expect.poll(() => page.locator('.leaflet-tile-pane img.leaflet-tile-loaded').count()).toBeGreaterThan(12);
    await expect.poll(async () => (await tileCache(page)).urls.length).toBeGreaterThan(0);
    await page.waitForTimeout(1000);
    const kept = await tileCache(page);
    expect(kept.bytes).toBeLessThanOrEqual(1024 * 1024);
    expect(kept.urls.length).toBe(Math.floor((1024 * 1024) / TILE_SIZE));
    expect(kept.urls.every((url) => TILE_PATH.test(new URL(url).pathname))).toBe(true);
    expect(await cacheNames(page)).toEqual(expect.arrayContaining([CACHE, 'tiles-v1']));
    // Tiles are kept apart from the app's files.
    expect((await cachedUrls(page)).some((url) => TILE_PATH.test(new URL(url).pathname))).toBe(false);

    // The network gone: after a reload the kept tiles come from the cache, and only those.
    await origin.close();
    await page.reload({ waitUntil: 'domcontentloaded' });
    await waitForStarted(page);
    await expect.poll(() => page.locator('.leaflet-tile-pane img.leaflet-tile-loaded').count()).toBe(kept.urls.length);
    const shown = await page.locator('.leaflet-tile-pane img.leaflet-tile-loaded').evaluateAll((imgs) => imgs.map((i) => (i as HTMLImageElement).src).sort());
    expect(shown).toEqual([...kept.urls].sort());
  });
});

describe('web manifest and icons', () => {
  test('the manifest has its members in order, parses cleanly, and names two single-colour icons of their sizes', async () => {
    const { page, origin } = await fresh();
    await loadApp(page, origin.url);

    const text = await page.evaluate(async () => (await fetch('/manifest.json')).text());
    const manifest = JSON.parse(text) as Record<string, unknown>;
    expect(Object.keys(manifest)).toEqual([
      'name',
      'short_name',
      'start_url',
      'display',
      'background_color',
      'theme_color',
      'description',
      'icons',
    ]);
    expect(manifest).toEqual({
      name: 'Roamlet',
      short_name: 'Roamlet',
      start_url: '.',
      display: 'standalone',
      background_color: '#f3f4f6',
      theme_color: '#2563eb',
      description: 'E2EE collaborative map — pins and drawings synced peer-to-peer',
      icons: [
        { src: 'icon-192.png', sizes: '192x192', type: 'image/png' },
        { src: 'icon-512.png', sizes: '512x512', type: 'image/png' },
      ],
    });
    expect(await page.evaluate(() => document.querySelector('meta[name="theme-color"]')?.getAttribute('content'))).toBe(
      manifest.theme_color,
    );

    // The browser's own reading of the page's manifest link.
    const cdp = await app!.context.newCDPSession(page);
    const read = (await cdp.send('Page.getAppManifest')) as { url: string; errors: unknown[] };
    expect([read.url, read.errors]).toEqual([`${origin.url}manifest.json`, []]);

    // Each icon, fetched as the manifest names it, decoded, and every pixel read back.
    const icons = manifest.icons as Array<{ src: string }>;
    const decoded = await page.evaluate(
      async (srcs) =>
        Promise.all(
          srcs.map(async (src) => {
            const response = await fetch(new URL(src, new URL('/manifest.json', location.href)));
            const bitmap = await createImageBitmap(await response.blob(), {
              colorSpaceConversion: 'none',
              premultiplyAlpha: 'none',
            });
            const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
            const context = canvas.getContext('2d')!;
            context.drawImage(bitmap, 0, 0);
            const pixels = context.getImageData(0, 0, bitmap.width, bitmap.height).data;
            const colours = new Set<string>();
            for (let i = 0; i < pixels.length; i += 4) colours.add(pixels.slice(i, i + 4).join(','));
            return { type: response.headers.get('Content-Type'), size: `${bitmap.width}x${bitmap.height}`, colours: [...colours] };
          }),
        ),
      icons.map((icon) => icon.src),
    );
    const blue = '37,99,235,255'; // #2563eb, opaque
    expect(decoded).toEqual([
      { type: 'image/png', size: '192x192', colours: [blue] },
      { type: 'image/png', size: '512x512', colours: [blue] },
    ]);
  });
});
