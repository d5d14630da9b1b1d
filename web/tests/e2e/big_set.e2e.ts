// A set of 20,000 pins: it opens (with a progress note on the way) gathered in clusters that come
// apart as you zoom in, and stays usable: the map pans, a popup opens, the filter works, and an
// edit, its Undo and a deletion each touch one marker only.
import { afterAll, afterEach, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import type { DrawingRecord, PinRecord } from '../../store/records';
import { answerDialogs, appErrors, nodeCore, openSetKeys, putRecords, readStore, screenshot, startInstances, stopAll, stopInstance, type Instance } from './harness';

afterAll(stopAll);

const COUNT = 20_000;

let app: Instance | undefined;
afterEach(async () => {
  if (!app) return;
  expect(appErrors(app)).toEqual([]);
  await stopInstance(app);
  app = undefined;
});

const markerCount = (page: Page): Promise<number> => page.evaluate(() => document.querySelectorAll('.leaflet-marker-pane .pin-marker').length);
const clusterCount = (page: Page): Promise<number> => page.evaluate(() => document.querySelectorAll('.leaflet-marker-pane .pin-cluster').length);
// Pins the map accounts for: one per pin marker, a cluster's count per cluster.
const shownTotal = (page: Page): Promise<number> =>
  page.evaluate(
    () =>
      document.querySelectorAll('.leaflet-marker-pane .pin-marker').length +
      [...document.querySelectorAll<HTMLElement>('.leaflet-marker-pane .pin-cluster')].reduce((n, el) => n + Number(el.dataset.count), 0),
  );
const popup = (page: Page) => page.locator('.leaflet-popup-content');
const historyText = (page: Page): Promise<string> => page.locator('#history-panel').innerText();

// Marks every marker element now on the map, to tell later which ones were made anew; first waits
// for the map to settle (a popup's pan may still be showing pins at the view's edge).
const tagMarkers = async (page: Page): Promise<void> => {
  let last = -1;
  await expect
    .poll(async () => {
      const now = await markerCount(page);
      const settled = now === last;
      last = now;
      if (!settled) await page.waitForTimeout(300);
      return settled;
    })
    .toBe(true);
  return tagNow(page);
};
const tagNow = (page: Page): Promise<void> =>
  page.evaluate(() => document.querySelectorAll<HTMLElement>('.leaflet-marker-pane .pin-marker').forEach((el) => (el.dataset.kept = '1')));
const untagged = (page: Page): Promise<number> =>
  page.evaluate(() => document.querySelectorAll('.leaflet-marker-pane .pin-marker:not([data-kept])').length);

// Clicks a marker element (the first in view, or the first untagged one) through the DOM: in a
// crowd of pins, a click at its position could land on a neighbour.
const clickMarker = (page: Page, which: 'in-view' | 'untagged' | 'cluster'): Promise<void> =>
  page.evaluate((w) => {
    const icons = [...document.querySelectorAll<HTMLElement>(`.leaflet-marker-pane ${w === 'cluster' ? '.pin-cluster' : '.pin-marker'}`)];
    const inView = (el: HTMLElement): boolean => {
      const r = el.getBoundingClientRect();
      return r.left > 100 && r.top > 150 && r.right < innerWidth - 100 && r.bottom < innerHeight - 100;
    };
    const el = w === 'untagged' ? icons.find((e) => !e.dataset.kept) : icons.find(inView);
    if (!el) throw new Error(`no ${w} marker`);
    const r = el.getBoundingClientRect();
    const at = { bubbles: true, cancelable: true, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, button: 0 };
    // A whole click: the map ignores a lone click while it still counts the last pan as a drag.
    for (const type of ['mousedown', 'mouseup', 'click']) el.dispatchEvent(new MouseEvent(type, at));
  }, which);

const faded = (page: Page): Promise<number> =>
  page.evaluate(() => [...document.querySelectorAll<HTMLElement>('.leaflet-marker-pane .leaflet-marker-icon')].filter((el) => el.style.opacity === '0.15').length);

describe('a big set', () => {
  test('20,000 pins open and stay usable; an edit, its undo and a deletion each change one marker', async () => {
    [app] = await startInstances(1);
    const page = (): Page => app!.page;
    const { set, dek } = await openSetKeys(page());
    const core = await nodeCore();
    const pins: PinRecord[] = [];
    for (let i = 0; i < COUNT; i += 1) {
      // Over the start view, titles unique by their five digits.
      const sealed = core.encrypt_pin_data(`Pin ${String(i).padStart(5, '0')}`, 'A note', 40 + ((i * 7919) % 2000) / 100, -20 + ((i * 104729) % 4000) / 100, '#2563eb', dek);
      pins.push({ pin_id: core.generate_uuid(), team_id: set.team_id, ciphertext: sealed.ciphertext, nonce: sealed.nonce });
    }
    await putRecords(page(), 'pins', pins);

    // The progress note's texts, as the page shows them while opening.
    await page().addInitScript(() => {
      const seen: string[] = [];
      (window as unknown as { __progress: string[] }).__progress = seen;
      new MutationObserver(() => {
        const text = document.getElementById('opening-progress')?.textContent;
        if (text && seen.at(-1) !== text) seen.push(text);
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    await page().reload();
    // Opened: all 20,000 accounted for in view at the start zoom, most of them in clusters.
    await expect.poll(() => shownTotal(page()), { timeout: 60_000 }).toBe(COUNT);
    await expect.poll(() => page().locator('#opening-progress').count()).toBe(0);
    const progress = await page().evaluate(() => (window as unknown as { __progress: string[] }).__progress);
    expect(progress.length).toBeGreaterThan(0);
    for (const text of progress) expect(text).toMatch(/^Opening map\u2026 [\d,]+ \/ 20,000$/);
    expect(await clusterCount(page())).toBeGreaterThan(0);
    await screenshot(page(), 'big-set-clusters');

    // The filter fades every cluster but the one that holds the matching pin.
    const unfaded = (): Promise<number> =>
      page().evaluate(() => [...document.querySelectorAll<HTMLElement>('.leaflet-marker-pane .leaflet-marker-icon')].filter((el) => el.style.opacity !== '0.15').length);
    await page().fill('#pin-filter', 'pin 00042');
    await expect.poll(unfaded).toBe(1);
    await page().fill('#pin-filter', '');
    await expect.poll(() => faded(page())).toBe(0);
    expect(await page().locator('.leaflet-marker-pane .leaflet-marker-icon').count()).toBeLessThan(500);

    // Clusters come apart as the zoom grows: a click on one zooms in, and zooming on ends with
    // pins one by one (a few hundred at most on the page).
    const itemsBefore = (await markerCount(page())) + (await clusterCount(page()));
    await clickMarker(page(), 'cluster');
    await expect.poll(async () => (await markerCount(page())) + (await clusterCount(page()))).not.toBe(itemsBefore);
    for (let i = 0; i < 8 && (await clusterCount(page())) > 0; i += 1) {
      await page().click('.leaflet-control-zoom-in');
      await page().waitForTimeout(400);
    }
    await expect.poll(() => clusterCount(page())).toBe(0);
    const shown = await markerCount(page());
    expect(shown).toBeGreaterThan(0);
    expect(shown).toBeLessThan(500);
    await screenshot(page(), 'big-set-zoomed-in');

    // Pan: the map moves and shows pins where it went.
    const centre = () => page().evaluate(() => document.querySelector<HTMLElement>('.leaflet-map-pane')!.style.transform);
    const before = await centre();
    await page().mouse.move(500, 500);
    await page().mouse.down();
    await page().mouse.move(420, 450, { steps: 5 });
    await page().mouse.up();
    await expect.poll(centre).not.toBe(before);
    await expect.poll(() => markerCount(page())).toBeGreaterThan(0);

    // A popup opens, built for this pin.
    await clickMarker(page(), 'in-view');
    await expect.poll(() => popup(page()).locator('b').textContent()).toMatch(/^Pin \d{5}$/);
    const title = (await popup(page()).locator('b').textContent())!;
    const pinId = (await popup(page()).locator('.edit-pin-btn').getAttribute('data-pid'))!;
    expect(pins.map((p) => p.pin_id)).toContain(pinId);
    expect(await page().locator('.leaflet-popup').count()).toBe(1);
    const inView = await markerCount(page());

    // The filter: one pin matches its own title; the others in view fade.
    await page().fill('#pin-filter', title.toUpperCase());
    await expect.poll(() => faded(page())).toBe(inView - 1);
    await page().fill('#pin-filter', '');
    await expect.poll(() => faded(page())).toBe(0);

    // Edit through the dialog: only that pin's marker is made anew, and it shows the new title.
    await tagMarkers(page());
    await popup(page()).locator('.edit-pin-btn').click();
    await page().fill('#edit-pin-title', 'Edited pin');
    await page().click('#edit-pin-save');
    await expect.poll(() => historyText(page())).toContain('Pin edited: Edited pin');
    await expect.poll(() => untagged(page())).toBe(1);
    expect(await markerCount(page())).toBe(inView);
    await clickMarker(page(), 'untagged');
    await expect.poll(() => popup(page()).locator('b').textContent()).toBe('Edited pin');
    expect(await popup(page()).locator('.edit-pin-btn').getAttribute('data-pid')).toBe(pinId);

    // Undo puts the old title back, again in one marker.
    await tagMarkers(page());
    await page().locator('#history-panel .hist-undo').first().click();
    await expect.poll(() => untagged(page())).toBe(1);
    await clickMarker(page(), 'untagged');
    await expect.poll(() => popup(page()).locator('b').textContent()).toBe(title);

    // Delete it: one marker fewer, every other one the same element as before.
    await tagMarkers(page());
    answerDialogs(app!, true);
    await popup(page()).locator('.delete-pin-btn').click();
    await expect.poll(() => markerCount(page())).toBe(inView - 1);
    expect(await untagged(page())).toBe(0);
    const stored = await readStore<PinRecord>(page(), 'pins');
    expect(stored).toHaveLength(COUNT - 1);
    expect(stored.some((p) => p.pin_id === pinId)).toBe(false);

    // Reopened from the sealed copy made once all was quiet (with the view it kept): the same pins
    // in view, the deleted one gone; zoomed out, clusters again, and a click on one zooms in.
    await expect.poll(() => page().evaluate(() => new Promise<number>((done) => {
      const open = indexedDB.open('team-pins');
      open.onsuccess = () => {
        const keys = open.result.transaction('open_snapshots', 'readonly').objectStore('open_snapshots').getAllKeys();
        keys.onsuccess = () => {
          done((keys.result as unknown[][]).filter((k) => Array.isArray(k) && k[0] === 'page').length);
          open.result.close();
        };
      };
    })), { timeout: 30_000 }).toBeGreaterThan(0);
    await page().waitForTimeout(4000);
    await page().reload();
    await expect.poll(() => page().locator('#opening-progress').count(), { timeout: 60_000 }).toBe(0);
    await expect.poll(() => markerCount(page())).toBe(inView - 1);
    // A pin drawn from the copy: its popup, the filter by its title, and an edit of it.
    await clickMarker(page(), 'in-view');
    await expect.poll(() => popup(page()).locator('b').textContent()).toMatch(/^(Pin \d{5}|Edited pin)$/);
    const copiedTitle = (await popup(page()).locator('b').textContent())!;
    const copiedId = (await popup(page()).locator('.edit-pin-btn').getAttribute('data-pid'))!;
    await page().fill('#pin-filter', copiedTitle);
    await expect.poll(() => faded(page())).toBe(inView - 2);
    await page().fill('#pin-filter', '');
    await expect.poll(() => faded(page())).toBe(0);
    await popup(page()).locator('.edit-pin-btn').click();
    await page().fill('#edit-pin-title', 'Edited from the copy');
    await page().click('#edit-pin-save');
    await expect.poll(() => historyText(page())).toContain('Pin edited: Edited from the copy');
    const reopened = await readStore<PinRecord>(page(), 'pins');
    const editedCopy = reopened.find((p) => p.pin_id === copiedId)!;
    expect(core.decrypt_pin_data(editedCopy.ciphertext, editedCopy.nonce, dek).title).toBe('Edited from the copy');
    await expect.poll(() => markerCount(page())).toBe(inView - 1);
    for (let i = 0; i < 10 && (await clusterCount(page())) === 0; i += 1) {
      await page().click('.leaflet-control-zoom-out');
      await page().waitForTimeout(400);
    }
    const zoomedOut = (await markerCount(page())) + (await clusterCount(page()));
    await clickMarker(page(), 'cluster');
    await expect.poll(async () => (await markerCount(page())) + (await clusterCount(page()))).not.toBe(zoomedOut);
    dek.fill(0);
  }, 240_000);

  test('1,200 drawings are drawn on a canvas: a click opens a shape\'s popup, an edit and a deletion each change one drawing', async () => {
    [app] = await startInstances(1);
    const inst = app;
    const page = inst!.page;
    const { set, dek } = await openSetKeys(page);
    const core = await nodeCore();
    const DRAWINGS = 1200;
    const contents = (): Promise<number> => page.evaluate(() => window._mapContents?.().drawings ?? -1);
    // One big polygon over the first view's centre; the other drawings are short lines elsewhere.
    const features = Array.from({ length: DRAWINGS }, (_, i) => {
      const geometry =
        i === 0
          ? { type: 'Polygon', coordinates: [[[-6, 48], [6, 48], [6, 55], [-6, 55], [-6, 48]]] }
          : { type: 'LineString', coordinates: [[-70 + (i % 40) * 0.5, -30 + Math.floor(i / 40) * 0.5], [-69.8 + (i % 40) * 0.5, -29.8 + Math.floor(i / 40) * 0.5]] };
      return { type: 'Feature', geometry, properties: { title: i === 0 ? 'Big field' : `Line ${i}`, note: '', color: '#2563eb', arrow: false } };
    });
    const records: DrawingRecord[] = features.map((feature) => {
      const id = core.generate_uuid();
      const sealed = core.encrypt_geojson(JSON.stringify({ ...feature, id }), dek);
      return { drawing_id: id, team_id: set.team_id, encrypted_geojson: sealed.ciphertext, nonce: sealed.nonce };
    });
    dek.fill(0);
    await putRecords(page, 'drawings', records);
    await page.reload();
    await expect.poll(contents, { timeout: 60_000 }).toBe(DRAWINGS);
    // On one canvas, not an SVG element per shape.
    expect(await page.locator('.leaflet-overlay-pane path').count()).toBe(0);
    expect(await page.locator('.leaflet-overlay-pane canvas').count()).toBeGreaterThan(0);

    // The canvas finds the shape under a click.
    const clickCentre = async (): Promise<void> => {
      const box = (await page.locator('#map-container').boundingBox())!;
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    };
    await clickCentre();
    await expect.poll(() => popup(page).locator('b').first().textContent()).toBe('Big field');
    await screenshot(page, 'big-set-drawings-canvas');

    await popup(page).locator('.edit-dwg-btn').click();
    await page.fill('#edit-dwg-title', 'Bigger field');
    await page.press('#edit-dwg-title', 'Enter');
    await expect.poll(() => historyText(page)).toContain('Drawing edited: Bigger field');
    await expect.poll(() => popup(page).count()).toBe(0);
    expect(await contents()).toBe(DRAWINGS);
    await clickCentre();
    await expect.poll(() => popup(page).locator('b').first().textContent()).toBe('Bigger field');

    answerDialogs(inst!, true);
    await popup(page).locator('.delete-dwg-btn').click();
    await expect.poll(contents).toBe(DRAWINGS - 1);
    expect((await readStore<DrawingRecord>(page, 'drawings')).some((d) => d.drawing_id === records[0]!.drawing_id)).toBe(false);
    // Nothing under the click any more.
    await clickCentre();
    await page.waitForTimeout(300);
    expect(await popup(page).count()).toBe(0);
  }, 120_000);
});
