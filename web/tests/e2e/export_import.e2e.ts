// Export and import through the top bar: the exact file, password sealing, moving a set to another
// device, refused files, odd documents, and the same file imported twice on one device.
import { afterAll, afterEach, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import type { DrawingRecord, PinRecord, SetRecord, SetSettings } from '../../store/records';
import {
  answerDialogs,
  appErrors,
  captureDownload,
  chooseFile,
  nodeCore,
  openSetKeys,
  putRecords,
  readLocal,
  readStore,
  redrawOpenSet,
  screenshot,
  startInstances,
  stopAll,
  stopInstance,
  type Instance,
} from './harness';

afterAll(stopAll);

let apps: Instance[] = [];
afterEach(async () => {
  for (const app of apps) {
    expect(appErrors(app)).toEqual([]);
    await stopInstance(app);
  }
  apps = [];
});

const PNG_1X1 = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
);

// The top bar starts hidden behind the menu toggle.
async function clickTopBar(page: Page, id: string): Promise<void> {
  if (await page.locator('#top-bar.hidden').count()) await page.click('#menu-toggle');
  await page.click(`#top-bar #${id}`);
}

const markers = (page: Page) => page.locator('.leaflet-marker-pane .leaflet-marker-icon');
const shapes = (page: Page) => page.locator('.leaflet-overlay-pane path.leaflet-interactive');
const openSetName = (page: Page): Promise<string | null> => page.locator('#tabs-row .current-set-name').textContent();
const alerts = (app: Instance): string[] => app.dialogs.filter((d) => d.type === 'alert').map((d) => d.message);

async function storeOf(page: Page) {
  return {
    teams: await readStore<SetRecord>(page, 'teams'),
    pins: await readStore<PinRecord>(page, 'pins'),
    drawings: await readStore<DrawingRecord>(page, 'drawings'),
    settings: await readStore<SetSettings>(page, 'settings'),
  };
}

// Creates and opens a map through the Saved Maps dialog.
async function newMap(app: Instance, name: string): Promise<void> {
  await app.page.click('#tabs-row .sets-open-btn');
  answerDialogs(app, name);
  await app.page.click('#sets-modal-new');
  await expect.poll(() => openSetName(app.page)).toBe(name);
  await app.page.click('#sets-modal-close');
}

// Three pins (one with an image) and two drawings (one with a file) in the open set, sealed in the
// test process under the set's DEK, as the page would have stored them.
async function seedOpenSet(page: Page): Promise<{ set: SetRecord; dek: Uint8Array }> {
  const c = await nodeCore();
  const { set, dek } = await openSetKeys(page);
  const sealPin = (title: string, lat: number, lng: number, media?: Buffer): PinRecord => {
    const sealed = c.encrypt_pin_data(title, `note of ${title}`, lat, lng, '#7c3aed', dek);
    const pin: PinRecord = { pin_id: c.generate_uuid(), team_id: set.team_id, ciphertext: sealed.ciphertext, nonce: sealed.nonce };
    if (media) {
      const file = c.encrypt_raw_bytes(media, dek);
      pin.media = { type: 'image/png', name: 'dot.png', ciphertext: file.ciphertext, nonce: file.nonce };
    }
    return pin;
  };
  const sealDrawing = (geometry: object, title: string, file?: string): DrawingRecord => {
    const id = c.generate_uuid();
    const sealed = c.encrypt_geojson(JSON.stringify({ type: 'Feature', id, geometry, properties: { title, note: '', color: '#ef4444' } }), dek);
    const drawing: DrawingRecord = { drawing_id: id, team_id: set.team_id, encrypted_geojson: sealed.ciphertext, nonce: sealed.nonce };
    if (file) {
      const media = c.encrypt_raw_bytes(Buffer.from(file), dek);
      drawing.media = { type: 'text/plain', name: 'notes.txt', ciphertext: media.ciphertext, nonce: media.nonce };
    }
    return drawing;
  };
  await putRecords(page, 'pins', [
    sealPin('Harbour', 51.5, -0.1, PNG_1X1),
    sealPin(`<b>"Tom's" & Co</b>`, 52.5, 1.5),
    { ...sealPin('From a peer', 50.5, -2), ts: 1_700_000_000_000, relayed_by: 'someone' },
  ]);
  await putRecords(page, 'drawings', [
    sealDrawing({ type: 'LineString', coordinates: [[-1, 51], [1, 52]] }, 'Route'),
    sealDrawing({ type: 'Polygon', coordinates: [[[-2, 50], [0, 50], [0, 51], [-2, 50]]] }, 'Field', 'plan'),
  ]);
  await redrawOpenSet(page);
  await expect.poll(() => markers(page).count()).toBe(3);
  await expect.poll(() => shapes(page).count()).toBe(2);
  return { set, dek };
}

