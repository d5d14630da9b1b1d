// The world map under the tiles: with no tile server to reach (these tests run without a network),
// the map still shows land and sea, coastlines and borders, from the build's own data.
import { describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { oneInstancePerTest, screenshot } from './harness';

const instances = oneInstancePerTest();

// The app's first view of a set without one of its own.
const VIEW = { lat: 51.505, lng: -0.09, zoom: 5 };

// Web Mercator pixels at the first view's zoom.
function project(lat: number, lng: number): [number, number] {
  const size = 256 * 2 ** VIEW.zoom;
  const s = Math.sin((lat * Math.PI) / 180);
  return [((lng + 180) / 360) * size, (0.5 - Math.log((1 + s) / (1 - s)) / (4 * Math.PI)) * size];
}

// The world map canvas's colour (r, g, b, a) where a place shows in the window.
async function colourAt(page: Page, lat: number, lng: number): Promise<number[]> {
  const [x, y] = project(lat, lng);
  const [cx, cy] = project(VIEW.lat, VIEW.lng);
  return page.evaluate(
    ({ dx, dy }) => {
      const container = document.getElementById('map-container')!.getBoundingClientRect();
      const canvas = document.querySelector<HTMLCanvasElement>('.leaflet-world-pane canvas');
      if (!canvas) return [];
      const rect = canvas.getBoundingClientRect();
      const px = ((container.left + container.width / 2 + dx - rect.left) * canvas.width) / rect.width;
      const py = ((container.top + container.height / 2 + dy - rect.top) * canvas.height) / rect.height;
      return [...canvas.getContext('2d')!.getImageData(Math.round(px), Math.round(py), 1, 1).data];
    },
    { dx: x - cx, dy: y - cy },
  );
}

const LAND = [0xf2, 0xef, 0xe9, 255];

describe('world map', () => {
  test('offline, land and sea show where they are: Paris and the Midlands on land, the North Sea and the Bay of Biscay not', async () => {
    const { page } = await instances.start();
    await expect.poll(() => colourAt(page, 48.8566, 2.3522), { timeout: 20_000 }).toEqual(LAND);
    expect(await colourAt(page, 52.6, -1.5)).toEqual(LAND);
    for (const [lat, lng] of [
      [55, 3],
      [45.5, -4],
    ] as const) {
      expect((await colourAt(page, lat, lng))[3], `${lat},${lng}`).toBe(0); // the sea is the map's background
    }
    expect(await page.evaluate(() => getComputedStyle(document.getElementById('map-container')!).backgroundColor)).toBe('rgb(170, 211, 223)');
    expect(await page.locator('.leaflet-control-attribution').textContent()).toContain('Natural Earth');
    await screenshot(page, 'world-map-offline');
  });

  test('the base map chooser: "World map only" asks for no tile, is kept across a reload, and OpenStreetMap brings tiles back', async () => {
    const { page } = await instances.start();
    const tiles = (): Promise<number> => page.locator('.leaflet-tile-pane img.leaflet-tile').count();
    const choose = async (label: string): Promise<void> => {
      await page.hover('.leaflet-control-layers');
      await page.locator('.leaflet-control-layers-base label', { hasText: label }).click();
      await page.mouse.move(600, 600); // the chooser folds away again
    };
    await expect.poll(tiles).toBeGreaterThan(0);
    // Below the fullscreen button, clear of it.
    const chooser = (await page.locator('.leaflet-control-layers').boundingBox())!;
    const fullscreen = (await page.locator('button[title="Fullscreen"]').boundingBox())!;
    expect(chooser.y).toBeGreaterThanOrEqual(fullscreen.y + fullscreen.height);

    await choose('World map only');
    await expect.poll(tiles).toBe(0);
    await page.reload();
    await expect.poll(() => colourAt(page, 48.8566, 2.3522), { timeout: 20_000 }).toEqual(LAND);
    expect(await tiles()).toBe(0);
    await page.hover('.leaflet-control-layers');
    expect(await page.locator('.leaflet-control-layers-base input:checked + span').textContent()).toContain('World map only');

    await choose('OpenStreetMap');
    await expect.poll(tiles).toBeGreaterThan(0);
    expect(await page.evaluate(() => localStorage.getItem('pins-base-map'))).toBe('osm');
  });
});
