// Drawings through the interface with real pointer input: each shape of the toolbar, free-hand
// strokes, the dialogs, popups with measurements and attachments, editing, deleting, arrowheads
// across set switches, and what the store holds (opened here with the crypto core).
import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { afterAll, afterEach, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import type { DrawingRecord, SetRecord } from '../../store/records';
import {
  answerDialogs,
  appErrors,
  cssColor,
  putRecords,
  readLocal,
  readStore,
  restart,
  screenshot,
  startInstances,
  stopAll,
  stopInstance,
  type Instance,
  nodeCore,
} from './harness';

afterAll(stopAll);

let app: Instance | undefined;
afterEach(async () => {
  if (!app) return;
  expect(appErrors(app)).toEqual([]);
  await stopInstance(app);
  app = undefined;
});

const core = nodeCore;

interface Feature {
  type: string;
  id?: string;
  geometry: { type: string; coordinates: unknown };
  properties: Record<string, unknown>;
}

// The open set's drawings as the store holds them, each with its feature opened under the set's DEK.
async function storedDrawings(page: Page): Promise<{ record: DrawingRecord; feature: Feature }[]> {
  const c = await core();
  const setId = await readLocal(page, 'activeSet');
  const set = (await readStore<SetRecord>(page, 'teams')).find((s) => s.team_id === setId)!;
  const dek = c.unwrap_dek(set.wrapped_dek, set.secret_key);
  const records = (await readStore<DrawingRecord>(page, 'drawings')).filter((d) => d.team_id === setId);
  return records.map((record) => ({
    record,
    feature: JSON.parse(c.decrypt_geojson(record.encrypted_geojson, record.nonce, dek)) as Feature,
  }));
}
const byTitle = async (page: Page, title: string) =>
  (await storedDrawings(page)).find((d) => d.feature.properties.title === title)!;

const shapes = (page: Page) => page.locator('.leaflet-overlay-pane path');
const arrowheads = (page: Page) => page.locator('.leaflet-marker-pane .arrowhead');
const popup = (page: Page) => page.locator('.leaflet-popup-content');
const historyText = (page: Page): Promise<string> => page.locator('#history-panel').innerText();
const tool = (page: Page, kind: string) => page.locator(`.draw-tool-btn[data-tool="${kind}"]`);
type Point = [number, number];

async function drag(page: Page, from: Point, to: Point, steps = 10): Promise<void> {
  await page.mouse.move(...from);
  await page.mouse.down();
  await page.mouse.move(...to, { steps });
  await page.mouse.up();
}

// Draws a shape with the toolbar and the mouse; the New Drawing dialog is then open.
async function drawShape(page: Page, kind: string, points: Point[]): Promise<void> {
  await tool(page, kind).click();
  expect(await tool(page, kind).evaluate((b) => b.classList.contains('active'))).toBe(true);
  if (kind === 'rectangle' || kind === 'circle') {
    await drag(page, points[0]!, points[1]!);
  } else {
    // The library ignores a click that comes within 50 ms of the one before: click at a human pace.
    for (const p of points) {
      await page.mouse.click(...p);
      await page.waitForTimeout(120);
    }
    // A click on the first (polygon) or last (line) vertex finishes the shape.
    await page.mouse.click(...(kind === 'polygon' ? points[0]! : points[points.length - 1]!));
  }
  await page.locator('#drawing-title').waitFor();
  expect(await page.locator('.dialog-panel h3').textContent()).toBe('New Drawing');
  expect(await page.locator('.draw-tool-btn.active').count()).toBe(0);
}

interface DrawingInput {
  title?: string;
  note?: string;
  color?: string;
  arrow?: boolean;
  file?: { name: string; mimeType: string; buffer: Buffer };
}

async function fillAndSave(page: Page, input: DrawingInput): Promise<void> {
  const before = await shapes(page).count();
  if (input.title !== undefined) await page.fill('#drawing-title', input.title);
  if (input.note !== undefined) await page.fill('#drawing-note', input.note);
  if (input.color) await page.click(`#drawing-color-picker .color-preset[data-color="${input.color}"]`);
  if (input.arrow) await page.check('#drawing-arrow');
  if (input.file) await page.setInputFiles('#drawing-media', input.file);
  await page.click('#drawing-save');
  await expect.poll(() => shapes(page).count(), { timeout: 20_000 }).toBe(before + 1);
}

// Opens the popup of the drawn shape through a click on a point of its outline.
async function openPopupOf(page: Page, index: number): Promise<void> {
  const at = await shapes(page)
    .nth(index)
    .evaluate((el) => {
      const path = el as SVGPathElement;
      const p = path.getPointAtLength(path.getTotalLength() / 4);
      const m = path.getScreenCTM()!;
      return [p.x * m.a + p.y * m.c + m.e, p.x * m.b + p.y * m.d + m.f] as Point;
    });
  await page.mouse.click(...at);
  await popup(page).locator('.edit-dwg-btn').waitFor();
}

// The outline order on the map follows ascending drawing id; this finds a drawing's outline.
async function shapeIndex(page: Page, drawingId: string): Promise<number> {
  const ids = (await storedDrawings(page)).map((d) => d.record.drawing_id).sort();
  return ids.indexOf(drawingId);
}

describe('drawings', () => {
  test('each shape with the mouse: save, reload, measurements, download, edit, delete', async () => {
    [app] = await startInstances(1, { persistent: true });
    const page = (): Page => app!.page;
    const attachment = randomBytes(300_000);

    // Toolbar: a second click on the active button disarms it.
    await tool(page(), 'polygon').click();
    await tool(page(), 'polygon').click();
    expect(await page().locator('.draw-tool-btn.active').count()).toBe(0);
    expect(await tool(page(), 'polygon').evaluate((b) => getComputedStyle(b).backgroundColor)).toBe(await cssColor(page(), '#fff'));

    await drawShape(page(), 'polyline', [[300, 300], [400, 350], [500, 300]]);
    await fillAndSave(page(), {
      title: '  Trail  ',
      note: 'Ridge path',
      color: '#16a34a',
      arrow: true,
      file: { name: 'notes.bin', mimeType: 'application/octet-stream', buffer: attachment },
    });
    await expect.poll(() => historyText(page())).toContain('Drawing added: Trail');
    await drawShape(page(), 'polygon', [[600, 200], [700, 220], [680, 320], [590, 300]]);
    await fillAndSave(page(), { title: 'Field', arrow: true });
    await drawShape(page(), 'rectangle', [[600, 450], [720, 560]]);
    await fillAndSave(page(), { title: 'Yard' });

    // A circle's dialog shows its measurements; the unit link there flips that box and the setting.
    await drawShape(page(), 'circle', [[250, 550], [330, 550]]);
    const dialogBox = page().locator('.dwg-dialog-metrics .metrics-box');
    expect(await dialogBox.innerText()).toMatch(/Circumference: [\d,.]+ k?m\s+Diameter: [\d,.]+ k?m\s+Area: [\d,.]+ k?m²/);
    await dialogBox.locator('.metric-toggle').click();
    await expect.poll(() => dialogBox.innerText()).toMatch(/Circumference: [\d,.]+ (mi|yd)[\s\S]*Area: [\d,.]+ (mi|yd)²/);
    expect(await dialogBox.locator('.metric-toggle').textContent()).toContain('show m');
    expect(await readLocal(page(), 'pins-metric')).toBe('0');
    await dialogBox.locator('.metric-toggle').click();
    expect(await readLocal(page(), 'pins-metric')).toBe('1');
    await fillAndSave(page(), {}); // no title: stored as "Drawing"

    expect(await arrowheads(page()).count()).toBe(1); // the line's; the polygon's arrow draws nothing
    await screenshot(page(), 'drawings-shapes');

    // The store holds sealed features only; opened, they are what was drawn.
    const stored = await storedDrawings(page());
    expect(stored.map((d) => d.feature.geometry.type).sort()).toEqual(['LineString', 'Point', 'Polygon', 'Polygon']);
    for (const { record, feature } of stored) {
      expect(feature.id).toBe(record.drawing_id);
      expect(JSON.stringify(record)).not.toMatch(/Trail|Ridge|Field|Yard/);
    }
    const line = await byTitle(page(), 'Trail');
    expect(line.feature.properties).toMatchObject({ note: 'Ridge path', color: '#16a34a', arrow: true });
    expect(line.feature.geometry.coordinates).toHaveLength(3);
    expect(line.record.media).toMatchObject({ type: 'application/octet-stream', name: 'notes.bin' });
    const ring = (await byTitle(page(), 'Field')).feature.geometry.coordinates as Point[][];
    expect(ring[0]).toHaveLength(5);
    expect(ring[0]![4]).toEqual(ring[0]![0]);
    const circle = await byTitle(page(), 'Drawing');
    expect(circle.feature.geometry.type).toBe('Point');
    expect(circle.feature.properties.radius).toBeGreaterThan(0);

    // After a restart every drawing is back, with its arrowhead.
    await restart(app!);
    await expect.poll(() => shapes(page()).count()).toBe(4);
    expect(await arrowheads(page()).count()).toBe(1);
    expect(await shapes(page()).nth(await shapeIndex(page(), line.record.drawing_id)).getAttribute('stroke')).toBe('#16a34a');

    // The line's popup: title, note, length, and a download link giving back the exact bytes.
    await openPopupOf(page(), await shapeIndex(page(), line.record.drawing_id));
    expect(await popup(page()).locator('b').first().textContent()).toBe('Trail');
    expect(await popup(page()).innerText()).toContain('Ridge path');
    expect(await popup(page()).locator('.metrics-box').innerText()).toMatch(/^Length: [\d,.]+ k?m/);
    const link = popup(page()).locator('.dwg-attachment');
    expect(await link.textContent()).toBe('notes.bin');
    const [download] = await Promise.all([page().waitForEvent('download'), link.click()]);
    expect(download.suggestedFilename()).toBe('notes.bin');
    expect((await readFile((await download.path())!)).equals(attachment)).toBe(true);

    // The popup's unit link flips only its own box.
    await popup(page()).locator('.metric-toggle').click();
    await expect.poll(() => popup(page()).locator('.metrics-box').innerText()).toMatch(/^Length: [\d,.]+ (mi|yd)/);
    expect(await readLocal(page(), 'pins-metric')).toBe('0');

    // Edit the line: texts, colour and arrow change; geometry, id and attachment stay.
    await popup(page()).locator('.edit-dwg-btn').click();
    await page().locator('#edit-dwg-title').waitFor();
    expect(await page().locator('.dialog-panel h3').textContent()).toBe('Edit Drawing');
    expect(await page().inputValue('#edit-dwg-title')).toBe('Trail');
    expect(await page().inputValue('#edit-dwg-color')).toBe('#16a34a');
    expect(await page().isChecked('#edit-dwg-arrow')).toBe(true);
    expect(await page().locator('.dialog-panel input[type="file"], .dialog-panel .metrics-box').count()).toBe(0);
    await page().fill('#edit-dwg-title', 'Trail north');
    await page().click('#edit-dwg-color-picker .color-preset[data-color="#ef4444"]');
    await page().uncheck('#edit-dwg-arrow');
    await page().press('#edit-dwg-title', 'Enter');
    await expect.poll(() => arrowheads(page()).count()).toBe(0);
    await expect.poll(() => popup(page()).count()).toBe(0);
    const edited = await byTitle(page(), 'Trail north');
    expect(edited.record.drawing_id).toBe(line.record.drawing_id);
    expect(edited.record.media).toEqual(line.record.media);
    expect(edited.feature.geometry).toEqual(line.feature.geometry);
    expect(edited.feature.id).toBe(line.feature.id);
    expect(edited.feature.properties).toMatchObject({ color: '#ef4444', arrow: false, note: 'Ridge path' });
    await expect.poll(() => historyText(page())).toContain('Drawing edited: Trail north');

    // Edit the circle: its radius stays. The popup shows imperial units now, built at this load.
    await openPopupOf(page(), await shapeIndex(page(), circle.record.drawing_id));
    expect(await popup(page()).locator('.metrics-box').innerText()).toMatch(/Circumference: [\d,.]+ (mi|yd)/);
    await popup(page()).locator('.edit-dwg-btn').click();
    expect(await page().inputValue('#edit-dwg-title')).toBe('Drawing');
    await page().fill('#edit-dwg-title', 'Ring');
    await page().click('#edit-dwg-save');
    await expect.poll(() => page().locator('#edit-dwg-title').count()).toBe(0);
    await expect.poll(() => popup(page()).count()).toBe(0);
    await expect.poll(async () => (await byTitle(page(), 'Ring'))?.feature.properties.radius).toBe(circle.feature.properties.radius);
    expect((await byTitle(page(), 'Ring')).feature.geometry).toEqual(circle.feature.geometry);

    // Delete the rectangle after the confirmation; a "no" keeps it.
    const yard = await byTitle(page(), 'Yard');
    await openPopupOf(page(), await shapeIndex(page(), yard.record.drawing_id));
    answerDialogs(app!, false);
    await popup(page()).locator('.delete-dwg-btn').click();
    expect(await shapes(page()).count()).toBe(4);
    answerDialogs(app!, true);
    await popup(page()).locator('.delete-dwg-btn').click();
    await expect.poll(() => shapes(page()).count()).toBe(3);
    expect(app!.dialogs.filter((d) => d.type === 'confirm').map((d) => d.message)).toEqual(['Delete?', 'Delete?']);
    expect((await storedDrawings(page())).map((d) => d.feature.properties.title).sort()).toEqual(['Field', 'Ring', 'Trail north']);
    await expect.poll(() => historyText(page())).toContain(`Drawing deleted: ${yard.record.drawing_id.slice(0, 8)}`);
  });

  test('free-hand: a stroke is simplified and waits for Save or Discard; a tap is dropped; one stroke per arming', async () => {
    const inst = (app = (await startInstances(1))[0]!);
    const page = inst.page;
    const button = page.locator('#free-draw-btn');
    const container = page.locator('#map-container');
    const mode = () =>
      Promise.all([
        button.evaluate((b) => getComputedStyle(b).backgroundColor),
        container.evaluate((c) => [c.style.cursor, c.style.touchAction].join('|')),
      ]);
    const [violet, deep] = [await cssColor(page, '#7c3aed'), await cssColor(page, '#5b21b6')];
    expect([await button.textContent(), await button.getAttribute('title')]).toEqual(['✏️', 'Free Draw Mode']);

    await button.click();
    expect(await mode()).toEqual([deep, 'crosshair|none']);
    await button.click();
    expect(await mode()).toEqual([violet, '|']);

    // A tap: dropped, and the mode is over.
    await button.click();
    await page.mouse.click(400, 400);
    expect(await mode()).toEqual([violet, '|']);
    expect(await page.locator('.fh-actions').count()).toBe(0);
    expect(await shapes(page).count()).toBe(0);

    // A long stroke along a straight line: many raw points, few kept.
    const stroke = async (): Promise<void> => {
      await button.click();
      await page.mouse.move(300, 400);
      await page.mouse.down();
      await page.mouse.move(700, 400, { steps: 120 });
      await page.mouse.move(700, 250, { steps: 60 });
      await page.mouse.up();
      await page.locator('.fh-actions').waitFor();
      expect(await mode()).toEqual([violet, '|']);
    };
    await stroke();
    expect(await shapes(page).count()).toBe(1);

    // The Save / Discard pair sits by the stroke's north-east corner and follows the map.
    const pairAt = () => page.locator('.fh-actions').evaluate((e) => [parseFloat((e as HTMLElement).style.left), parseFloat((e as HTMLElement).style.top)]);
    const [x0, y0] = await pairAt();
    const box = (await container.boundingBox())!;
    expect(Math.abs(x0! - (700 - box.x - 80))).toBeLessThan(2);
    expect(Math.abs(y0! - (250 - box.y - 36))).toBeLessThan(2);
    const strokeBefore = (await shapes(page).first().boundingBox())!;
    await drag(page, [200, 600], [300, 650]);
    await page.waitForTimeout(500); // the map's inertia
    const strokeAfter = (await shapes(page).first().boundingBox())!;
    const [x1, y1] = await pairAt();
    expect(strokeAfter.x - strokeBefore.x).toBeGreaterThan(50);
    expect(Math.abs(x1! - x0! - (strokeAfter.x - strokeBefore.x))).toBeLessThan(2);
    expect(Math.abs(y1! - y0! - (strokeAfter.y - strokeBefore.y))).toBeLessThan(2);

    await page.click('#fh-discard');
    expect(await page.locator('.fh-actions').count()).toBe(0);
    expect(await shapes(page).count()).toBe(0);
    expect(await readStore(page, 'drawings')).toEqual([]);

    await stroke();
    await page.click('#fh-save');
    await page.locator('#drawing-title').waitFor();
    expect(await page.locator('.dwg-dialog-metrics').count()).toBe(0);
    await page.click('#drawing-save');
    await expect.poll(() => storedDrawings(page)).toHaveLength(1);
    const { feature } = (await storedDrawings(page))[0]!;
    expect(feature.geometry.type).toBe('LineString');
    expect(feature.properties.title).toBe('Drawing');
    // A right angle keeps its corner and both ends, and nothing of the 180 steps between.
    expect((feature.geometry.coordinates as Point[]).length).toBe(3);
    await expect.poll(() => shapes(page).count()).toBe(1);
  });

  test('arrowheads leave with their drawings on a set switch; a drawing sealed under another key is skipped', async () => {
    const inst = (app = (await startInstances(1))[0]!);
    const page = inst.page;
    await drawShape(page, 'polyline', [[300, 300], [500, 300]]);
    await fillAndSave(page, { title: 'East', arrow: true });
    expect(await arrowheads(page).count()).toBe(1);
    const [home] = await readStore<SetRecord>(page, 'teams');

    // A stray record of this set that does not open: not drawn, no message.
    await putRecords(page, 'drawings', [
      { drawing_id: 'ffffffff-0000-4000-8000-000000000000', team_id: home!.team_id, encrypted_geojson: '00'.repeat(40), nonce: '00'.repeat(12) },
    ]);

    await page.click('#tabs-row .sets-open-btn');
    answerDialogs(inst, 'Second');
    await page.click('#sets-modal-new');
    await expect.poll(() => page.locator('#tabs-row .current-set-name').textContent()).toBe('Second');
    expect(await arrowheads(page).count()).toBe(0);
    expect(await shapes(page).count()).toBe(0);

    await page.locator(`#sets-list .set-row[data-sid="${home!.team_id}"] .set-name-display`).click();
    await expect.poll(() => shapes(page).count()).toBe(1);
    expect(await arrowheads(page).count()).toBe(1);
  });
});
