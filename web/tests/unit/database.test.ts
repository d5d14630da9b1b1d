import 'fake-indexeddb/auto';
import { IDBFactory, IDBObjectStore as FakeObjectStore } from 'fake-indexeddb';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  closeDatabaseForTests,
  deleteDrawing,
  deleteKnownPeer,
  deletePin,
  deleteSet,
  getAllSets,
  getKnownPeers,
  getProfile,
  getSet,
  getSetDrawings,
  getSetPins,
  getSetSettings,
  getSetTombstones,
  mergeIntoSet,
  openDatabase,
  purgeTombstones,
  putDrawing,
  putKnownPeer,
  putPin,
  putProfile,
  putSet,
  putSetSettings,
  putSnapshot,
  readSetStart,
  renameSet,
} from '../../store/database';
import { onStoreChange, type StoreChange } from '../../store/changes';
import type { DrawingRecord, PinRecord, SetRecord } from '../../store/records';
import { emptyPlan, type MergeInput } from '../../store/revisions';

const pin = (pin_id: string, team_id: string, extra: Record<string, unknown> = {}): PinRecord => ({
  pin_id,
  team_id,
  ciphertext: `c-${pin_id}`,
  nonce: `n-${pin_id}`,
  ...extra,
});
const drawing = (drawing_id: string, team_id: string): DrawingRecord => ({
  drawing_id,
  team_id,
  encrypted_geojson: `g-${drawing_id}`,
  nonce: `n-${drawing_id}`,
});
const set = (team_id: string, name = `set ${team_id}`): SetRecord => ({
  team_id,
  name,
  public_key: 'aa',
  secret_key: 'bb',
  wrapped_dek: 'cc',
});

const done = <T>(request: IDBRequest<T>): Promise<T> =>
  new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });

// Opens "team-pins" directly at the given version, runs `build` as its upgrade, and closes it again.
async function rawDatabase(version: number, build: (db: IDBDatabase) => void): Promise<void> {
  const request = indexedDB.open('team-pins', version);
  request.onupgradeneeded = () => build(request.result);
  (await done(request)).close();
}

async function allRecords(store: string): Promise<unknown[]> {
  const db = await openDatabase();
  return done(db.transaction(store, 'readonly').objectStore(store).getAll());
}

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory();
});

afterEach(async () => {
  vi.restoreAllMocks();
  await closeDatabaseForTests();
});

describe('openDatabase', () => {
  it('creates the eight stores with their key paths and the team_id indexes', async () => {
    const db = await openDatabase();
    expect(db.version).toBe(6);
    const tx = db.transaction([...db.objectStoreNames], 'readonly');
    const layout = Object.fromEntries(
      [...db.objectStoreNames].map((name) => {
        const store = tx.objectStore(name);
        return [name, { keyPath: store.keyPath, indexes: [...store.indexNames] }];
      }),
    );
    expect(layout).toEqual({
      pins: { keyPath: 'pin_id', indexes: ['team_id'] },
      drawings: { keyPath: 'drawing_id', indexes: ['team_id'] },
      teams: { keyPath: 'team_id', indexes: [] },
      profile: { keyPath: 'key', indexes: [] },
      settings: { keyPath: 'team_id', indexes: [] },
      known_peers: { keyPath: 'user_id', indexes: [] },
      tombstones: { keyPath: 'key', indexes: ['team_id'] },
      open_snapshots: { keyPath: null, indexes: [] },
    });
    const index = tx.objectStore('pins').index('team_id');
    expect([index.keyPath, index.unique]).toEqual(['team_id', false]);
  });

  it('upgrades a version-3 database: adds the missing indexes and stores, keeps every record', async () => {
    await rawDatabase(3, (db) => {
      db.createObjectStore('pins', { keyPath: 'pin_id' }).put(pin('p1', 'A', { legacy: true }));
      db.createObjectStore('drawings', { keyPath: 'drawing_id' }).put(drawing('d1', 'A'));
      db.createObjectStore('teams', { keyPath: 'team_id' }).put(set('A'));
    });

    const db = await openDatabase();
    expect(db.version).toBe(6);
    expect([...db.objectStoreNames].sort()).toEqual(
      ['drawings', 'known_peers', 'open_snapshots', 'pins', 'profile', 'settings', 'teams', 'tombstones'],
    );
    expect(await getSetPins('A')).toEqual([pin('p1', 'A', { legacy: true })]);
    expect(await getSetDrawings('A')).toEqual([drawing('d1', 'A')]);
    expect(await getAllSets()).toEqual([set('A')]);
  });

  it('shares one connection between concurrent first callers', async () => {
    const [a, b] = await Promise.all([openDatabase(), openDatabase()]);
    expect(a).toBe(b);
    expect(await openDatabase()).toBe(a);
  });

  it('holds nothing after a failed open, so the next call tries again', async () => {
    await rawDatabase(7, () => undefined);
    await expect(openDatabase()).rejects.toMatchObject({ name: 'VersionError' });

    await done(indexedDB.deleteDatabase('team-pins'));
    expect((await openDatabase()).version).toBe(6);
  });
});

