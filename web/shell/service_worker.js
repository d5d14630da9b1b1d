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
// install, and the worker in charge stays in charge.
self.addEventListener('install', (event) => {
  event.waitUntil(
    caches.open(CACHE).then((cache) => cache.addAll(BUILD_FILES.map((path) => new Request(path, { cache: 'reload' })))),
  );
  // Take over from an older worker at once instead of waiting for its pages to close.
  self.skipWaiting();
});

// What is not this build's: other caches, and in ours the entries no file of this build names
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
      .then((names) => Promise.all(names.filter((name) => name !== CACHE).map((name) => caches.delete(name))))
      .then(dropOlderBuilds)
      .then(() => self.clients.claim()),
  );
});

self.addEventListener('fetch', (event) => {
  const { request } = event;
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
  // Everything else: file names carry a content hash, so a cached copy stays right. Only ok
  // responses are kept; opaque cross-origin ones (tiles) report not ok and always go to the network.
  event.respondWith(
    lookup(request).then(
      (cached) =>
        cached ??
        fetch(request).then((response) => {
          if (response.ok) store(request, response.clone());
          return response;
        }),
    ),
  );
});
