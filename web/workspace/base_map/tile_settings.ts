// The device's tile settings, as stored: the online tile source and the tile cache's size. A value
// that does not check out is the default.
export const DEFAULT_TILE_URL = 'https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png';
export const DEFAULT_TILE_CACHE_MIB = 200;
export const MAX_TILE_CACHE_MIB = 10 * 1024;

// An http(s) address with {z}, {x} and {y}, and no other placeholder than {s} and {r}.
export function tileUrlFrom(stored: string | null): string {
  if (!stored || !['{z}', '{x}', '{y}'].every((p) => stored.includes(p))) return DEFAULT_TILE_URL;
  const filled = stored.replace(/\{[zxy]\}/g, '0').replace(/\{s\}/g, 'a').replace(/\{r\}/g, '');
  if (/[{}]/.test(filled)) return DEFAULT_TILE_URL;
  try {
    const url = new URL(filled);
    return url.protocol === 'https:' || url.protocol === 'http:' ? stored : DEFAULT_TILE_URL;
  } catch {
    return DEFAULT_TILE_URL;
  }
}

// The tile cache's size in bytes, from a whole number of MiB.
export function tileCacheBytes(stored: string | null): number {
  const mib = Number(stored);
  const valid = stored !== null && stored.trim() !== '' && Number.isInteger(mib) && mib >= 1 && mib <= MAX_TILE_CACHE_MIB;
  return (valid ? mib : DEFAULT_TILE_CACHE_MIB) * 1024 * 1024;
}

// The service worker's address: it carries the tile source and the cache's size when they are not
// the defaults, so that the worker knows them from its start (a change makes a new worker).
export function serviceWorkerUrl(storedTileUrl: string | null, storedCacheMiB: string | null): string {
  const source = tileUrlFrom(storedTileUrl);
  const bytes = tileCacheBytes(storedCacheMiB);
  if (source === DEFAULT_TILE_URL && bytes === DEFAULT_TILE_CACHE_MIB * 1024 * 1024) return '/sw.js';
  return `/sw.js?${new URLSearchParams({ tiles: source, tileBytes: String(bytes) }).toString()}`;
}