describe('pins and drawings', () => {
  it('reads a set by its team_id in key order, whether or not the set exists', async () => {
    for (const p of [pin('p3', 'A'), pin('p1', 'A'), pin('p2', 'B'), pin('p0', 'orphan')]) await putPin(p);
    await putSet(set('A'));

    expect((await getSetPins('A')).map((p) => p.pin_id)).toEqual(['p1', 'p3']);
    expect(await getSetPins('orphan')).toEqual([pin('p0', 'orphan')]);
    expect(await getSetPins('none')).toEqual([]);
    expect(await getSetDrawings('none')).toEqual([]);
  });

  it('stores records with every field they carry, and a later put replaces the record whole', async () => {
    const media = { type: 'image/png', name: 'a.png', ciphertext: 'ff', nonce: '00', thumb: 'x' };
    const received = pin('p1', 'A', { ts: 5, media, from_peer: 'u1' });
    await putPin(received);
    expect(await getSetPins('A')).toEqual([received]);

    await putPin(pin('p1', 'A'));
    expect(await getSetPins('A')).toEqual([pin('p1', 'A')]);

    const d = { ...drawing('d1', 'A'), style: { weight: 3 } };
    expect(await putDrawing(d)).toBe('d1');
    expect(await getSetDrawings('A')).toEqual([d]);
  });

  it('deletes by key, and deleting a missing key succeeds', async () => {
    await putPin(pin('p1', 'A'));
    await putDrawing(drawing('d1', 'A'));
    await deletePin('p1');
    await deleteDrawing('d1');
    await expect(deletePin('p1')).resolves.toBeUndefined();
    await expect(deleteDrawing('missing')).resolves.toBeUndefined();
    expect(await getSetPins('A')).toEqual([]);
    expect(await getSetDrawings('A')).toEqual([]);
  });

  it('rejects a record without its key', async () => {
    const keyless = { team_id: 'A', ciphertext: 'c', nonce: 'n' } as unknown as PinRecord;
    await expect(putPin(keyless)).rejects.toMatchObject({ name: 'DataError' });
  });
});

