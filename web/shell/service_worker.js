// Offline shell: keeps a copy of the app so that it starts without a network after one visit.
// The build writes its file list and a digest of their contents below (as /sw.js): installing
// stores every file of the build, so the first visit is enough; activating drops the files of
// older builds, so the cache holds one build whatever the number of updates.

// Bumping the version drops everything at once: activation deletes every other cache.
const CACHE = 'pins-v2';
// Written by the build: the app's files (the page as '/'), and a digest that changes with any of
// them, so that each build is a new worker.
const BUILD_FILES = /* build files */ [];
const BUILD = 'unbuilt';

// Only this version's cache answers; a failed read counts as a miss so the network still can.
const lookup = (request) =>
  caches
    .open(CACHE)
    .then((cache) => cache.match(request))
    .catch(() => undefined);

// A failed cache write must never cost the page its response.
const store = (request, response) => {
  caches
    .open(CACHE)
    .then((cache) => cache.put(request, response))
    .catch(() => {});
};

// Every file of this build, fetched past the HTTP cache; a file that cannot be had fails the
// install, and the worker in charge stays in charge. Files under /assets/ carry a hash of their
// content in their names, so one cached already is this build's file: only the others are
// fetched (an update downloads what changed; a worker for new settings, nothing but the page).
const isHashed = (path) => path.startsWith('/assets/');
const missingFiles = async (cache) => {
  const missing = [];
  for (const path of BUILD_FILES) if (!isHashed(path) || !(await cache.match(path))) missing.push(path);
  return missing;
};

self.addEventListener('install', (event) => {
  event.waitUntil(
    caches.open(CACHE).then(async (cache) => cache.addAll((await missingFiles(cache)).map((path) => new Request(path, { cache: 'reload' })))),
  );
  // Take over from an older worker at once instead of waiting for its pages to close.
  self.skipWaiting();
});

// What is not this build's: other caches (the tiles apart), and in ours the entries no file of this build names
// (an older build's files and pages, kept as they passed through).
const dropOlderBuilds = () =>
  caches.open(CACHE).then(async (cache) => {
    const keep = new Set(BUILD_FILES.map((path) => new URL(path, self.registration.scope).href));
    const stale = (await cache.keys()).filter((request) => !keep.has(request.url));
    await Promise.all(stale.map((request) => cache.delete(request)));
  });

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((names) => Promise.all(names.filter((name) => name !== CACHE && name !== TILES).map((name) => caches.delete(name))))
      .then(dropOlderBuilds)
      .then(() => self.clients.claim()),
  );
});

// Everything but pages and tiles: file names carry a content hash, so a cached copy stays right.
// Only ok responses are kept.
const appResponse = (request, keep = true) =>
  lookup(request).then(
    (cached) =>
      cached ??
      fetch(request).then((response) => {
        if (keep && response.ok) store(request, response.clone());
        return response;
      }),
  );

// An image that is neither a file of the build nor a tile of a known source (a tile source named
// only a moment ago) passes through unkept.
const buildFile = (request) => BUILD_FILES.some((path) => new URL(path, self.registration.scope).href === request.url);

// ---- map tiles ----
// Tiles the map showed online are kept for offline use, in their own cache that no update drops,
// bounded in bytes (least recently used go first). Only tiles the map asked for are kept: nothing is
// fetched in advance. A tile still fresh by its server's cache lifetime is answered from here; a
// stale one is asked for again, and kept as it was when the network cannot be had.
const TILES = 'tiles-v1';
const TILE_DB = 'tile-cache';
const DEFAULT_TILE_LIMIT = 200 * 1024 * 1024;

// Tiles are told apart by the tile source's address: OpenStreetMap's, and the one the page names.
const DEFAULT_TILE_SOURCE = 'https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png';
const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
const tilePattern = (template) =>
  new RegExp(
    `^${escapeRegExp(template)
      .replace(/\\\{s\\\}/g, '[a-z0-9-]+')
      .replace(/\\\{[zxy]\\\}/g, '\\d+')
      .replace(/\\\{r\\\}/g, '(?:@2x)?')}$`,
  );
// The page names its tile source and the cache's size in the worker's address
// (/sw.js?tiles=…&tileBytes=…), so that the worker knows them from its first request on; a change
// registers a new worker.
const workerSettings = new URL(self.location.href).searchParams;
const namedSource = workerSettings.get('tiles');
const TILE_SOURCES = [DEFAULT_TILE_SOURCE, ...(namedSource && /^https?:\/\//.test(namedSource) ? [namedSource] : [])].map(tilePattern);
const namedLimit = Number(workerSettings.get('tileBytes'));
const TILE_LIMIT = Number.isSafeInteger(namedLimit) && namedLimit > 0 ? namedLimit : DEFAULT_TILE_LIMIT;

const isTile = (request) => TILE_SOURCES.some((pattern) => pattern.test(request.url));

const idb = (request) =>
  new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });

