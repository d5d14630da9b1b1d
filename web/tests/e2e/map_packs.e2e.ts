// Region packs: a PMTiles archive made here is imported through "Offline maps", listed with its
// name, area and size, chosen as the base map and drawn from the device (these tests have no
// network), still chosen after a reload, and deleted; a file that is not a pack is refused with its
// message and leaves nothing behind; a name with markup shows literally.
import { describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { oneInstancePerTest, screenshot } from './harness';
import { pmtilesArchive, solidPng, vectorTile } from '../fixtures/pmtiles_fixture.mjs';

const instances = oneInstancePerTest();

const RED: [number, number, number] = [220, 20, 60];
// Zooms 0 to 3 over the whole world: enough for any view (deeper zooms stretch zoom 3).
function redPack(): Buffer {
  const tiles = [];
  for (let z = 0; z <= 3; z += 1) for (let x = 0; x < 2 ** z; x += 1) for (let y = 0; y < 2 ** z; y += 1) tiles.push({ z, x, y, data: solidPng(RED) });
  return pmtilesArchive({ tileType: 2, bounds: [-180, -85, 180, 85], tiles });
}

const EVIL = '<img src=x onerror=alert(1)>';

const openOfflineMaps = async (page: Page): Promise<void> => {
  await page.hover('.leaflet-control-layers');
  await page.click('#offline-maps-btn');
  await page.locator('#pack-list').waitFor();
};

const rows = (page: Page): Promise<string[][]> =>
  page.locator('#pack-list .pack-row').evaluateAll((els) => els.map((el) => ['.pack-name', '.pack-area', '.pack-size'].map((s) => el.querySelector(s)!.textContent!)));

// What the device holds: files in the packs folder, and listed packs.
const stored = (page: Page): Promise<{ files: string[]; listed: number }> =>
  page.evaluate(async () => {
    const files: string[] = [];
    try {
      const folder = await (await navigator.storage.getDirectory()).getDirectoryHandle('packs');
      for await (const name of (folder as unknown as { keys: () => AsyncIterable<string> }).keys()) files.push(name);
    } catch {
      // no folder yet
    }
    const listed = await new Promise<number>((resolve, reject) => {
      const open = indexedDB.open('roamlet-packs');
      open.onsuccess = () => {
        const db = open.result;
        if (!db.objectStoreNames.contains('packs')) return resolve(0);
        const count = db.transaction('packs').objectStore('packs').count();
        count.onsuccess = () => resolve(count.result);
        count.onerror = () => reject(count.error);
      };
      open.onerror = () => reject(open.error);
    });
    return { files, listed };
  });

// The colour of the middle of the first loaded tile of the base layer.
const tileColour = (page: Page): Promise<number[]> =>
  page.evaluate(() => {
    const img = document.querySelector<HTMLImageElement>('.leaflet-tile-pane img.leaflet-tile-loaded');
    if (!img) return [];
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 1;
    const context = canvas.getContext('2d')!;
    context.drawImage(img, 0, 0, 1, 1);
    return [...context.getImageData(0, 0, 1, 1).data.slice(0, 3)];
  });

describe('region packs', () => {
  test('import, list, choose, keep across a reload, refuse a broken file, delete', async () => {
    const { page } = await instances.start({ serviceWorker: true });
    await openOfflineMaps(page);
    expect(await page.locator('#pack-list').textContent()).toBe('No map packs yet.');

    // The tile cache's size: refused out of range, kept and handed to a new service worker within it.
    const cacheSize = page.locator('#tile-cache-input');
    expect(await cacheSize.inputValue()).toBe('200');
    await cacheSize.fill('0');
    await cacheSize.press('Tab');
    await expect.poll(() => page.locator('.toast').last().textContent()).toBe('The tile cache takes a whole number of MiB from 1 to 10,240');
    expect(await cacheSize.inputValue()).toBe('200');
    await cacheSize.fill('64');
    await cacheSize.press('Tab');
    expect(await page.evaluate(() => localStorage.getItem('pins-tile-cache-mib'))).toBe('64');
    await expect
      .poll(() => page.evaluate(async () => (await navigator.serviceWorker.getRegistration())?.active?.scriptURL ?? ''), { timeout: 20_000 })
      .toContain(`tileBytes=${64 * 1024 * 1024}`);

    const bytes = redPack();
    await page.setInputFiles('#pack-file', { name: `${EVIL}.pmtiles`, mimeType: 'application/octet-stream', buffer: bytes });
    await expect.poll(() => rows(page)).toEqual([[EVIL, '508,124,926 km²', `${Math.round(bytes.length / 1024)} KiB`]]);
    expect(await page.locator('#pack-list img').count()).toBe(0);
    expect(await stored(page)).toMatchObject({ files: [expect.stringMatching(/\.pmtiles$/)], listed: 1 });

    // Not a pack: the message, and nothing more kept.
    await page.setInputFiles('#pack-file', { name: 'notes.pmtiles', mimeType: 'application/octet-stream', buffer: Buffer.from('just some notes, not map tiles') });
    await expect.poll(() => page.locator('#pack-message').textContent()).toBe('This file is not a map pack (a PMTiles archive of map tiles).');
    expect((await rows(page)).length).toBe(1);
    expect((await stored(page)).files.length).toBe(1);
    await page.click('#pack-close');

    // Chosen as the base map: its tiles, read from the device.
    await page.hover('.leaflet-control-layers');
    const label = page.locator('.leaflet-control-layers-base label', { hasText: EVIL });
    expect(await label.locator('img').count()).toBe(0);
    await label.click();
    await page.mouse.move(600, 600);
    await expect.poll(() => tileColour(page)).toEqual(RED);
    await screenshot(page, 'map-pack-offline');

    await page.reload();
    await expect.poll(() => tileColour(page), { timeout: 20_000 }).toEqual(RED);
    await page.hover('.leaflet-control-layers');
    expect(await page.locator('.leaflet-control-layers-base input:checked + span').textContent()).toContain(EVIL);

    // Deleted: gone from the list, the device and the chooser; the world map shows instead.
    await openOfflineMaps(page);
    await page.click('#pack-list .pack-delete');
    await expect.poll(() => page.locator('#pack-list').textContent()).toBe('No map packs yet.');
    expect(await stored(page)).toEqual({ files: [], listed: 0 });
    await page.click('#pack-close');
    await page.hover('.leaflet-control-layers');
    expect(await page.locator('.leaflet-control-layers-base label', { hasText: EVIL }).count()).toBe(0);
    expect(await page.locator('.leaflet-control-layers-base input:checked + span').textContent()).toContain('World map only');
  });

  test('a vector pack is drawn from its tiles: land and water where the tiles put them', async () => {
    const { page } = await instances.start();
    // Each tile: land on its left half, water on its right half.
    const tile = vectorTile([
      { name: 'earth', polygons: [[[0, 0], [2048, 0], [2048, 4096], [0, 4096], [0, 0]]] },
      { name: 'water', polygons: [[[2048, 0], [4096, 0], [4096, 4096], [2048, 4096], [2048, 0]]] },
    ]);
    const tiles = [];
    for (let z = 0; z <= 3; z += 1) for (let x = 0; x < 2 ** z; x += 1) for (let y = 0; y < 2 ** z; y += 1) tiles.push({ z, x, y, data: tile });
    await openOfflineMaps(page);
    await page.setInputFiles('#pack-file', { name: 'Vector region.pmtiles', mimeType: 'application/octet-stream', buffer: pmtilesArchive({ tileType: 1, bounds: [-180, -85, 180, 85], tiles }) });
    await expect.poll(() => rows(page)).toEqual([['Vector region', '508,124,926 km²', expect.stringMatching(/KiB$/)]]);
    await page.click('#pack-close');
    await page.hover('.leaflet-control-layers');
    await page.locator('.leaflet-control-layers-base label', { hasText: 'Vector region' }).click();
    await page.mouse.move(600, 600);
    // Out to the pack's deepest zoom, where a drawn tile is one tile of the pack.
    for (let i = 0; i < 2; i += 1) {
      await page.click('.leaflet-control-zoom-out');
      await page.waitForTimeout(400);
    }
    // The drawn tiles' colours a few hundred pixels apart along the middle of the map: the pack's land
    // and water stripes alternate there, each opaque.
    const halves = (): Promise<number[][]> =>
      page.evaluate(() => {
        const container = document.getElementById('map-container')!.getBoundingClientRect();
        const y = container.top + container.height / 2;
        const canvases = [...document.querySelectorAll<HTMLCanvasElement>('.leaflet-tile-pane canvas.leaflet-tile-loaded')];
        const colourAt = (x: number): number[] => {
          const c = canvases.find((canvas) => {
            const r = canvas.getBoundingClientRect();
            return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
          });
          if (!c) return [];
          const r = c.getBoundingClientRect();
          return [...c.getContext('2d')!.getImageData(Math.floor(((x - r.left) * c.width) / r.width), Math.floor(((y - r.top) * c.height) / r.height), 1, 1).data];
        };
        const middle = container.left + container.width / 2;
        return [colourAt(middle - 384), colourAt(middle - 128), colourAt(middle + 128), colourAt(middle + 384)];
      });
    await expect
      .poll(
        async () => {
          const colours = await halves();
          return colours.length === 4 && colours.every((c) => c[3] === 255) && new Set(colours.map((c) => c.join())).size === 2;
        },
        { timeout: 20_000 },
      )
      .toBe(true);
    await screenshot(page, 'map-pack-vector');
  });
});
