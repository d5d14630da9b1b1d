import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The real crypto core.
vi.mock('../../shared/core', () => import('./real_core'));

import { closeDatabaseForTests, getSet, getSetDrawings, getSetPins, putDrawing, putPin, putSet } from '../../store/database';
import type { DrawingRecord, PinRecord } from '../../store/records';
import { core } from '../../shared/core';
import { names } from '../../shared/hooks';
import { removeFromMap, removeQuestion, rotateSetKeys } from '../../workspace/key_rotation';
import { isGiven, withdrawFrom } from '../../net/sync/given_sets';
import { provesCurrentDek } from '../../shared/key_guard';
import { state } from '../../shared/state';

const SET = 'set-1';
const hooks = {
  _broadcast: vi.fn(),
  _renderUI: vi.fn(),
  _loadPins: vi.fn(async () => undefined),
  _loadDrawings: vi.fn(async () => undefined),
  _withdrawFrom: vi.fn(withdrawFrom),
};
const confirmSpy = vi.fn();

// A set with a pin and a drawing (each with an attachment), a pin without colour, and one pin and
// one drawing sealed under some other key.
async function storeSet(): Promise<Uint8Array> {
  const c = core();
  const keys = c.generate_user_keypair();
  const dek = c.generate_dek();
  const other = c.generate_dek();
  const publicHex = c.encode_hex(keys.public);
  await putSet({ team_id: SET, name: 'Trip', public_key: publicHex, secret_key: c.encode_hex(keys.secret), wrapped_dek: c.wrap_dek(dek, publicHex) });
  const media = (bytes: number[], key: Uint8Array) => {
    const sealed = c.encrypt_raw_bytes(new Uint8Array(bytes), key);
    return { type: 'image/png', name: 'a.png', ciphertext: sealed.ciphertext, nonce: sealed.nonce };
  };
  const pin = (id: string, color: string, key: Uint8Array, extra: Partial<PinRecord> = {}): PinRecord => {
    const sealed = c.encrypt_pin_data(`Title ${id}`, 'Note', 10, 20, color, key);
    return { pin_id: id, team_id: SET, ciphertext: sealed.ciphertext, nonce: sealed.nonce, ...extra };
  };
  const drawing = (id: string, key: Uint8Array, extra: Partial<DrawingRecord> = {}): DrawingRecord => {
    const sealed = c.encrypt_geojson(JSON.stringify({ type: 'Feature', id, geometry: null }), key);
    return { drawing_id: id, team_id: SET, encrypted_geojson: sealed.ciphertext, nonce: sealed.nonce, ...extra };
  };
  await putPin(pin('p1', '#ef4444', dek, { media: media([1, 2, 3], dek), ts: 7 }));
  await putPin(pin('p2', '', dek));
  await putPin(pin('p3-foreign', '#ef4444', other));
  await putDrawing(drawing('d1', dek, { media: media([4, 5], dek) }));
  await putDrawing(drawing('d2-foreign', other));
  // A record that opens but whose attachment does not is left whole.
  await putPin(pin('p4-bad-media', '#ef4444', dek, { media: media([9], other) }));
  state.currentSet = SET;
  state.dek = dek;
  names().set(SET, 'Trip');
  return dek.slice();
}

const snapshot = async () => ({ set: await getSet(SET), pins: await getSetPins(SET), drawings: await getSetDrawings(SET) });

beforeEach(async () => {
  await closeDatabaseForTests();
  globalThis.indexedDB = new IDBFactory();
  window._names = undefined;
  state.currentSet = undefined;
  state.dek = undefined;
  for (const hook of Object.values(hooks)) hook.mockClear();
  Object.assign(window, hooks);
  confirmSpy.mockReset();
  vi.stubGlobal('confirm', confirmSpy);
});

