import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Map as LeafletMap, Marker } from 'leaflet';

// The real crypto core.
vi.mock('../../shared/core', () => import('./real_core'));

import { closeDatabaseForTests, getAllSets, getSet, putSet, putSetSettings } from '../../store/database';
import { core } from '../../shared/core';
import { names } from '../../shared/hooks';
import { changeSetName, createSet, loadSetList, removeSet, switchSet } from '../../workspace/sets';
import { showSetsDialog } from '../../workspace/sets_dialog';
import { state } from '../../shared/state';

// A stored set with a known DEK, so a test can tell which DEK is held.
async function storeSet(teamId: string, name: string): Promise<Uint8Array> {
  const c = core();
  const keys = c.generate_user_keypair();
  const dek = c.generate_dek();
  const publicHex = c.encode_hex(keys.public);
  await putSet({
    team_id: teamId,
    name,
    public_key: publicHex,
    secret_key: c.encode_hex(keys.secret),
    wrapped_dek: c.wrap_dek(dek, publicHex),
  });
  return dek.slice();
}

const setView = vi.fn();
const hooks = {
  _broadcast: vi.fn(),
  _announceSwitch: vi.fn(async (_setId: string) => undefined),
  _clearHistory: vi.fn(),
  _renderUI: vi.fn(),
  _loadPins: vi.fn(async () => undefined),
  _loadDrawings: vi.fn(async () => undefined),
};

beforeEach(async () => {
  await closeDatabaseForTests();
  globalThis.indexedDB = new IDBFactory();
  localStorage.clear();
  window._names = undefined;
  delete window._pendingMapView;
  state.currentSet = undefined;
  state.dek = undefined;
  state.peers.clear();
  setView.mockReset();
  state.map = { setView } as unknown as LeafletMap;
  for (const hook of Object.values(hooks)) hook.mockClear();
  Object.assign(window, hooks);
});

afterEach(() => {
  document.body.innerHTML = '';
  vi.unstubAllGlobals();
});

describe('loadSetList', () => {
  it('rebuilds _names as a new table in ascending team_id order', async () => {
    await storeSet('c-set', 'Third');
    await storeSet('a-set', 'First');
    await storeSet('b-set', 'Second');
    const before = names();
    before.set('gone', 'Stale');
    await loadSetList();
    expect(window._names).not.toBe(before);
    expect([...names()]).toEqual([
      ['a-set', 'First'],
      ['b-set', 'Second'],
      ['c-set', 'Third'],
    ]);
  });
});

describe('switchSet', () => {
  it('empties the old set, wipes its DEK, opens the new one and applies views in order', async () => {
    const dekA = await storeSet('a-set', 'A');
    const dekB = await storeSet('b-set', 'B');
    await putSetSettings('b-set', { map_center: [10, 20], map_zoom: 0 });
    await switchSet('a-set');
    const heldA = state.dek!;
    expect(heldA).toEqual(dekA);

    const marker = { remove: vi.fn() } as unknown as Marker;
    state.markers.set('pin-1', marker);
    state.pinSearchText.set('pin-1', 'title note');
    window._pendingMapView = { center: [1, 2], zoom: 9 };
    hooks._announceSwitch.mockClear();
    hooks._clearHistory.mockClear();

    await switchSet('b-set');
    expect(heldA.every((byte) => byte === 0)).toBe(true);
    expect(state.dek).toEqual(dekB);
    expect(marker.remove).toHaveBeenCalled();
    expect(state.markers.size).toBe(0);
    expect(state.pinSearchText.size).toBe(0);
    expect(hooks._clearHistory).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem('activeSet')).toBe('b-set');
    // The set's own view (zoom 0 opens at 5), then the peer's pending view on top.
    expect(setView.mock.calls).toEqual([
      [[10, 20], 5],
      [[1, 2], 9],
    ]);
    expect(window._pendingMapView).toBeUndefined();
    expect(hooks._loadPins).toHaveBeenCalled();
    expect(hooks._announceSwitch.mock.calls).toEqual([['b-set']]);
  });

  it('does nothing for the set already open', async () => {
    await storeSet('a-set', 'A');
    await switchSet('a-set');
    hooks._announceSwitch.mockClear();
    hooks._clearHistory.mockClear();
    await switchSet('a-set');
    expect(hooks._announceSwitch).not.toHaveBeenCalled();
    expect(hooks._clearHistory).not.toHaveBeenCalled();
  });

  it('after two quick switches only the set switched to last is opened', async () => {
    await storeSet('a-set', 'A');
    const dekB = await storeSet('b-set', 'B');
    await putSetSettings('a-set', { map_center: [1, 1], map_zoom: 4 });
    await putSetSettings('b-set', { map_center: [2, 2], map_zoom: 6 });
    await Promise.all([switchSet('a-set'), switchSet('b-set')]);
    expect(state.currentSet).toBe('b-set');
    expect(state.dek).toEqual(dekB);
    expect(setView.mock.calls).toEqual([[[2, 2], 6]]);
    expect(hooks._announceSwitch).toHaveBeenCalledTimes(1);
  });

  it('opens a set whose keys have not arrived, without a DEK', async () => {
    await switchSet('unknown-set');
    expect(state.currentSet).toBe('unknown-set');
    expect(state.dek).toBeUndefined();
    expect(hooks._announceSwitch).toHaveBeenCalledWith('unknown-set');
  });

  it('keeps a set whose DEK will not open open and empty, and reports the failure', async () => {
    await storeSet('a-set', 'A');
    const record = (await getSet('a-set'))!;
    await putSet({ ...record, secret_key: '00'.repeat(32) });
    await expect(switchSet('a-set')).rejects.toThrow('aead::Error');
    expect(state.currentSet).toBe('a-set');
    expect(state.dek).toBeUndefined();
    expect(localStorage.getItem('activeSet')).toBe('a-set');
    expect(hooks._announceSwitch).not.toHaveBeenCalled();
  });
});