// Records the text of every busy notice the page shows from now on.
const recordBusyNotices = (page: Page): Promise<void> =>
  page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { __busy: string[] }).__busy = seen;
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) {
          if (node instanceof HTMLElement && node.classList.contains('busy-indicator')) seen.push(node.textContent ?? '');
        }
      }
    }).observe(document.body, { childList: true });
  });
const busyNotices = (page: Page): Promise<string[]> => page.evaluate(() => (window as unknown as { __busy: string[] }).__busy);

// Where the markers' points lie on the screen, sorted, so two views of the same pins compare.
const markerPoints = (page: Page): Promise<number[][]> =>
  markers(page).evaluateAll((els) =>
    els
      .map((e) => {
        const r = e.getBoundingClientRect();
        return [r.left + r.width / 2, r.bottom];
      })
      .sort((a, b) => a[0]! - b[0]!),
  );

const exportThrough = (page: Page, password: string) =>
  captureDownload(page, async () => {
    await clickTopBar(page, 'export-btn');
    await page.click('#export-roamlet');
    await page.fill('#pwd-input', password);
    await page.click('#pwd-go');
  });

// Opens the file chooser through Import and answers it with `text`.
async function importThrough(page: Page, text: string): Promise<void> {
  const chooser = await chooseFile(page, () => clickTopBar(page, 'import-btn'), {
    name: 'set.txt',
    mimeType: 'text/plain',
    buffer: Buffer.from(text, 'utf8'),
  });
  expect(chooser).toEqual({ multiple: false, accept: '.txt,.json,.geojson,.gpx,.kml,.kmz' });
}

async function answerImportPassword(page: Page, password: string | undefined): Promise<void> {
  await page.locator('#pwd-input').waitFor();
  expect(await page.locator('.dialog-panel h3').textContent()).toBe('Import — enter password:');
  if (password === undefined) {
    await page.click('#pwd-cancel');
    return;
  }
  await page.fill('#pwd-input', password);
  await page.click('#pwd-go');
}