let tileDb;
const openTileDb = () =>
  (tileDb ??= new Promise((resolve, reject) => {
    const open = indexedDB.open(TILE_DB, 1);
    open.onupgradeneeded = () => {
      const tiles = open.result.createObjectStore('tiles', { keyPath: 'url' });
      tiles.createIndex('used', 'used');
    };
    open.onsuccess = () => resolve(open.result);
    open.onerror = () => reject(open.error);
  }));

// One change to the tile records at a time, so that the running total stays right.
let tileQueue = Promise.resolve();
const queued = (work) => {
  const next = tileQueue.then(work);
  tileQueue = next.catch(() => {});
  return next;
};
let tileBytes; // the cache's size, read from the records once

async function tileTotal(db) {
  if (tileBytes === undefined) {
    const all = await idb(db.transaction('tiles').objectStore('tiles').getAll());
    tileBytes = all.reduce((sum, t) => sum + t.size, 0);
  }
  return tileBytes;
}

// When a response stops being fresh: max-age, else Expires, else at once.
function freshUntil(response, now) {
  const control = response.headers.get('Cache-Control') ?? '';
  if (/\bno-cache\b/i.test(control)) return now;
  const maxAge = /\bmax-age=(\d+)/i.exec(control);
  if (maxAge) return now + Number(maxAge[1]) * 1000;
  const expires = Date.parse(response.headers.get('Expires') ?? '');
  return Number.isFinite(expires) ? expires : now;
}

// Least recently used first, until the cache fits its limit.
async function evictTiles(db, cache) {
  const limit = TILE_LIMIT;
  let total = await tileTotal(db);
  if (total <= limit) return;
  const gone = [];
  const tx = db.transaction('tiles', 'readwrite');
  await new Promise((resolve, reject) => {
    const cursor = tx.objectStore('tiles').index('used').openCursor();
    cursor.onsuccess = () => {
      const at = cursor.result;
      if (!at || total <= limit) return resolve();
      total -= at.value.size;
      gone.push(at.value.url);
      at.delete();
      at.continue();
    };
    cursor.onerror = () => reject(cursor.error);
  });
  tileBytes = total;
  await Promise.all(gone.map((url) => cache.delete(url)));
}

const keepTile = (url, response) =>
  queued(async () => {
    const body = await response.blob();
    const db = await openTileDb();
    if (body.size > TILE_LIMIT) return;
    const cache = await caches.open(TILES);
    const headers = new Headers();
    for (const name of ['Content-Type', 'Cache-Control', 'Expires', 'Last-Modified']) {
      const value = response.headers.get(name);
      if (value !== null) headers.set(name, value);
    }
    // The record first: a tile in the cache is always counted (a record without its tile only
    // overcounts until it is evicted).
    const now = Date.now();
    const before = await tileTotal(db);
    const old = await idb(db.transaction('tiles').objectStore('tiles').get(url));
    await idb(db.transaction('tiles', 'readwrite').objectStore('tiles').put({ url, size: body.size, used: now, fresh: freshUntil(response, now) }));
    tileBytes = before - (old?.size ?? 0) + body.size;
    await cache.put(url, new Response(body, { status: 200, headers }));
    await evictTiles(db, cache);
  });

const touchTile = (record) =>
  queued(async () => {
    const db = await openTileDb();
    await idb(db.transaction('tiles', 'readwrite').objectStore('tiles').put({ ...record, used: Date.now() }));
  });

// `waitUntil` keeps the worker alive while a tile is being kept.
async function tileResponse(request, waitUntil) {
  let cached;
  let record;
  try {
    if (await caches.has(TILES)) {
      cached = await (await caches.open(TILES)).match(request.url);
      if (cached) record = await idb((await openTileDb()).transaction('tiles').objectStore('tiles').get(request.url));
    }
  } catch {
    cached = undefined;
  }
  if (cached && record && record.fresh > Date.now()) {
    touchTile(record).catch(() => {});
    return cached;
  }
  try {
    const response = await fetch(request);
    // Opaque answers (a tile not asked for in CORS mode) report not ok: they cannot be measured.
    // A tile its server says not to store is not kept.
    if (response.ok && !/\bno-store\b/i.test(response.headers.get('Cache-Control') ?? '')) {
      waitUntil(keepTile(request.url, response.clone()).catch(() => {}));
    }
    return response;
  } catch (error) {
    if (!cached) throw error;
    if (record) touchTile(record).catch(() => {});
    return cached;
  }
}

self.addEventListener('fetch', (event) => {
  const { request } = event;
  if (request.method === 'GET' && request.destination === 'image' && request.mode !== 'navigate') {
    event.respondWith(isTile(request) ? tileResponse(request, (promise) => event.waitUntil(promise)) : appResponse(request, buildFile(request)));
    return;
  }
  if (request.mode === 'navigate') {
    // The page: always the network's current version online (an error page too, so the cache
    // mirrors what the user saw); the cached copy only when the network fails.
    event.respondWith(
      fetch(request)
        .then((response) => {
          store(request, response.clone());
          return response;
        })
        .catch(() =>
          lookup(request).then((cached) => cached ?? Promise.reject(new TypeError('offline and not cached'))),
        ),
    );
    return;
  }
  event.respondWith(appResponse(request));
});
