// The device's tile settings as stored: a tile source is used only when it is an http(s) address
// with the three placeholders; a cache size only as a whole number of MiB in range.
import { describe, expect, it } from 'vitest';
import { DEFAULT_TILE_URL, serviceWorkerUrl, tileCacheBytes, tileUrlFrom } from '../../workspace/base_map/tile_settings';

const MiB = 1024 * 1024;

describe('tile settings', () => {
  it.each<[string | null, string]>([
    [null, DEFAULT_TILE_URL],
    ['http://127.0.0.1:8080/{z}/{x}/{y}.png', 'http://127.0.0.1:8080/{z}/{x}/{y}.png'],
    ['https://{s}.tiles.example/{z}/{x}/{y}{r}.png', 'https://{s}.tiles.example/{z}/{x}/{y}{r}.png'],
    ['https://tiles.example/{z}/{x}.png', DEFAULT_TILE_URL], // no {y}
    ['javascript:alert(1)//{z}/{x}/{y}', DEFAULT_TILE_URL],
    ['file:///etc/{z}/{x}/{y}', DEFAULT_TILE_URL],
    ['https://tiles.example/{z}/{x}/{y}/{token}', DEFAULT_TILE_URL],
    ['not a url {z}{x}{y}', DEFAULT_TILE_URL],
  ])('source %j is %j', (stored, url) => {
    expect(tileUrlFrom(stored)).toBe(url);
  });

  it.each<[string | null, number]>([
    [null, 200 * MiB],
    ['1', MiB],
    ['500', 500 * MiB],
    ['0', 200 * MiB],
    ['-5', 200 * MiB],
    ['1.5', 200 * MiB],
    ['', 200 * MiB],
    ['1e9', 200 * MiB],
  ])('cache size %j is %i bytes', (stored, bytes) => {
    expect(tileCacheBytes(stored)).toBe(bytes);
  });

  it.each<[string | null, string | null, string]>([
    [null, null, '/sw.js'],
    ['javascript:x{z}{x}{y}', '0', '/sw.js'], // both refused: the defaults
    ['http://127.0.0.1:1/t/{z}/{x}/{y}.png', null, `/sw.js?tiles=${encodeURIComponent('http://127.0.0.1:1/t/{z}/{x}/{y}.png')}&tileBytes=${200 * MiB}`],
    [null, '1', `/sw.js?tiles=${encodeURIComponent(DEFAULT_TILE_URL)}&tileBytes=${MiB}`],
  ])('the worker for source %j and size %j is %s', (url, mib, worker) => {
    expect(serviceWorkerUrl(url, mib)).toBe(worker);
  });
});