describe('export and import', () => {
  test('plain and sealed files, cancel offers nothing, and the set moves to another device whole', async () => {
    apps = await startInstances(2);
    const [a, b] = apps as [Instance, Instance];
    await newMap(a, 'Alps trip');
    const { set } = await seedOpenSet(a.page);

    // A remembered view: one zoom step in, then a drag.
    await a.page.click('.leaflet-control-zoom-in');
    // Away from the pins and shapes around the centre, so the press lands on the map itself.
    await a.page.mouse.move(200, 600);
    await a.page.mouse.down();
    await a.page.mouse.move(140, 570, { steps: 5 });
    await a.page.mouse.up();
    await expect
      .poll(async () => (await readStore<SetSettings>(a.page, 'settings')).find((s) => s.team_id === set.team_id)?.map_zoom)
      .toBe(6);

    await recordBusyNotices(a.page);
    await recordBusyNotices(b.page);
    const downloads: string[] = [];
    a.page.on('download', (d) => downloads.push(d.suggestedFilename()));

    // Cancel, and a click beside the panel, end the export with no file.
    await clickTopBar(a.page, 'export-btn');
    await a.page.click('#export-roamlet');
    expect(await a.page.locator('.dialog-panel h3').textContent()).toBe('Export — set a password (or leave blank):');
    await a.page.click('#pwd-cancel');
    await clickTopBar(a.page, 'export-btn');
    await a.page.click('#export-roamlet');
    await a.page.mouse.click(5, 5);
    expect(await a.page.locator('.dialog-overlay').count()).toBe(0);
    // The format chooser itself: Cancel and a click beside it end the export too.
    await clickTopBar(a.page, 'export-btn');
    await a.page.click('#export-cancel');
    await clickTopBar(a.page, 'export-btn');
    await a.page.mouse.click(5, 5);
    expect(await a.page.locator('.dialog-overlay').count()).toBe(0);

    // Empty password: the exact plain document, members in order, no whitespace.
    const plain = await exportThrough(a.page, '');
    const stored = await storeOf(a.page);
    const view = stored.settings.find((s) => s.team_id === set.team_id)!;
    const expected = JSON.stringify({
      name: 'Alps trip',
      keys: { public_key: set.public_key, secret_key: set.secret_key, wrapped_dek: set.wrapped_dek },
      map_center: view.map_center,
      map_zoom: 6,
      pins: stored.pins.filter((p) => p.team_id === set.team_id),
      drawings: stored.drawings.filter((d) => d.team_id === set.team_id),
    });
    expect(plain).toEqual({ name: 'Alps trip.txt', text: expected });
    // The first file offered is this one: the cancelled exports offered none.
    expect(downloads).toEqual(['Alps trip.txt']);

    // A password seals the whole document.
    const sealed = await exportThrough(a.page, 'correct horse ☃');
    expect(sealed.name).toBe('Alps trip.txt');
    const match = /^ENCRYPTED:([0-9a-f]{32}):([0-9a-f]+):([0-9a-f]{24})$/.exec(sealed.text);
    expect(match).not.toBeNull();
    const [, salt, ciphertext, nonce] = match!;
    expect(ciphertext!.length).toBe(2 * (Buffer.byteLength(expected) + 16));
    expect((await nodeCore()).decrypt_with_password(ciphertext!, nonce!, salt!, 'correct horse ☃')).toBe(expected);
    expect(a.dialogs).toEqual([{ type: 'prompt', message: 'New map name:' }]);
    expect(await busyNotices(a.page)).toEqual(['Exporting…', 'Exporting…']);
    expect(await a.page.locator('.busy-indicator').count()).toBe(0);

    // On another device: the sealed file opens with the password and becomes a new set.
    const before = await storeOf(b.page);
    await importThrough(b.page, sealed.text);
    await answerImportPassword(b.page, 'correct horse ☃');
    await expect.poll(() => openSetName(b.page)).toBe('Alps trip');
    const newId = (await readLocal(b.page, 'activeSet'))!;
    expect(newId).not.toBe(set.team_id);
    const after = await storeOf(b.page);
    const moved = <T extends { team_id: string }>(records: T[]): T[] =>
      records.filter((r) => r.team_id === set.team_id).map((r) => ({ ...r, team_id: newId }));
    expect(after.teams).toEqual(expect.arrayContaining([...before.teams, { ...set, team_id: newId }]));
    expect(after.teams).toHaveLength(before.teams.length + 1);
    expect(after.pins.filter((p) => p.team_id === newId)).toEqual(moved(stored.pins));
    expect(after.drawings.filter((d) => d.team_id === newId)).toEqual(moved(stored.drawings));
    expect(after.settings.find((s) => s.team_id === newId)).toEqual({ ...view, team_id: newId });

    // It shows what the first device shows, in the same view.
    await expect.poll(() => markers(b.page).count()).toBe(3);
    await expect.poll(() => shapes(b.page).count()).toBe(2);
    const here = (await markerPoints(a.page)).flat();
    const apart = async (): Promise<number> => Math.max(...(await markerPoints(b.page)).flat().map((v, i) => Math.abs(v - here[i]!)));
    await expect.poll(apart).toBeLessThanOrEqual(1);
    const previews: number[] = [];
    for (let i = 0; i < 3; i += 1) {
      // A dispatched click: an open popup may cover the next marker.
      await markers(b.page).nth(i).dispatchEvent('click');
      const img = b.page.locator('.leaflet-popup-content').last().locator('img.pin-preview');
      if ((await img.count()) > 0) {
        await expect.poll(() => img.evaluate((e) => (e as HTMLImageElement).naturalWidth)).toBe(1);
        previews.push(i);
      }
    }
    expect(previews).toHaveLength(1);
    await screenshot(b.page, 'import-moved-set');
    expect(await busyNotices(b.page)).toEqual(['Importing…']);
    expect(await b.page.locator('.busy-indicator').count()).toBe(0);
    expect(alerts(b)).toEqual([]);
  });

  test('a set with attachments of several MiB, sealed under a password, comes back identical on another device', async () => {
    apps = await startInstances(2);
    const [a, b] = apps as [Instance, Instance];
    await newMap(a, 'Big files ☕');
    const c = await nodeCore();
    const { set, dek } = await openSetKeys(a.page);
    // One attachment past several slices of reading and of the core's buffers, one about one
    // buffer, and a pin with none.
    const sizes = [5 * 1024 * 1024 + 3, 256 * 1024 - 1, 0];
    const files = sizes.map((size, n) => Buffer.from(Uint8Array.from({ length: size }, (_, i) => (i * 13 + n) & 255)));
    const pins: PinRecord[] = files.map((bytes, i) => {
      const sealed = c.encrypt_pin_data(`Pin ${i}`, '', 50 + i, i, '#7c3aed', dek);
      const pin: PinRecord = { pin_id: c.generate_uuid(), team_id: set.team_id, ciphertext: sealed.ciphertext, nonce: sealed.nonce };
      if (bytes.length > 0) {
        const media = c.encrypt_raw_bytes(bytes, dek);
        pin.media = { type: 'application/pdf', name: `file-${i}.pdf`, ciphertext: media.ciphertext, nonce: media.nonce };
      }
      return pin;
    });
    await putRecords(a.page, 'pins', pins);
    await redrawOpenSet(a.page);
    await expect.poll(() => markers(a.page).count()).toBe(3);

    const plain = await exportThrough(a.page, '');
    const sealed = await exportThrough(a.page, 'big ☃');
    const [prefix, salt, ciphertext, nonce, ...rest] = sealed.text.split(':');
    expect([prefix, rest]).toEqual(['ENCRYPTED', []]);
    expect(c.decrypt_with_password(ciphertext!, nonce!, salt!, 'big ☃')).toBe(plain.text);

    await importThrough(b.page, sealed.text);
    await answerImportPassword(b.page, 'big ☃');
    await expect.poll(() => openSetName(b.page), { timeout: 60_000 }).toBe('Big files ☕');
    const newId = (await readLocal(b.page, 'activeSet'))!;
    const imported = (await readStore<PinRecord>(b.page, 'pins')).filter((p) => p.team_id === newId);
    const moved = (await readStore<PinRecord>(a.page, 'pins')).filter((p) => p.team_id === set.team_id).map((p) => ({ ...p, team_id: newId }));
    expect(imported).toEqual(moved);
    const opened = imported.filter((p) => p.media).map((p) => {
      const media = p.media as { ciphertext: string; nonce: string };
      return Buffer.from(c.decrypt_raw_bytes(media.ciphertext, media.nonce, dek));
    });
    expect(opened.map((bytes) => bytes.length).sort()).toEqual(sizes.filter((n) => n > 0).sort());
    expect(opened.every((bytes) => files.some((f) => f.equals(bytes)))).toBe(true);
    await expect.poll(() => markers(b.page).count()).toBe(3);
    expect(alerts(b)).toEqual([]);
  });

  test('refused files alert and store nothing; odd documents import as the rules say', async () => {
    apps = await startInstances(1);
    const [app] = apps as [Instance];
    const { page } = app;
    const c = await nodeCore();
    const sealedDoc = (password: string): string => {
      const out = c.encrypt_with_password('{"name":"Secret","pins":[]}', password);
      return `ENCRYPTED:${out.salt}:${out.ciphertext}:${out.nonce}`;
    };
    const before = await storeOf(page);
    const openBefore = await readLocal(page, 'activeSet');

    const refused: Array<[string, string, string | undefined, string]> = [
      ['wrong password', sealedDoc('right'), 'wrong', 'Wrong password or invalid data'],
      ['empty password (Cancel)', sealedDoc('right'), undefined, 'Wrong password or invalid data'],
      ['damaged sealed text', sealedDoc('right').slice(0, 60), 'right', 'Wrong password or invalid data'],
      ['not JSON', 'hello {', undefined, 'Invalid data'],
      ['anything before the prefix', ` ${sealedDoc('right')}`, undefined, 'Invalid data'],
      ['JSON null', 'null', undefined, 'Invalid data'],
    ];
    for (const [label, text, password, message] of refused) {
      const seen = app.dialogs.length;
      await importThrough(page, text);
      if (text.startsWith('ENCRYPTED:')) await answerImportPassword(page, password);
      await expect.poll(() => app.dialogs.length, { message: label }).toBe(seen + 1);
      expect(app.dialogs.at(-1), label).toEqual({ type: 'alert', message });
      expect(await storeOf(page), label).toEqual(before);
      expect(await readLocal(page, 'activeSet'), label).toBe(openBefore);
      expect(await page.locator('.busy-indicator').count(), label).toBe(0);
    }

    // Keys, an empty name and zoom 0: opens as "Imported" at zoom 5, centred on the file's view.
    const keys = c.generate_user_keypair();
    const dek = c.generate_dek();
    const publicHex = c.encode_hex(keys.public);
    const pinAt = (lng: number): PinRecord => {
      const s = c.encrypt_pin_data('p', '', 48.85, lng, '#2563eb', dek);
      return { pin_id: c.generate_uuid(), team_id: 'elsewhere', ciphertext: s.ciphertext, nonce: s.nonce };
    };
    await importThrough(
      page,
      JSON.stringify({
        name: '',
        keys: { public_key: publicHex, secret_key: c.encode_hex(keys.secret), wrapped_dek: c.wrap_dek(dek, publicHex), team_id: openBefore },
        map_center: [48.85, 2.35],
        map_zoom: 0,
        pins: [pinAt(2.35), pinAt(3.35)],
        unknown_member: true,
      }),
    );
    await expect.poll(() => openSetName(page)).toBe('Imported');
    await expect.poll(() => markers(page).count()).toBe(2);
    // One degree of longitude is 256 * 2^zoom / 360 pixels; the first pin stands at the centre
    // once the map has panned there.
    const box = (await page.locator('#map-container').boundingBox())!;
    const offCentre = async (): Promise<number> => {
      const [left] = await markerPoints(page);
      return Math.max(Math.abs(left![0]! - (box.x + box.width / 2)), Math.abs(left![1]! - (box.y + box.height / 2)));
    };
    await expect.poll(offCentre).toBeLessThanOrEqual(1);
    const [left, right] = await markerPoints(page);
    expect(right![0]! - left![0]!).toBeCloseTo((256 * 2 ** 5) / 360, 0);
    const imported = (await readLocal(page, 'activeSet'))!;
    const teams = await readStore<SetRecord>(page, 'teams');
    expect(teams.find((s) => s.team_id === imported)?.name).toBe('Imported');
    // The keys' own team_id changed nothing of the set it named.
    expect(teams.find((s) => s.team_id === openBefore)).toEqual(before.teams.find((s) => s.team_id === openBefore));

    // No keys: no set record, so not in the list; it opens without a DEK and shows nothing.
    await importThrough(page, JSON.stringify({ name: 'Bare', pins: [pinAt(2.35)] }));
    await expect.poll(() => readLocal(page, 'activeSet')).not.toBe(imported);
    const bare = (await readLocal(page, 'activeSet'))!;
    await expect.poll(() => markers(page).count()).toBe(0);
    expect((await readStore<SetRecord>(page, 'teams')).map((s) => s.team_id)).not.toContain(bare);
    expect((await readStore<PinRecord>(page, 'pins')).filter((p) => p.team_id === bare)).toHaveLength(1);
    const listed = await page.evaluate(() => [...(window._names?.keys() ?? [])]);
    expect(listed).toContain(imported);
    expect(listed).not.toContain(bare);
    expect(alerts(app)).toEqual(refused.map(([, , , message]) => message));
  });

  test('the same file imported twice on one device leaves every set whole', async () => {
    apps = await startInstances(1);
    const [app] = apps as [Instance];
    const { page } = app;
    const { set, dek } = await seedOpenSet(page);
    const file = await exportThrough(page, '');
    const original = await storeOf(page);

    const opened: string[] = [set.team_id];
    for (let i = 0; i < 2; i += 1) {
      await importThrough(page, file.text);
      await expect.poll(() => readLocal(page, 'activeSet')).not.toBe(opened.at(-1));
      opened.push((await readLocal(page, 'activeSet'))!);
      await expect.poll(() => markers(page).count()).toBe(3);
      await expect.poll(() => shapes(page).count()).toBe(2);
    }

    const after = await storeOf(page);
    const c = await nodeCore();
    // The original set lost nothing.
    expect(after.pins.filter((p) => p.team_id === set.team_id)).toEqual(original.pins.filter((p) => p.team_id === set.team_id));
    expect(after.drawings.filter((d) => d.team_id === set.team_id)).toEqual(
      original.drawings.filter((d) => d.team_id === set.team_id),
    );
    for (const setId of opened) {
      const pins = after.pins.filter((p) => p.team_id === setId);
      const drawings = after.drawings.filter((d) => d.team_id === setId);
      expect(pins.map((p) => c.decrypt_pin_data(p.ciphertext, p.nonce, dek).title).sort()).toEqual(
        ['From a peer', 'Harbour', `<b>"Tom's" & Co</b>`].sort(),
      );
      // Each drawing's sealed feature names its own record.
      for (const d of drawings) expect(JSON.parse(c.decrypt_geojson(d.encrypted_geojson, d.nonce, dek)).id).toBe(d.drawing_id);
      expect(drawings).toHaveLength(2);
    }
    expect(new Set(after.pins.map((p) => p.pin_id)).size).toBe(9);
    expect(new Set(after.drawings.map((d) => d.drawing_id)).size).toBe(6);

    // Opening the original again shows it whole.
    await page.click('#tabs-row .sets-open-btn');
    await page.click(`#sets-list .set-row[data-sid="${set.team_id}"] .set-name-display`);
    await expect.poll(() => readLocal(page, 'activeSet')).toBe(set.team_id);
    await expect.poll(() => markers(page).count()).toBe(3);
    await expect.poll(() => shapes(page).count()).toBe(2);
  });
});