describe('sets', () => {
  it('lists sets by ascending team_id and keeps extra fields', async () => {
    for (const id of ['c', 'a', 'B', 'b']) await putSet(set(id));
    await putSet({ ...set('a'), rotated_at: 7 });

    const sets = await getAllSets();
    expect(sets.map((s) => s.team_id)).toEqual(['B', 'a', 'b', 'c']);
    expect(sets[1]).toEqual({ ...set('a'), rotated_at: 7 });
    expect(await getSet('zzz')).toBeUndefined();
  });

  it('renames a set keeping its other fields; an unknown id changes nothing', async () => {
    await putSet({ ...set('A', 'old'), rotated_at: 7 });
    await renameSet('A', 'new');
    expect(await getSet('A')).toEqual({ ...set('A', 'new'), rotated_at: 7 });

    await expect(renameSet('ghost', 'x')).resolves.toBeUndefined();
    expect(await getAllSets()).toEqual([{ ...set('A', 'new'), rotated_at: 7 }]);
  });

  async function twoSets(): Promise<void> {
    for (const id of ['A', 'B']) {
      await putSet(set(id));
      await putPin(pin(`${id}-p1`, id));
      await putPin(pin(`${id}-p2`, id));
      await putDrawing(drawing(`${id}-d1`, id));
      await putSetSettings(id, { map_center: [1, 2], map_zoom: 3 });
    }
    await putKnownPeer({ user_id: 'u1', display_name: 'Ann', last_seen: 1 });
    await putProfile({ user_id: 'me-id', display_name: 'Me' });
  }

  it('deleteSet removes exactly that set, its pins, drawings and map view', async () => {
    await twoSets();
    await deleteSet('A');

    expect(await getSet('A')).toBeUndefined();
    expect(await getSetSettings('A')).toBeUndefined();
    expect(await allRecords('pins')).toEqual([pin('B-p1', 'B'), pin('B-p2', 'B')]);
    expect(await allRecords('drawings')).toEqual([drawing('B-d1', 'B')]);
    expect(await getAllSets()).toEqual([set('B')]);
    expect(await getSetSettings('B')).toEqual({ team_id: 'B', map_center: [1, 2], map_zoom: 3 });
    expect(await getKnownPeers()).toEqual([{ user_id: 'u1', display_name: 'Ann', last_seen: 1 }]);
    expect(await getProfile()).toMatchObject({ user_id: 'me-id' });
  });

  it('deleteSet rolls the whole cascade back when one step fails', async () => {
    await twoSets();
    const realDelete = FakeObjectStore.prototype.delete;
    vi.spyOn(FakeObjectStore.prototype, 'delete').mockImplementation(function (this: IDBObjectStore, key) {
      if (this.name === 'drawings') throw new DOMException('disk gone', 'UnknownError');
      return realDelete.call(this, key);
    });

    await expect(deleteSet('A')).rejects.toBeInstanceOf(DOMException);
    vi.restoreAllMocks();

    expect(await getSetPins('A')).toHaveLength(2);
    expect(await getSetDrawings('A')).toHaveLength(1);
    expect(await getSet('A')).toEqual(set('A'));
    expect(await getSetSettings('A')).toBeDefined();
  });
});

describe('profile, map views and known peers', () => {
  it('putProfile stores the one profile under "me", whatever key the argument carried', async () => {
    expect(await putProfile({ key: 'someone-else', user_id: 'u', display_name: 'Ann' })).toBe('me');
    await putProfile({ user_id: 'u', display_name: 'Bob' });
    expect(await allRecords('profile')).toEqual([{ key: 'me', user_id: 'u', display_name: 'Bob' }]);
    expect(await getProfile()).toEqual({ key: 'me', user_id: 'u', display_name: 'Bob' });
  });

  it('putSetSettings replaces the record with exactly team_id, map_center and map_zoom', async () => {
    const db = await openDatabase();
    await done(
      db.transaction('settings', 'readwrite').objectStore('settings')
        .put({ team_id: 'A', map_center: [0, 0], map_zoom: 1, layer: 'old' }),
    );
    const view = { map_center: [51.5, -0.1] as [number, number], map_zoom: 12, team_id: 'B', stray: 1 };

    expect(await putSetSettings('A', view)).toBe('A');
    expect(await allRecords('settings')).toEqual([{ team_id: 'A', map_center: [51.5, -0.1], map_zoom: 12 }]);
    expect(await getSetSettings('missing')).toBeUndefined();
  });

  it('keeps known peers by user_id', async () => {
    await putKnownPeer({ user_id: 'u2', display_name: 'Bea', last_seen: 1 });
    await putKnownPeer({ user_id: 'u1', display_name: 'Ann', last_seen: 1 });
    await putKnownPeer({ user_id: 'u2', display_name: 'Bea B', last_seen: 2 });
    await deleteKnownPeer('u1');
    await deleteKnownPeer('never-seen');
    expect(await getKnownPeers()).toEqual([{ user_id: 'u2', display_name: 'Bea B', last_seen: 2 }]);
  });
});