describe('createSet, removeSet, changeSetName', () => {
  it('creates, stores and opens a set with its own keys', async () => {
    await createSet('Trip');
    const [record] = await getAllSets();
    expect(record).toMatchObject({ name: 'Trip', team_id: state.currentSet });
    expect(record!.public_key).toMatch(/^[0-9a-f]{64}$/);
    expect(record!.wrapped_dek).toMatch(/^[0-9a-f]{184}$/);
    expect(state.dek).toEqual(core().unwrap_dek(record!.wrapped_dek, record!.secret_key));
    expect(names().get(record!.team_id)).toBe('Trip');
  });

  it('removing the open set opens the first remaining one completely', async () => {
    const dekA = await storeSet('a-set', 'A');
    await storeSet('b-set', 'B');
    await storeSet('c-set', 'C');
    await loadSetList();
    await switchSet('c-set');
    const heldC = state.dek!;
    await removeSet('c-set');
    expect(heldC.every((byte) => byte === 0)).toBe(true);
    expect(state.currentSet).toBe('a-set');
    expect(state.dek).toEqual(dekA);
    expect(localStorage.getItem('activeSet')).toBe('a-set');
    expect([...names().keys()]).toEqual(['a-set', 'b-set']);
  });

  it('removing the last set creates and opens "Default"', async () => {
    await storeSet('a-set', 'A');
    await loadSetList();
    await switchSet('a-set');
    await removeSet('a-set');
    const sets = await getAllSets();
    expect(sets.map((s) => s.name)).toEqual(['Default']);
    expect(state.currentSet).toBe(sets[0]!.team_id);
    expect(state.dek).toHaveLength(32);
  });

  it('renaming a set without a record changes only the name table', async () => {
    await changeSetName('no-record', 'Named');
    expect(names().get('no-record')).toBe('Named');
    expect(await getAllSets()).toEqual([]);
  });
});

describe('Saved Maps dialog', () => {
  const rowNames = (): string[] =>
    [...document.querySelectorAll('#sets-list .set-row')].map(
      (row) => `${(row as HTMLElement).dataset.sid}=${row.querySelector('.set-name-display')!.textContent}`,
    );

  it('lists every named set, then the open set without a name, cut and escaped', async () => {
    const long = `<b>${'x'.repeat(40)}`;
    window._names = new Map([
      ['a-set', long],
      ['b-set', 'B & "Co"'],
    ]);
    state.currentSet = 'pending-set';
    state.peers.set('conn1', { name: 'Ann', setId: 'b-set' });
    state.peers.set('known_u', { name: 'Bob', setId: 'a-set', offline: true });
    showSetsDialog();
    expect(rowNames()).toEqual([`a-set=${long.slice(0, 30)}`, 'b-set=B & "Co"', 'pending-set=pending-set']);
    expect(document.querySelectorAll('#sets-list b')).toHaveLength(0);
    const dots = [...document.querySelectorAll('.set-row')].map((row) => row.textContent!.includes('●'));
    expect(dots).toEqual([false, true, false]);
  });

  it('shows "No saved maps" when there is nothing to list', () => {
    showSetsDialog();
    expect(document.getElementById('sets-list')!.textContent).toBe('No saved maps');
  });

  it.each([
    { typed: 'A', renamed: undefined },
    { typed: '   ', renamed: undefined },
    { typed: '  Beach  ', renamed: 'Beach' },
  ])('rename to $typed', async ({ typed, renamed }) => {
    await storeSet('a-set', 'A');
    await loadSetList();
    showSetsDialog();
    document.querySelector<HTMLButtonElement>('.set-rename-btn')!.click();
    const input = document.querySelector<HTMLInputElement>('input.rename-input')!;
    expect(input.value).toBe('A');
    input.value = typed;
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    await vi.waitFor(() => expect(document.querySelector('input.rename-input')).toBeNull());
    expect((await getSet('a-set'))!.name).toBe(renamed ?? 'A');
    expect(rowNames()).toEqual([`a-set=${renamed ?? 'A'}`]);
  });

  it('deletes after the confirmation naming the set, and a row click opens another set', async () => {
    await storeSet('a-set', 'A');
    await storeSet('b-set', 'B');
    await loadSetList();
    await switchSet('a-set');
    const confirmSpy = vi.fn(() => true);
    vi.stubGlobal('confirm', confirmSpy);
    showSetsDialog();
    document.querySelector<HTMLButtonElement>('.set-row[data-sid="b-set"] .set-delete-btn')!.click();
    expect(confirmSpy).toHaveBeenCalledWith('Delete "B"?');
    await vi.waitFor(() => expect(rowNames()).toEqual(['a-set=A']));
    expect(await getSet('b-set')).toBeUndefined();

    document.querySelector<HTMLButtonElement>('#sets-modal-close')!.click();
    expect(document.querySelector('.dialog-overlay')).toBeNull();

    await storeSet('c-set', 'C');
    await loadSetList();
    showSetsDialog();
    document.querySelector<HTMLElement>('.set-row[data-sid="c-set"] .set-name-display')!.click();
    expect(document.querySelector('.dialog-overlay')).toBeNull();
    await vi.waitFor(() => expect(state.currentSet).toBe('c-set'));
  });
});
