import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The real crypto core.
vi.mock('../../shared/core', () => import('./real_core'));

import {
  closeDatabaseForTests,
  getAllSets,
  getSet,
  getSetDrawings,
  getSetPins,
  getSetSettings,
  putDrawing,
  putPin,
  putSet,
  putSetSettings,
} from '../../store/database';
import type { DrawingRecord, PinRecord, SetRecord } from '../../store/records';
import { core } from '../../shared/core';
import {
  exportDocument,
  documentPieces,
  exportDocumentParts,
  exportFile,
  exportName,
  writeExport,
  type ExportSource,
} from '../../workspace/export/export_set';
import { keyText, planIdentifiers } from '../../workspace/export/identifiers';
import { applyImport, fileReading, importContent, importText } from '../../workspace/export/import_set';
import { names } from '../../shared/hooks';
import { state } from '../../shared/state';

const hooks = {
  _broadcast: vi.fn(),
  _clearHistory: vi.fn(),
  _renderUI: vi.fn(),
  _loadPins: vi.fn(async () => undefined),
  _loadDrawings: vi.fn(async () => undefined),
};
const alertSpy = vi.fn();

beforeEach(async () => {
  await closeDatabaseForTests();
  globalThis.indexedDB = new IDBFactory();
  localStorage.clear();
  window._names = undefined;
  state.currentSet = undefined;
  state.dek = undefined;
  for (const hook of Object.values(hooks)) hook.mockClear();
  Object.assign(window, hooks);
  alertSpy.mockReset();
  vi.stubGlobal('alert', alertSpy);
});

afterEach(() => {
  document.body.innerHTML = '';
  vi.unstubAllGlobals();
});

// ---- fixtures: a stored set with a pin (with attachment) and a drawing ----

interface StoredSet {
  set: SetRecord;
  dek: Uint8Array;
  pins: PinRecord[];
  drawings: DrawingRecord[];
}

function sealedDrawing(id: string, setId: string, dek: Uint8Array, title: string): DrawingRecord {
  const feature = { type: 'Feature', id, geometry: { type: 'LineString', coordinates: [[0, 0], [1, 1]] }, properties: { title } };
  const sealed = core().encrypt_geojson(JSON.stringify(feature), dek);
  return { drawing_id: id, team_id: setId, encrypted_geojson: sealed.ciphertext, nonce: sealed.nonce };
}

async function storeSet(setId: string, name: string): Promise<StoredSet> {
  const c = core();
  const keys = c.generate_user_keypair();
  const dek = c.generate_dek();
  const publicHex = c.encode_hex(keys.public);
  const set = { team_id: setId, name, public_key: publicHex, secret_key: c.encode_hex(keys.secret), wrapped_dek: c.wrap_dek(dek, publicHex) };
  await putSet(set);
  const p = c.encrypt_pin_data('Harbour', 'Boats', 51.5, -0.1, '#16a34a', dek);
  const photo = c.encrypt_raw_bytes(new Uint8Array([1, 2, 3]), dek);
  const pins: PinRecord[] = [
    { pin_id: `${setId}-pin-1`, team_id: setId, ciphertext: p.ciphertext, nonce: p.nonce, media: { type: 'image/png', name: 'a.png', ciphertext: photo.ciphertext, nonce: photo.nonce }, ts: 5, extra: 'kept' },
  ];
  const drawings = [sealedDrawing(`${setId}-drawing-1`, setId, dek, 'Route')];
  for (const pin of pins) await putPin(pin);
  for (const d of drawings) await putDrawing(d);
  names().set(setId, name);
  return { set, dek, pins, drawings };
}

const featureOf = (d: DrawingRecord, dek: Uint8Array): { id: unknown; properties: { title: string } } =>
  JSON.parse(core().decrypt_geojson(d.encrypted_geojson, d.nonce, dek));

// What the export of a stored set holds, parsed back.
async function exportedDocument(setId: string): Promise<unknown> {
  const source: ExportSource = {
    name: exportName(setId),
    set: await getSet(setId),
    settings: await getSetSettings(setId),
    pins: await getSetPins(setId),
    drawings: await getSetDrawings(setId),
  };
  return JSON.parse(await exportFile(exportDocumentParts(source), '').text());
}

// ---- the document ----