describe('write counts and sealed copies', () => {
  const page = { nonce: new Uint8Array(12), sealed: new Uint8Array([1, 2]) };

  it('counts every write to a set\'s records, announces each count, and keeps a copy only while it is current', async () => {
    const heard: StoreChange[] = [];
    const stop = onStoreChange((c) => heard.push(c));
    await putPin(pin('a1', 'A'));
    await putPin(pin('a2', 'A'));
    await putPin(pin('b1', 'B'));
    // A merge that changes only tombstones leaves the count alone; one that writes records moves it.
    await mergeIntoSet<PinRecord>('pins', 'A', [], () => ({ ...emptyPlan(), putTombstones: [{ kind: 'pins', id: 'x', team_id: 'A', revision: 1, tiebreak: '', deleted_at: 1 }] }));
    await mergeIntoSet<PinRecord>('pins', 'A', ['a3'], () => ({ ...emptyPlan(), put: [pin('a3', 'A')] }));
    stop();
    expect(heard.map((c) => [c.setId, c.stamp])).toEqual([['A', 1], ['A', 2], ['B', 1], ['A', 3]]);
    expect(await readSetStart('pins', 'A', true)).toEqual({ ids: ['a1', 'a2', 'a3'], stamp: 3 });
    expect((await readSetStart('drawings', 'A', true)).stamp).toBe(0);

    // A copy made at an older count is refused; one at the current count is read back with it.
    expect(await putSnapshot('pins', 'A', 2, [page])).toBe(false);
    expect(await putSnapshot('pins', 'A', 3, [page, page])).toBe(true);
    expect(await readSetStart('pins', 'A', true)).toEqual({ stamp: 3, pages: [page, page], count: 3 });
    // Not asked for: the ids, as for a set read from its records.
    expect(await readSetStart('pins', 'A', false)).toEqual({ ids: ['a1', 'a2', 'a3'], stamp: 3 });
    // Another set's copy is its own.
    expect((await readSetStart('pins', 'B', true)).pages).toBeUndefined();

    await deletePin('a1');
    expect(await readSetStart('pins', 'A', true)).toEqual({ ids: ['a2', 'a3'], stamp: 4 });
    expect(await putSnapshot('pins', 'A', 4, [page])).toBe(true);
    // A copy that lists another number of records than the set holds is not read at all.
    expect(await putSnapshot('pins', 'A', 4, [page], 5)).toBe(true);
    expect(await readSetStart('pins', 'A', true)).toEqual({ ids: ['a2', 'a3'], stamp: 4 });
    expect(await putSnapshot('pins', 'A', 4, [page], 2)).toBe(true);
    expect((await readSetStart('pins', 'A', true)).pages).toEqual([page]);
    await deleteSet('A');
    const after = await readSetStart('pins', 'A', true);
    expect([after.ids, after.pages, after.stamp > 4]).toEqual([[], undefined, true]);
  });
});

