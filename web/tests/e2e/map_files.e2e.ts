// Map files of other tools: GPX, KML and GeoJSON imported into the open set (sealed, drawn, names
// shown as text), what cannot be read refused with its message and nothing stored, the open set
// exported as GeoJSON, GPX and KML after the warning, an export read back into an empty set, and an
// imported file reaching a connected peer.
import { closeSync, openSync, writeSync, ftruncateSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { zipSync } from 'fflate';
import { describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import type { DrawingRecord, PinRecord, SetRecord } from '../../store/records';
import { answerDialogs, captureDownload, instancesPerTest, readStore, type Instance } from './harness';
import { clickBar, markers, openSet, pair, pinTitles, switchTo } from './sync_steps';

const { start } = instancesPerTest();

const EVIL = '<img src=x onerror=alert(1)>';
const xml = (text: string): string => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

const GPX = `<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="a field unit" xmlns="http://www.topografix.com/GPX/1/1">
  <wpt lat="47.3769" lon="8.5417"><name>Zürich</name><desc>Lake side</desc></wpt>
  <wpt lat="47.3500" lon="8.5800"><name>${xml(EVIL)}</name></wpt>
  <trk><name>Two legs</name>
    <trkseg><trkpt lat="47.0" lon="8.0"/><trkpt lat="47.1" lon="8.1"/><trkpt lat="47.2" lon="8.1"/></trkseg>
    <trkseg><trkpt lat="47.3" lon="8.2"/><trkpt lat="47.4" lon="8.3"/></trkseg>
  </trk>
</gpx>`;

const GEOJSON = JSON.stringify({
  type: 'FeatureCollection',
  features: [
    { type: 'Feature', geometry: { type: 'Point', coordinates: [2.35, 48.85] }, properties: { name: 'Paris', description: 'Capital', 'marker-color': '#2563eb' } },
    { type: 'Feature', geometry: { type: 'LineString', coordinates: [[2.3, 48.8], [2.4, 48.9]] }, properties: { name: 'Walk', stroke: '#16a34a' } },
    {
      type: 'Feature',
      geometry: { type: 'Polygon', coordinates: [[[2, 48], [3, 48], [3, 49], [2, 49], [2, 48]], [[2.4, 48.4], [2.6, 48.4], [2.6, 48.6], [2.4, 48.4]]] },
      properties: { name: 'Ring' },
    },
    { type: 'Feature', geometry: { type: 'Point', coordinates: [2.2, 48.7] }, properties: { name: 'Around', radius: 500 } },
    { type: 'Feature', geometry: null, properties: { name: 'Nowhere' } },
  ],
});

const file = (name: string, text: string | Uint8Array) => ({ name, mimeType: 'application/octet-stream', buffer: Buffer.from(text) });

async function importThrough(page: Page, chosen: { name: string; mimeType: string; buffer: Buffer } | string): Promise<void> {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), clickBar(page, 'import-btn')]);
  await chooser.setFiles(chosen);
}

const alerts = (inst: Instance): string[] => inst.dialogs.filter((d) => d.type === 'alert').map((d) => d.message);
const lastToast = (page: Page) => page.locator('.toast').last();

async function counts(page: Page, setId: string): Promise<[number, number]> {
  const pins = (await readStore<PinRecord>(page, 'pins')).filter((p) => p.team_id === setId).length;
  const drawings = (await readStore<DrawingRecord>(page, 'drawings')).filter((d) => d.team_id === setId).length;
  return [pins, drawings];
}