describe('export document', () => {
  const set: SetRecord = { team_id: 't', name: 'stored name', public_key: 'pk', secret_key: 'sk', wrapped_dek: 'wd', extra: 1 };
  const pin: PinRecord = { pin_id: 'p1', team_id: 't', ciphertext: 'c', nonce: 'n', ts: 3, other: { x: [1] } };
  const drawing: DrawingRecord = { drawing_id: 'd1', team_id: 't', encrypted_geojson: 'e', nonce: 'n' };

  it.each<[string, ExportSource, string]>([
    [
      'everything, members in order, only the three key fields',
      { name: 'Trip "1"', set, settings: { team_id: 't', map_center: [1.5, -2], map_zoom: 7 }, pins: [pin, { ...pin, pin_id: 'p2' }], drawings: [drawing] },
      '{"name":"Trip \\"1\\"","keys":{"public_key":"pk","secret_key":"sk","wrapped_dek":"wd"},"map_center":[1.5,-2],"map_zoom":7,' +
        '"pins":[{"pin_id":"p1","team_id":"t","ciphertext":"c","nonce":"n","ts":3,"other":{"x":[1]}},' +
        '{"pin_id":"p2","team_id":"t","ciphertext":"c","nonce":"n","ts":3,"other":{"x":[1]}}],' +
        '"drawings":[{"drawing_id":"d1","team_id":"t","encrypted_geojson":"e","nonce":"n"}]}',
    ],
    [
      'no set record, no view',
      { name: 't', set: undefined, settings: undefined, pins: [], drawings: [] },
      '{"name":"t","keys":null,"map_center":null,"map_zoom":null,"pins":[],"drawings":[]}',
    ],
    [
      'zoom 0 is no zoom',
      { name: 'n', set: undefined, settings: { team_id: 't', map_center: [3, 4], map_zoom: 0 }, pins: [], drawings: [drawing] },
      '{"name":"n","keys":null,"map_center":[3,4],"map_zoom":null,"pins":[],"drawings":[{"drawing_id":"d1","team_id":"t","encrypted_geojson":"e","nonce":"n"}]}',
    ],
  ])('%s', async (_case, source, expected) => {
    expect(await exportFile(exportDocumentParts(source), '').text()).toBe(expected);
    // The pieces make exactly the text of the whole document.
    expect(exportDocumentParts(source).join('')).toBe(JSON.stringify(exportDocument(source)));
  });

  it('is named after the set, or its id when the name is missing or empty', () => {
    names().set('a', 'Alps');
    names().set('b', '');
    expect(['a', 'b', 'c'].map(exportName)).toEqual(['Alps', 'b', 'c']);
  });

  it('with a password: ENCRYPTED:salt:ciphertext:nonce in lowercase hex that opens to the document', async () => {
    const source: ExportSource = { name: 'Café ☕', set, settings: undefined, pins: [pin], drawings: [] };
    const plain = await exportFile(exportDocumentParts(source), '').text();
    const sealed = await exportFile(exportDocumentParts(source), 'pässword').text();
    const match = /^ENCRYPTED:([0-9a-f]{32}):([0-9a-f]+):([0-9a-f]{24})$/.exec(sealed);
    expect(match).not.toBeNull();
    const [, salt, ciphertext, nonce] = match!;
    expect(ciphertext).toHaveLength(2 * (new TextEncoder().encode(plain).length + 16));
    expect(core().decrypt_with_password(ciphertext!, nonce!, salt!, 'pässword')).toBe(plain);
  });
});

// ---- identifiers ----

describe('identifiers of imported records', () => {
  it('keeps new ids, renames held ones and repeats, leaves keys the store refuses alone', () => {
    let n = 0;
    const fresh = (): string => `fresh-${++n}`;
    const ids = ['a', 'b', 'a', 'c', 5, '5', 5, undefined, { x: 1 }, ['a', 1], ['a', 1]];
    const held = [false, true, false, false, false, false, false, false, false, false, false];
    expect(planIdentifiers(ids, held, fresh)).toEqual([
      'a', 'fresh-1', 'fresh-2', 'c', 5, '5', 'fresh-3', undefined, { x: 1 }, ['a', 1], 'fresh-4',
    ]);
    expect([keyText(NaN), keyText(null), keyText(-0) === keyText(0), keyText('1') === keyText(1)]).toEqual([
      undefined,
      undefined,
      true,
      false,
    ]);
  });
});

// ---- import ----