afterEach(() => {
  document.body.innerHTML = '';
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const toastText = (): string[] => [...document.querySelectorAll('.toast')].map((t) => t.textContent ?? '');

describe('rotateSetKeys', () => {
  it('re-seals every record that opens under a new DEK, keeps the key pair and tells peers', async () => {
    const oldDekCopy = await storeSet();
    const heldOld = state.dek!;
    const before = await snapshot();
    confirmSpy.mockReturnValue(true);

    await rotateSetKeys();

    expect(confirmSpy.mock.calls).toEqual([['Rotate encryption keys? This re-encrypts all data with a new key.']]);
    const after = await snapshot();
    const c = core();
    // Only the wrapped DEK and the key generation change.
    expect(after.set).toEqual({ ...before.set, wrapped_dek: after.set!.wrapped_dek, key_version: 1, key_id: expect.any(String) });
    expect(after.set!.wrapped_dek).not.toBe(before.set!.wrapped_dek);
    const newDek = c.unwrap_dek(after.set!.wrapped_dek, after.set!.secret_key);
    expect(state.dek).toEqual(newDek);
    expect(newDek).not.toEqual(oldDekCopy);
    expect(heldOld.every((b) => b === 0)).toBe(true);

    const pin = (id: string, list: PinRecord[]) => list.find((p) => p.pin_id === id)!;
    const p1 = pin('p1', after.pins);
    expect(c.decrypt_pin_data(p1.ciphertext, p1.nonce, newDek)).toEqual({ title: 'Title p1', note: 'Note', lat: 10, lng: 20, color: '#ef4444' });
    expect([...c.decrypt_raw_bytes(p1.media!.ciphertext, p1.media!.nonce, newDek)]).toEqual([1, 2, 3]);
    expect({ ...p1, ciphertext: '', nonce: '', media: { ...p1.media, ciphertext: '', nonce: '' } }).toEqual({
      ...pin('p1', before.pins),
      ciphertext: '',
      nonce: '',
      media: { ...pin('p1', before.pins).media, ciphertext: '', nonce: '' },
    });
    const p2 = pin('p2', after.pins);
    expect(c.decrypt_pin_data(p2.ciphertext, p2.nonce, newDek).color).toBe('#2563eb');
    const d1 = after.drawings.find((d) => d.drawing_id === 'd1')!;
    expect(JSON.parse(c.decrypt_geojson(d1.encrypted_geojson, d1.nonce, newDek)).id).toBe('d1');
    expect([...c.decrypt_raw_bytes(d1.media!.ciphertext, d1.media!.nonce, newDek)]).toEqual([4, 5]);

    // What did not open under the old DEK is untouched.
    for (const id of ['p3-foreign', 'p4-bad-media']) expect(pin(id, after.pins)).toEqual(pin(id, before.pins));
    expect(after.drawings.find((d) => d.drawing_id === 'd2-foreign')).toEqual(before.drawings.find((d) => d.drawing_id === 'd2-foreign'));

    expect(hooks._broadcast.mock.calls).toEqual([
      ['keys', { set_id: SET, name: 'Trip', public_key: before.set!.public_key, secret_key: before.set!.secret_key, wrapped_dek: after.set!.wrapped_dek, key_version: 1, key_id: after.set!.key_id }],
    ]);
    expect(hooks._loadPins).toHaveBeenCalled();
    expect(hooks._loadDrawings).toHaveBeenCalled();
    expect(hooks._renderUI).toHaveBeenCalled();
    expect(toastText()).toEqual(['Keys rotated']);
    expect(document.querySelector('.busy-indicator')).toBeNull();
  });

  it.each([
    ['the question is refused', false, false],
    ['the single write fails midway', true, true],
  ])('changes nothing when %s', async (_case, answer, failWrite) => {
    const dek = await storeSet();
    const held = state.dek!;
    const before = await snapshot();
    confirmSpy.mockReturnValue(answer);
    if (failWrite) {
      // The drawings are written after the pins: the pins already put must be rolled back with them.
      const put = IDBObjectStore.prototype.put;
      vi.spyOn(IDBObjectStore.prototype, 'put').mockImplementation(function (this: IDBObjectStore, ...args) {
        if (this.name === 'drawings') throw new DOMException('refused', 'DataError');
        return put.apply(this, args);
      });
      vi.spyOn(console, 'error').mockImplementation(() => undefined);
    }

    await rotateSetKeys();

    vi.restoreAllMocks();
    expect(await snapshot()).toEqual(before);
    expect(state.dek).toBe(held);
    expect(held).toEqual(dek);
    expect(hooks._broadcast).not.toHaveBeenCalled();
    expect(toastText()).toEqual(failWrite ? ['Key rotation failed'] : []);
  });

  it('asks nothing while the open set has no DEK', async () => {
    state.currentSet = SET;
    await rotateSetKeys();
    expect(confirmSpy).not.toHaveBeenCalled();
  });
});

describe('removeFromMap', () => {
  it('gives the map a new key pair and DEK, lists the user as removed, and sends the keys with a proof under the old DEK', async () => {
    const oldDek = await storeSet();
    const before = await snapshot();
    state.peers.set('c-ann', { name: 'Ann', userId: 'ann' });
    state.peers.set('c-bob', { name: 'Bob', userId: 'bob' });
    state.givenSets.set('c-ann', new Set([SET]));
    state.givenSets.set('c-bob', new Set([SET]));
    confirmSpy.mockReturnValue(true);

    await removeFromMap('ann', 'Ann');
    expect(confirmSpy).toHaveBeenCalledWith(removeQuestion('Ann'));
    const after = await snapshot();
    expect(after.set).toMatchObject({ removed_users: ['ann'], key_version: 1 });
    expect(after.set!.public_key).not.toBe(before.set!.public_key);
    expect(core().public_key_of(after.set!.secret_key)).toBe(after.set!.public_key);
    const newDek = core().unwrap_dek(after.set!.wrapped_dek, after.set!.secret_key);
    expect([...newDek]).not.toEqual([...oldDek]);
    expect(core().decrypt_pin_data(after.pins.find((p) => p.pin_id === 'p1')!.ciphertext, after.pins.find((p) => p.pin_id === 'p1')!.nonce, newDek).title).toBe('Title p1');

    // Ann's connection no longer has the map; the keys went out once, with a proof Bob can check.
    expect([isGiven('c-ann', SET), isGiven('c-bob', SET)]).toEqual([false, true]);
    const [[type, keys]] = hooks._broadcast.mock.calls as [[string, Record<string, unknown>]];
    expect(type).toBe('keys');
    expect(keys).toMatchObject({ set_id: SET, public_key: after.set!.public_key, removed_users: ['ann'] });
    expect(provesCurrentDek(SET, keys, oldDek)).toBe(true);
    expect(provesCurrentDek(SET, keys, core().generate_dek())).toBe(false);
    state.peers.clear();
    state.givenSets.clear();
  });

  it('Cancel changes nothing', async () => {
    await storeSet();
    const before = await snapshot();
    confirmSpy.mockReturnValue(false);
    await removeFromMap('ann', 'Ann');
    expect(await snapshot()).toEqual(before);
    expect(hooks._broadcast).not.toHaveBeenCalled();
  });
});