describe('map files of other tools', () => {
  test('a GPX imports sealed into the open set with a summary; names stay text; what cannot be read is refused with its message and stores nothing', async () => {
    const [inst] = (await start(1)) as [Instance];
    const { page } = inst;
    const setId = (await openSet(page))!;
    await importThrough(page, file('trip.gpx', GPX));
    await expect.poll(() => lastToast(page).textContent(), { timeout: 30_000 }).toBe('2 pins and 2 drawings imported');
    expect(await pinTitles(page, setId)).toEqual([EVIL, 'Zürich'].sort());
    expect(await counts(page, setId)).toEqual([2, 2]);
    // Sealed: nothing of the file in the clear in the store.
    expect(JSON.stringify(await readStore(page, 'pins'))).not.toContain('Zürich');
    // The map shows where the file's contents are.
    await expect.poll(() => markers(page).count()).toBe(2);
    for (const marker of await markers(page).all()) await marker.click();
    await expect.poll(async () => (await page.locator('.leaflet-popup-content').allTextContents()).some((t) => t.includes(EVIL))).toBe(true);
    expect(await page.locator('img[src="x"]').count()).toBe(0);

    // Refused: broken XML, a file of no known kind, an archive that unpacks past its bound, a file
    // too big to import. Each says why; none stores anything.
    const bomb = zipSync({ 'doc.kml': new Uint8Array(80 * 1024 * 1024) }, { level: 9 });
    const dir = mkdtempSync(join(tmpdir(), 'roamlet-big-'));
    const big = join(dir, 'huge.geojson');
    const fd = openSync(big, 'w');
    writeSync(fd, '{"type":"FeatureCollection","features":[');
    ftruncateSync(fd, 201 * 1024 * 1024);
    closeSync(fd);
    try {
      for (const [chosen, message] of [
        [file('broken.gpx', '<gpx version="1.1"><wpt lat="1" lon="2"><name>x</wpt>'), 'This file could not be read: it is damaged or not what its name says.'],
        [file('notes.txt', 'just some words'), 'Invalid data'],
        [file('bomb.kmz', bomb), 'This KMZ file unpacks to more than 64 MB, too much to import.'],
        [big, 'This file is too big to import (at most 200 MB).'],
      ] as const) {
        const before = alerts(inst).length;
        await importThrough(page, chosen);
        await expect.poll(() => alerts(inst).slice(before), { timeout: 30_000 }).toEqual([message]);
        expect(await counts(page, setId)).toEqual([2, 2]);
      }
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('the open set exports as GeoJSON, GPX and KML after the warning, and a GeoJSON export reads back into an empty set', async () => {
    const [inst] = (await start(1)) as [Instance];
    const { page } = inst;
    const setId = (await openSet(page))!;
    await importThrough(page, file('paris.json', GEOJSON));
    await expect.poll(() => lastToast(page).textContent(), { timeout: 30_000 }).toBe('1 pin and 3 drawings imported; 1 skipped: 1 without coordinates');

    // Declined warning: no file.
    answerDialogs(inst, false);
    await clickBar(page, 'export-btn');
    await page.click('#export-geojson');
    await expect.poll(() => inst.dialogs.filter((d) => d.type === 'confirm').length).toBe(1);
    expect(inst.dialogs.at(-1)!.message).toBe('This file is not encrypted: anyone who gets it can read every pin and drawing in it. Export anyway?');

    const exported: Record<string, { name: string; text: string }> = {};
    for (const kind of ['geojson', 'gpx', 'kml']) {
      answerDialogs(inst, true);
      exported[kind] = await captureDownload(page, async () => {
        await clickBar(page, 'export-btn');
        await page.click(`#export-${kind}`);
      });
    }
    expect(Object.values(exported).map((e) => e.name)).toEqual(['Default.geojson', 'Default.gpx', 'Default.kml']);
    const collection = JSON.parse(exported.geojson!.text) as { features: { properties: Record<string, unknown>; geometry: { type: string } }[] };
    expect(collection.features.map((f) => [f.properties.name, f.geometry.type]).sort()).toEqual([
      ['Around', 'Point'],
      ['Paris', 'Point'],
      ['Ring', 'Polygon'],
      ['Walk', 'LineString'],
    ]);
    for (const kind of ['gpx', 'kml']) for (const name of ['Paris', 'Walk', 'Ring', 'Around']) expect(exported[kind]!.text).toContain(name);

    // Into an empty set: the same pins and drawings, the circle still a circle.
    await page.click('#tabs-row .sets-open-btn');
    answerDialogs(inst, 'Copy');
    await page.click('#sets-modal-new');
    await expect.poll(() => page.locator('#tabs-row .current-set-name').textContent()).toBe('Copy');
    if (await page.locator('#sets-modal-close').isVisible()) await page.click('#sets-modal-close');
    const copy = (await openSet(page))!;
    expect(copy).not.toBe(setId);
    await importThrough(page, file('Default.geojson', exported.geojson!.text));
    await expect.poll(() => lastToast(page).textContent(), { timeout: 30_000 }).toBe('1 pin and 3 drawings imported');
    expect(await counts(page, copy)).toEqual([1, 3]);
    expect(await pinTitles(page, copy)).toEqual(['Paris']);
  });

  test('a file dropped on the map reaches a connected peer like any new pin', async () => {
    const [a, b] = (await start(2)) as [Instance, Instance];
    const setA = (await openSet(a.page))!;
    await pair(a, b);
    await expect.poll(async () => (await readStore<SetRecord>(b.page, 'teams')).some((s) => s.team_id === setA)).toBe(true);
    await switchTo(b.page, setA);
    await a.page.evaluate((text) => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([text], 'trip.gpx'));
      const map = document.getElementById('map-container')!;
      map.dispatchEvent(new DragEvent('dragover', { dataTransfer: transfer, bubbles: true, cancelable: true }));
      map.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }, GPX);
    await expect.poll(() => pinTitles(b.page, setA), { timeout: 30_000 }).toEqual([EVIL, 'Zürich'].sort());
    await expect.poll(async () => (await counts(b.page, setA))[1], { timeout: 30_000 }).toBe(2);
  });
});