describe('applyImport', () => {
  it('an exported set comes back whole under a new id, and a second import keeps both whole', async () => {
    const original = await storeSet('orig', 'Trip');
    await putSetSettings('orig', { map_center: [48.85, 2.35], map_zoom: 0 });
    const document = await exportedDocument('orig');

    await applyImport(document);
    const first = state.currentSet!;
    await applyImport(structuredClone(document));
    const second = state.currentSet!;
    expect(new Set(['orig', first, second]).size).toBe(3);

    const sets = await getAllSets();
    for (const setId of [first, second]) {
      const record = sets.find((s) => s.team_id === setId)!;
      expect(record).toEqual({ ...original.set, team_id: setId });
      expect(await getSetSettings(setId)).toEqual({ team_id: setId, map_center: [48.85, 2.35], map_zoom: null });
      expect(names().get(setId)).toBe('Trip');
    }
    // The open set is the last import, opened with the file's DEK.
    expect(state.dek).toEqual(original.dek);
    expect(localStorage.getItem('activeSet')).toBe(second);

    // Every set holds its own copy of every record, and every copy opens.
    const allIds = new Set<string>();
    for (const setId of ['orig', first, second]) {
      const pins = await getSetPins(setId);
      const drawings = await getSetDrawings(setId);
      expect(pins).toHaveLength(1);
      expect(drawings).toHaveLength(1);
      const { pin_id, team_id, ...pinRest } = pins[0]!;
      const { pin_id: _p, team_id: _t, ...originalPinRest } = original.pins[0]!;
      expect(pinRest).toEqual(originalPinRest);
      expect(team_id).toBe(setId);
      const feature = featureOf(drawings[0]!, original.dek);
      expect(feature.id).toBe(drawings[0]!.drawing_id);
      expect(feature.properties.title).toBe('Route');
      allIds.add(pin_id).add(drawings[0]!.drawing_id);
    }
    expect(allIds.size).toBe(6);
    // The first import found nothing of its own ids in the way of the original's: it was renamed.
    expect((await getSetPins('orig'))[0]).toEqual(original.pins[0]);
    expect((await getSetDrawings('orig'))[0]).toEqual(original.drawings[0]);
  });

  it('keeps records repeated within one file, and keeps a renamed drawing sealed as is when no keys open it', async () => {
    const original = await storeSet('orig', 'Trip');
    const pin = original.pins[0]!;
    const drawing = original.drawings[0]!;
    const other = sealedDrawing('fresh-drawing', 'x', original.dek, 'Second');
    await applyImport({ name: 'Copy', pins: [pin, { ...pin, note: 'b' }], drawings: [drawing, other, other] });
    const setId = state.currentSet!;
    const pins = await getSetPins(setId);
    const drawings = await getSetDrawings(setId);
    expect(pins).toHaveLength(2);
    expect(pins.every((p) => p.pin_id !== pin.pin_id)).toBe(true);
    expect(drawings).toHaveLength(3);
    // Without keys the renamed copies keep the file's sealed text; the one id free is kept.
    expect(drawings.filter((d) => d.encrypted_geojson === drawing.encrypted_geojson)).toHaveLength(1);
    expect(drawings.filter((d) => d.encrypted_geojson === other.encrypted_geojson)).toHaveLength(2);
    expect(drawings.map((d) => d.drawing_id)).toContain('fresh-drawing');
    expect(await getSetPins('orig')).toEqual(original.pins);
  });

  it.each<[string, unknown, { name: string; stored: boolean }]>([
    ['a number', 5, { name: 'Imported', stored: false }],
    ['a string', 'text', { name: 'Imported', stored: false }],
    ['an array', [1, 2], { name: 'Imported', stored: false }],
    ['an empty name', { name: '', keys: { public_key: 'pk', secret_key: 'sk', wrapped_dek: 'wd' } }, { name: 'Imported', stored: true }],
    ['keys with a name and a team_id', { name: 'Doc', keys: { name: 'Keys name', team_id: 'orig', public_key: 'pk' } }, { name: 'Keys name', stored: true }],
  ])('%s', async (_case, document, expected) => {
    await putSet({ team_id: 'orig', name: 'Untouched', public_key: 'a', secret_key: 'b', wrapped_dek: 'c' });
    // Keys that are not real keys make the switch fail after everything is stored.
    await applyImport(document).catch(() => undefined);
    const setId = state.currentSet!;
    expect(setId).not.toBe('orig');
    const sets = await getAllSets();
    expect(sets.find((s) => s.team_id === 'orig')!.name).toBe('Untouched');
    const record = sets.find((s) => s.team_id === setId);
    expect(record !== undefined).toBe(expected.stored);
    if (record) expect(record.name).toBe(expected.name);
    else expect(names().has(setId)).toBe(false);
  });

  it('rejects a null document, and records without an id', async () => {
    await expect(applyImport(null)).rejects.toThrow();
    await expect(applyImport({ pins: [{ ciphertext: 'c' }] })).rejects.toThrow();
    await expect(applyImport({ pins: { not: 'a list' } })).rejects.toThrow();
  });
});

