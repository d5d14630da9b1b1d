// Key rotation through the top bar: refusing changes nothing; accepting re-seals every record that
// opens under a new DEK, keeps the key pair, leaves the rest untouched, and survives a reload.
import { afterAll, afterEach, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import type { DrawingRecord, PinRecord, SetRecord } from '../../store/records';
import {
  answerDialogs,
  appErrors,
  cssColor,
  nodeCore,
  openSetKeys,
  putRecords,
  readStore,
  redrawOpenSet,
  startInstances,
  stopAll,
  stopInstance,
  waitForStarted,
  type Instance,
} from './harness';

afterAll(stopAll);

let app: Instance | undefined;
afterEach(async () => {
  if (!app) return;
  expect(appErrors(app)).toEqual([]);
  await stopInstance(app);
  app = undefined;
});

const markers = (page: Page) => page.locator('.leaflet-marker-pane .leaflet-marker-icon');
const shapes = (page: Page) => page.locator('.leaflet-overlay-pane path.leaflet-interactive');

const storeOf = async (page: Page) => ({
  teams: await readStore<SetRecord>(page, 'teams'),
  pins: await readStore<PinRecord>(page, 'pins'),
  drawings: await readStore<DrawingRecord>(page, 'drawings'),
});

async function clickRotate(page: Page): Promise<void> {
  if (await page.locator('#top-bar.hidden').count()) await page.click('#menu-toggle');
  await page.click('#top-bar #rotate-btn');
}

describe('key rotation', () => {
  test('refused: nothing changes; accepted: a new DEK for every record that opens, the rest untouched', async () => {
    const inst = (await startInstances(1))[0]!;
    app = inst;
    const { page } = inst;
    const c = await nodeCore();
    const { set, dek } = await openSetKeys(page);
    const other = c.generate_dek();

    const pin = (title: string, lng: number, key: Uint8Array, media?: number[]): PinRecord => {
      const s = c.encrypt_pin_data(title, `about ${title}`, 51.5, lng, '#ec4899', key);
      const record: PinRecord = { pin_id: c.generate_uuid(), team_id: set.team_id, ciphertext: s.ciphertext, nonce: s.nonce, ts: 42 };
      if (media) {
        const m = c.encrypt_raw_bytes(new Uint8Array(media), key);
        record.media = { type: 'image/png', name: 'x.png', ciphertext: m.ciphertext, nonce: m.nonce };
      }
      return record;
    };
    const drawing = (title: string, key: Uint8Array): DrawingRecord => {
      const id = c.generate_uuid();
      const text = JSON.stringify({ type: 'Feature', id, geometry: { type: 'LineString', coordinates: [[-1, 51], [1, 52]] }, properties: { title } });
      const s = c.encrypt_geojson(text, key);
      return { drawing_id: id, team_id: set.team_id, encrypted_geojson: s.ciphertext, nonce: s.nonce };
    };
    const foreignPin = pin('Foreign', 0, other);
    const foreignDrawing = drawing('Foreign', other);
    await putRecords(page, 'pins', [pin('One', -1, dek, [1, 2, 3]), pin('Two', 1, dek), foreignPin]);
    await putRecords(page, 'drawings', [drawing('Route', dek), foreignDrawing]);
    await redrawOpenSet(page);
    await expect.poll(() => markers(page).count()).toBe(2);
    await expect.poll(() => shapes(page).count()).toBe(1);
    const before = await storeOf(page);

    answerDialogs(inst, false);
    await clickRotate(page);
    expect(inst.dialogs).toEqual([{ type: 'confirm', message: 'Rotate encryption keys? This re-encrypts all data with a new key.' }]);
    expect(await storeOf(page)).toEqual(before);

    answerDialogs(inst, true);
    await clickRotate(page);
    const toast = page.locator('.toast', { hasText: 'Keys rotated' });
    await toast.waitFor();
    expect(await toast.evaluate((e) => getComputedStyle(e).backgroundColor)).toBe(await cssColor(page, '#16a34a'));

    const after = await storeOf(page);
    const [rotated] = after.teams;
    expect(after.teams).toHaveLength(1);
    // Only the wrapped DEK and the key generation change.
    expect({ ...rotated, wrapped_dek: '' }).toEqual({ ...set, wrapped_dek: '', key_version: 1, key_id: rotated!.key_id });
    expect(rotated!.wrapped_dek).not.toBe(set.wrapped_dek);
    const newDek = c.unwrap_dek(rotated!.wrapped_dek, rotated!.secret_key);
    expect(Buffer.from(newDek).equals(Buffer.from(dek))).toBe(false);

    const byId = <T>(list: T[], key: keyof T) => new Map(list.map((r) => [r[key] as string, r]));
    const pinsBefore = byId(before.pins, 'pin_id');
    for (const p of after.pins) {
      const old = pinsBefore.get(p.pin_id)!;
      if (p.pin_id === foreignPin.pin_id) {
        expect(p).toEqual(old);
        continue;
      }
      // Same payload and attachment under the new DEK; every other field kept.
      expect(c.decrypt_pin_data(p.ciphertext, p.nonce, newDek)).toEqual(c.decrypt_pin_data(old.ciphertext, old.nonce, dek));
      expect(() => c.decrypt_pin_data(p.ciphertext, p.nonce, dek)).toThrow();
      if (old.media) {
        expect([...c.decrypt_raw_bytes(p.media!.ciphertext, p.media!.nonce, newDek)]).toEqual([1, 2, 3]);
        expect({ ...p.media, ciphertext: '', nonce: '' }).toEqual({ ...old.media, ciphertext: '', nonce: '' });
      }
      expect({ ...p, ciphertext: '', nonce: '', media: undefined }).toEqual({ ...old, ciphertext: '', nonce: '', media: undefined });
    }
    const drawingsBefore = byId(before.drawings, 'drawing_id');
    for (const d of after.drawings) {
      const old = drawingsBefore.get(d.drawing_id)!;
      if (d.drawing_id === foreignDrawing.drawing_id) expect(d).toEqual(old);
      else expect(c.decrypt_geojson(d.encrypted_geojson, d.nonce, newDek)).toBe(c.decrypt_geojson(old.encrypted_geojson, old.nonce, dek));
    }

    // Drawn again under the new DEK, and still after a reload (the stored wrapped DEK opens them).
    await expect.poll(() => markers(page).count()).toBe(2);
    await expect.poll(() => shapes(page).count()).toBe(1);
    await page.reload();
    await waitForStarted(page);
    await expect.poll(() => markers(page).count()).toBe(2);
    await expect.poll(() => shapes(page).count()).toBe(1);
    expect(inst.dialogs.filter((d) => d.type === 'alert')).toEqual([]);
  });
});
