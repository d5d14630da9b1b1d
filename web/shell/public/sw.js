// Offline shell: keeps a copy of what the page loads so the app starts again without a network.
// Nothing is stored in advance; the cache fills as requests pass through.

// Bumping the version is the only way to drop old entries: activation deletes every other cache.
const CACHE = 'pins-v2';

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

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE));
  // Take over from an older worker at once instead of waiting for its pages to close.
  self.skipWaiting();
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((names) => Promise.all(names.filter((name) => name !== CACHE).map((name) => caches.delete(name))))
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