describe('importText', () => {
  const answerPassword = (password: string | undefined): void => {
    const input = document.getElementById('pwd-input') as HTMLInputElement;
    if (password === undefined) {
      (document.getElementById('pwd-cancel') as HTMLButtonElement).click();
      return;
    }
    input.value = password;
    (document.getElementById('pwd-go') as HTMLButtonElement).click();
  };

  const sealed = (text: string, password: string): string => {
    const { salt, ciphertext, nonce } = core().encrypt_with_password(text, password);
    return `ENCRYPTED:${salt}:${ciphertext}:${nonce}`;
  };
  const doc = '{"name":"Sealed","pins":[]}';

  it.each<[string, string, string | undefined, string]>([
    ['text that is not JSON', '{oops', undefined, 'Invalid data'],
    ['JSON null', 'null', undefined, 'Invalid data'],
    ['a space before the sealed form', ` ${sealed(doc, 'pw')}`, undefined, 'Invalid data'],
    ['lower-case prefix', sealed(doc, 'pw').replace('ENCRYPTED', 'encrypted'), undefined, 'Invalid data'],
    ['a wrong password', sealed(doc, 'pw'), 'pW', 'Wrong password or invalid data'],
    ['cancel (the empty password)', sealed(doc, 'pw'), undefined, 'Wrong password or invalid data'],
    ['missing pieces', 'ENCRYPTED:00112233', 'pw', 'Wrong password or invalid data'],
    ['sealed text that is not JSON', sealed('{oops', 'pw'), 'pw', 'Wrong password or invalid data'],
  ])('%s: alert, nothing stored', async (_case, text, password, message) => {
    const done = importText(text);
    if (text.startsWith('ENCRYPTED:')) answerPassword(password);
    await done;
    expect(alertSpy.mock.calls).toEqual([[message]]);
    expect(await getAllSets()).toEqual([]);
    expect(state.currentSet).toBeUndefined();
    expect(document.querySelector('.busy-indicator')).toBeNull();
  });

  it('the right password opens and imports the sealed document', async () => {
    const done = importText(`${sealed(doc, 'pw')}:ignored`);
    answerPassword('pw');
    await done;
    expect(alertSpy).not.toHaveBeenCalled();
    expect(names().get(state.currentSet!)).toBeUndefined(); // no keys: no set record, not listed
    expect(state.currentSet).toBeDefined();
    expect(document.querySelector('.busy-indicator')).toBeNull();
  });
});

// ---- files read and sealed in pieces ----