describe('merging into a set', () => {
  const seen = async (ids: string[], wholeSet: boolean): Promise<MergeInput<PinRecord>> => {
    let input: MergeInput<PinRecord> | undefined;
    await mergeIntoSet<PinRecord>('pins', 'A', ids, (i) => ((input = i), emptyPlan()), { wholeSet });
    return input!;
  };

  // By id, the set is read whole once the ids are half its records or more; `decide` sees the
  // same either way: only what the ids name.
  it.each([
    ['whole set, few new ids', true, 3, 0],
    ['whole set, many new ids (one key scan)', true, 150, 0],
    ['by id, many against the set (one read of the set)', false, 3, 5],
    ['by id, few against the set (one look-up each)', false, 3, 20],
  ])('reads %s: the set\'s records and tombstones, and which ids another set uses', async (_name, wholeSet, extra, unasked) => {
    await putPin(pin('a1', 'A'));
    for (let i = 0; i < unasked; i += 1) await putPin(pin(`a-other-${i}`, 'A'));
    await putPin(pin('b1', 'B'));
    await mergeIntoSet<PinRecord>('pins', 'B', [], () => ({ ...emptyPlan(), putTombstones: [{ kind: 'pins', id: 'b-gone', team_id: 'B', revision: 1, tiebreak: '', deleted_at: 1 }] }));
    await mergeIntoSet<PinRecord>('pins', 'A', [], () => ({ ...emptyPlan(), putTombstones: [{ kind: 'pins', id: 'a-gone', team_id: 'A', revision: 1, tiebreak: '', deleted_at: 1 }] }));
    const fresh = Array.from({ length: extra }, (_, i) => `new-${i}`);
    const input = await seen(['a1', 'a-gone', 'b1', 'b-gone', ...fresh], wholeSet);
    expect(input.stored.map((r) => r.pin_id)).toEqual(['a1']);
    expect(input.tombstones.map((t) => t.id)).toEqual(['a-gone']);
    expect([...input.elsewhere].sort()).toEqual(['b-gone', 'b1']);
  });

  it('writes the whole plan or, when planning fails, nothing', async () => {
    await putPin(pin('p1', 'A'));
    await mergeIntoSet<PinRecord>('pins', 'A', ['p1', 'p2'], () => ({
      ...emptyPlan(),
      put: [pin('p2', 'A')],
      remove: ['p1'],
      putTombstones: [{ kind: 'pins', id: 'p1', team_id: 'A', revision: 2, tiebreak: 't', deleted_at: 9 }],
    }));
    expect((await getSetPins('A')).map((p) => p.pin_id)).toEqual(['p2']);
    expect(await getSetTombstones('A')).toEqual([{ key: 'pins:p1', kind: 'pins', id: 'p1', team_id: 'A', revision: 2, tiebreak: 't', deleted_at: 9 }]);

    await expect(
      mergeIntoSet<PinRecord>('pins', 'A', [], () => {
        throw new Error('changed since');
      }),
    ).rejects.toThrow('changed since');
    const realPut = FakeObjectStore.prototype.put;
    vi.spyOn(FakeObjectStore.prototype, 'put').mockImplementation(function (this: IDBObjectStore, value, key) {
      if (this.name === 'tombstones') throw new DOMException('full', 'QuotaExceededError');
      return realPut.call(this, value, key);
    });
    await expect(
      mergeIntoSet<PinRecord>('pins', 'A', [], () => ({ ...emptyPlan(), put: [pin('p3', 'A')], putTombstones: [{ kind: 'pins', id: 'x', team_id: 'A', revision: 1, tiebreak: '', deleted_at: 1 }] })),
    ).rejects.toMatchObject({ name: 'QuotaExceededError' });
    vi.restoreAllMocks();
    expect((await getSetPins('A')).map((p) => p.pin_id)).toEqual(['p2']);
  });

  it('forgets tombstones older than the retention; deleting a set takes its tombstones', async () => {
    const stone = (id: string, team_id: string, deleted_at: number) => ({ kind: 'pins' as const, id, team_id, revision: 1, tiebreak: '', deleted_at });
    await mergeIntoSet<PinRecord>('pins', 'A', [], () => ({ ...emptyPlan(), putTombstones: [stone('old', 'A', 100), stone('kept', 'A', 200)] }));
    await mergeIntoSet<PinRecord>('pins', 'B', [], () => ({ ...emptyPlan(), putTombstones: [stone('b', 'B', 200)] }));
    expect(await purgeTombstones(150)).toBe(1);
    expect((await getSetTombstones('A')).map((t) => t.id)).toEqual(['kept']);
    await putSet(set('A'));
    await deleteSet('A');
    expect(await getSetTombstones('A')).toEqual([]);
    expect((await getSetTombstones('B')).map((t) => t.id)).toEqual(['b']);
  });
});