describe('sealed files, read and sealed in pieces', () => {
  // Answers the password dialog once the import has read enough of the file to ask.
  const answerWhenAsked = async (password: string): Promise<void> => {
    const input = await vi.waitFor(() => {
      const found = document.getElementById('pwd-input') as HTMLInputElement | null;
      if (!found) throw new Error('not asked yet');
      return found;
    });
    input.value = password;
    (document.getElementById('pwd-go') as HTMLButtonElement).click();
  };

  const importFileContent = async (file: Blob, password: string): Promise<void> => {
    const done = importContent(file);
    await answerWhenAsked(password);
    await done;
  };

  // Made by the export as it was before sealing in pieces (one text sealed in one call).
  const fixture = new Uint8Array(readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), '../fixtures/sealed_export_v1.txt')));
  const FIXTURE_PASSWORD = 'fixture pässword';

  const readingSlice = fileReading.sliceBytes;
  afterEach(() => {
    fileReading.sliceBytes = readingSlice;
  });

  it.each([
    ['read whole', readingSlice],
    ['read in slices of 7 bytes (every field cut, the prefix too)', 7],
  ])('a file sealed by the earlier export imports whole, %s', async (_case, slice) => {
    fileReading.sliceBytes = slice;
    await importFileContent(new Blob([fixture]), FIXTURE_PASSWORD);
    expect(alertSpy).not.toHaveBeenCalled();
    const setId = state.currentSet!;
    expect(names().get(setId)).toBe('Fixture ☕ set');
    expect(await getSetSettings(setId)).toEqual({ team_id: setId, map_center: [51.5, -0.1], map_zoom: 9 });
    const set = (await getSet(setId))!;
    const dek = core().unwrap_dek(set.wrapped_dek, set.secret_key);
    const pins = await getSetPins(setId);
    const opened = pins.map((p) => core().decrypt_pin_data(p.ciphertext, p.nonce, dek).title).sort();
    expect(opened).toEqual(['Café', 'Harbour ⚓']);
    const media = pins.find((p) => p.media)!.media as { ciphertext: string; nonce: string };
    const expected = Uint8Array.from({ length: 3000 }, (_, i) => (i * 7 + 3) & 255);
    expect(core().decrypt_raw_bytes(media.ciphertext, media.nonce, dek)).toEqual(expected);
    const drawings = await getSetDrawings(setId);
    expect(featureOf(drawings[0]!, dek).properties.title).toBe('Route');
  });

  it.each<[string, (file: Uint8Array<ArrayBuffer>) => BlobPart[], string]>([
    ['a wrong password', (f) => [f], 'fixture password'],
    ['a flipped digit in the ciphertext', (f) => [f.slice(0, 900), Uint8Array.of(f[900] === 0x30 ? 0x31 : 0x30), f.slice(901)], FIXTURE_PASSWORD],
    ['the tag cut off', (f) => { const text = new TextDecoder().decode(f); const [head, salt, ct, nonce] = text.split(':'); return [`${head}:${salt}:${ct!.slice(0, -32)}:${nonce}`]; }, FIXTURE_PASSWORD],
  ])('the earlier file with %s: refused, nothing stored', async (_case, edit, password) => {
    await importFileContent(new Blob(edit(fixture)), password);
    expect(alertSpy.mock.calls).toEqual([['Wrong password or invalid data']]);
    expect(await getAllSets()).toEqual([]);
    expect(state.currentSet).toBeUndefined();
  });

  it('a set with large attachments exported under a password imports identical, and the one-shot opening reads the file', async () => {
    const original = await storeSet('orig', 'Trip ☕');
    const big = Uint8Array.from({ length: 3 * 1024 * 1024 + 5 }, (_, i) => (i * 31) & 255);
    const sealedBig = core().encrypt_raw_bytes(big, original.dek);
    const second = { ...original.pins[0]!, pin_id: 'orig-pin-2', media: { type: 'application/pdf', name: 'big.pdf', ciphertext: sealedBig.ciphertext, nonce: sealedBig.nonce } };
    await putPin(second);
    await putSetSettings('orig', { map_center: [48.85, 2.35], map_zoom: 5 });
    const source = async (): Promise<ExportSource> => ({
      name: exportName('orig'),
      set: await getSet('orig'),
      settings: await getSetSettings('orig'),
      pins: await getSetPins('orig'),
      drawings: await getSetDrawings('orig'),
    });
    // The page's export (records read one at a time) writes the text of the whole document.
    const plain = await exportFile(documentPieces(await source()), '').text();
    expect(await (await writeExport('orig', '')).blob.text()).toBe(plain);
    const { blob: file, name } = await writeExport('orig', 'pw 🔑');
    expect(name).toBe('Trip ☕.txt');
    expect(file.size).toBeGreaterThan(12 * 1024 * 1024);
    const [prefix, salt, ciphertext, nonce, ...rest] = (await file.text()).split(':');
    // Slices of an odd size, so that the reading cuts inside fields and characters.
    fileReading.sliceBytes = (1 << 20) + 7;
    expect([prefix, rest]).toEqual(['ENCRYPTED', []]);
    expect(core().decrypt_with_password(ciphertext!, nonce!, salt!, 'pw 🔑')).toBe(plain);

    for (const [variant, content] of [
      ['as written', [file]],
      ['with a byte order mark and a field after the nonce', [Uint8Array.of(0xef, 0xbb, 0xbf), file, ':more']],
    ] as const) {
      alertSpy.mockClear();
      await importFileContent(new Blob([...content]), 'pw 🔑');
      expect(alertSpy, variant).not.toHaveBeenCalled();
      const setId = state.currentSet!;
      expect(names().get(setId)).toBe('Trip ☕');
      const pins = await getSetPins(setId);
      const strip = ({ pin_id: _id, team_id: _team, ...rest }: PinRecord): object => rest;
      expect(pins.map(strip).sort((a, b) => JSON.stringify(a).length - JSON.stringify(b).length)).toEqual(
        [original.pins[0]!, second].map(strip),
      );
      const media = pins.find((p) => (p.media as { name?: string } | undefined)?.name === 'big.pdf')!.media as { ciphertext: string; nonce: string };
      // Compared whole at once: an element-wise comparison of megabytes takes the test runner minutes.
      expect(Buffer.from(core().decrypt_raw_bytes(media.ciphertext, media.nonce, original.dek)).equals(big)).toBe(true);
      expect(await getSetSettings(setId)).toEqual({ team_id: setId, map_center: [48.85, 2.35], map_zoom: 5 });
    }
  }, 60_000);
});
