// The local database "team-pins": one shared connection and one small function per operation.
// Records arrive already sealed; nothing here looks inside them.
import type { DrawingRecord, KnownPeer, PinRecord, ProfileRecord, SetRecord, SetSettings, Tombstone } from './records';
import { recordIdOf, type AnyRecord, type MergeInput, type MergePlan, type RecordKind } from './revisions';
import { announce } from './changes';

const DATABASE_NAME = 'team-pins';
const DATABASE_VERSION = 6;

type StoreName = 'pins' | 'drawings' | 'teams' | 'profile' | 'settings' | 'known_peers' | 'tombstones' | 'open_snapshots';

// Sealed copies of opened sets (made and read by the map layers) and, per set and kind, a counter
// of the writes to its records, bumped in the same transaction as every write so a copy can tell it is current.
export const SNAPSHOTS = 'open_snapshots';

// Stores indexed by the set they belong to, so a set's records can be read and deleted together.
const SET_INDEXED_STORES: ReadonlyArray<[StoreName, string]> = [
  ['pins', 'pin_id'],
  ['drawings', 'drawing_id'],
  ['tombstones', 'key'],
];
const PLAIN_STORES: ReadonlyArray<[StoreName, string]> = [
  ['teams', 'team_id'],
  ['profile', 'key'],
  ['settings', 'team_id'],
  ['known_peers', 'user_id'],
];
const SET_INDEX = 'team_id';

function requestResult<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

function transactionDone(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onabort = () => reject(tx.error ?? new DOMException('Transaction aborted', 'AbortError'));
  });
}

// Brings a new or older database up to the current layout. Only adds; never drops a store or touches a record.
function upgrade(db: IDBDatabase, tx: IDBTransaction): void {
  for (const [name, keyPath] of SET_INDEXED_STORES) {
    const store = db.objectStoreNames.contains(name)
      ? tx.objectStore(name)
      : db.createObjectStore(name, { keyPath });
    if (!store.indexNames.contains(SET_INDEX)) store.createIndex(SET_INDEX, 'team_id', { unique: false });
  }
  for (const [name, keyPath] of PLAIN_STORES) {
    if (!db.objectStoreNames.contains(name)) db.createObjectStore(name, { keyPath });
  }
  if (!db.objectStoreNames.contains(SNAPSHOTS)) db.createObjectStore(SNAPSHOTS);
}

// ---- write counters ----

export const stampKey = (kind: RecordKind, setId: string): IDBValidKey => ['stamp', kind, setId];

// Bumps the set's counter for `kind` inside `tx` (which covers the snapshots store); `got` receives
// the new count once the transaction has it.
function bumpStamp(tx: IDBTransaction, kind: RecordKind, setId: string, got?: (stamp: number) => void): void {
  const store = tx.objectStore(SNAPSHOTS);
  const key = stampKey(kind, setId);
  const current = store.get(key);
  current.onsuccess = () => {
    const next = (typeof current.result === 'number' ? current.result : 0) + 1;
    store.put(next, key);
    got?.(next);
  };
}

// One record written or deleted in its own transaction, with the counter of its set bumped.
async function writeRecord(kind: RecordKind, setId: string, run: (store: IDBObjectStore) => IDBRequest): Promise<{ result: unknown; stamp?: number }> {
  const db = await openDatabase();
  const tx = db.transaction([kind, SNAPSHOTS], 'readwrite');
  let stamp: number | undefined;
  const request = run(tx.objectStore(kind));
  bumpStamp(tx, kind, setId, (n) => (stamp = n));
  const [result] = await Promise.all([requestResult(request), transactionDone(tx)]);
  return { result, stamp };
}

// A deletion by id alone: the counter of the set that held the record is bumped.
async function deleteRecord(kind: RecordKind, id: string): Promise<void> {
  const db = await openDatabase();
  const tx = db.transaction([kind, SNAPSHOTS], 'readwrite');
  const store = tx.objectStore(kind);
  const found = store.get(id);
  found.onsuccess = () => {
    if (found.result === undefined) return;
    const setId = (found.result as { team_id?: unknown }).team_id;
    store.delete(id);
    if (typeof setId === 'string') bumpStamp(tx, kind, setId);
  };
  await transactionDone(tx);
}

function openOnce(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(DATABASE_NAME, DATABASE_VERSION);
    request.onupgradeneeded = () => {
      const tx = request.transaction;
      if (tx) upgrade(request.result, tx);
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

// Shared by every caller, including those that arrive while the first open is still pending.
let connection: Promise<IDBDatabase> | undefined;

export function openDatabase(): Promise<IDBDatabase> {
  if (!connection) {
    const opening = openOnce().then(
      (db) => {
        // The browser may close the connection itself (storage cleared); the next call then reopens.
        db.onclose = () => {
          if (connection === opening) connection = undefined;
        };
        return db;
      },
      (error: unknown) => {
        // Hold nothing after a failure, so the next operation tries again.
        if (connection === opening) connection = undefined;
        throw error;
      },
    );
    connection = opening;
  }
  return connection;
}

// Tests start each case on a fresh database and must not reuse the previous case's connection.
export async function closeDatabaseForTests(): Promise<void> {
  const pending = connection;
  connection = undefined;
  if (!pending) return;
  try {
    (await pending).close();
  } catch {
    // A failed open has nothing to close.
  }
}

async function read<T>(name: StoreName, run: (store: IDBObjectStore) => IDBRequest<T>): Promise<T> {
  const db = await openDatabase();
  return requestResult(run(db.transaction(name, 'readonly').objectStore(name)));
}

// Resolves only once the transaction has committed: a write can still fail at commit (quota),
// and a caller must not report or send a record that was never stored.
async function write<T>(name: StoreName, run: (store: IDBObjectStore) => IDBRequest<T>): Promise<T> {
  const db = await openDatabase();
  const tx = db.transaction(name, 'readwrite');
  const request = run(tx.objectStore(name));
  const [result] = await Promise.all([requestResult(request), transactionDone(tx)]);
  return result;
}

export const getSetPins = (setId: string): Promise<PinRecord[]> =>
  read('pins', (s) => s.index(SET_INDEX).getAll(setId) as IDBRequest<PinRecord[]>);
export const getPin = (pinId: string): Promise<PinRecord | undefined> => read('pins', (s) => s.get(pinId) as IDBRequest<PinRecord | undefined>);
export const putPin = (pin: PinRecord): Promise<IDBValidKey> =>
  writeRecord('pins', pin.team_id, (s) => s.put(pin)).then(({ result, stamp }) => {
    announce({ setId: pin.team_id, kind: 'pins', put: [pin.pin_id], removed: [], stamp });
    return result as IDBValidKey;
  });
export const deletePin = (pinId: string): Promise<void> => deleteRecord('pins', pinId);

// A set's pins or drawings, in getSetPins' and getSetDrawings' order, handed to `visit` one at a
// time within one read transaction, so that a large set is never held whole. `visit` runs while the
// transaction waits for it: it must not wait on anything; what it throws ends the reading.
export async function eachSetRecord<T extends PinRecord | DrawingRecord>(
  name: 'pins' | 'drawings',
  setId: string,
  visit: (record: T) => void,
): Promise<void> {
  const db = await openDatabase();
  const request = db.transaction(name, 'readonly').objectStore(name).index(SET_INDEX).openCursor(IDBKeyRange.only(setId));
  await new Promise<void>((resolve, reject) => {
    request.onsuccess = () => {
      const cursor = request.result;
      if (!cursor) return resolve();
      try {
        visit(cursor.value as T);
      } catch (error) {
        return reject(error);
      }
      cursor.continue();
    };
    request.onerror = () => reject(request.error);
  });
}

export const getSetDrawings = (setId: string): Promise<DrawingRecord[]> =>
  read('drawings', (s) => s.index(SET_INDEX).getAll(setId) as IDBRequest<DrawingRecord[]>);
export const getDrawing = (id: string): Promise<DrawingRecord | undefined> => read('drawings', (s) => s.get(id) as IDBRequest<DrawingRecord | undefined>);
export const putDrawing = (d: DrawingRecord): Promise<IDBValidKey> =>
  writeRecord('drawings', d.team_id, (s) => s.put(d)).then(({ result, stamp }) => {
    announce({ setId: d.team_id, kind: 'drawings', put: [d.drawing_id], removed: [], stamp });
    return result as IDBValidKey;
  });
export const deleteDrawing = (id: string): Promise<void> => deleteRecord('drawings', id);

export const getSet = (setId: string): Promise<SetRecord | undefined> =>
  read('teams', (s) => s.get(setId) as IDBRequest<SetRecord | undefined>);
export const getAllSets = (): Promise<SetRecord[]> => read('teams', (s) => s.getAll() as IDBRequest<SetRecord[]>);
export const putSet = (s: SetRecord): Promise<IDBValidKey> => write('teams', (store) => store.put(s));

// Read, then write in a second transaction: not atomic, and an unknown id is left alone.
export async function renameSet(setId: string, name: string): Promise<void> {
  const set = await getSet(setId);
  if (!set) return;
  set.name = name;
  await putSet(set);
}

// Removes the set with its pins, drawings and map view in one transaction, so a failure keeps all of them.
export async function deleteSet(setId: string): Promise<void> {
  const db = await openDatabase();
  const tx = db.transaction(['teams', 'pins', 'drawings', 'settings', 'tombstones', SNAPSHOTS], 'readwrite');
  const done = transactionDone(tx);
  const fail = (): void => {
    try {
      tx.abort();
    } catch {
      // Already finished or aborting; the transaction's own outcome decides.
    }
  };
  try {
    for (const [name] of SET_INDEXED_STORES) {
      const store = tx.objectStore(name);
      const keys = store.index(SET_INDEX).getAllKeys(setId);
      keys.onsuccess = () => {
        try {
          for (const key of keys.result) store.delete(key);
        } catch {
          fail();
        }
      };
    }
    tx.objectStore('teams').delete(setId);
    tx.objectStore('settings').delete(setId);
    // Its sealed copies go; its counters only move on, so no copy made before can match again.
    for (const kind of ['pins', 'drawings'] as const) {
      deleteSnapshotIn(tx, kind, setId);
      bumpStamp(tx, kind, setId);
    }
  } catch (error) {
    fail();
    await done.catch(() => undefined);
    throw error;
  }
  await done;
}

export const getProfile = (): Promise<ProfileRecord | undefined> =>
  read('profile', (s) => s.get('me') as IDBRequest<ProfileRecord | undefined>);

// There is only one profile: whatever key the caller's object carried, it is stored under "me".
export function putProfile(profile: { user_id: string; display_name: string; key?: string }): Promise<IDBValidKey> {
  const record: ProfileRecord = Object.assign(profile, { key: 'me' as const });
  return write('profile', (s) => s.put(record));
}

export const getSetSettings = (setId: string): Promise<SetSettings | undefined> =>
  read('settings', (s) => s.get(setId) as IDBRequest<SetSettings | undefined>);

// A fresh record replaces the stored one whole, so nothing else the caller's object carries is kept.
export function putSetSettings(
  setId: string,
  view: { map_center: [number, number]; map_zoom: number },
): Promise<IDBValidKey> {
  const record: SetSettings = { team_id: setId, map_center: view.map_center, map_zoom: view.map_zoom };
  return write('settings', (s) => s.put(record));
}

export const getKnownPeers = (): Promise<KnownPeer[]> =>
  read('known_peers', (s) => s.getAll() as IDBRequest<KnownPeer[]>);
export const putKnownPeer = (p: KnownPeer): Promise<IDBValidKey> => write('known_peers', (s) => s.put(p));
export const deleteKnownPeer = (userId: string): Promise<void> => write('known_peers', (s) => s.delete(userId));

// Key rotation's write: the re-sealed pins and drawings and the set's new wrapped DEK in one
// transaction. Written one by one, a page closed midway would leave records sealed under a DEK
// that no stored record holds; here either all of them are stored or none.
export async function putRotatedSet(set: SetRecord, pins: PinRecord[], drawings: DrawingRecord[]): Promise<void> {
  const db = await openDatabase();
  const tx = db.transaction(['teams', 'pins', 'drawings', SNAPSHOTS], 'readwrite');
  const done = transactionDone(tx);
  try {
    bumpStamp(tx, 'pins', set.team_id);
    bumpStamp(tx, 'drawings', set.team_id);
    const pinStore = tx.objectStore('pins');
    for (const pin of pins) pinStore.put(pin);
    const drawingStore = tx.objectStore('drawings');
    for (const d of drawings) drawingStore.put(d);
    tx.objectStore('teams').put(set);
  } catch (error) {
    try {
      tx.abort();
    } catch {
      // Already finished or aborting; the transaction's own outcome decides.
    }
    await done.catch(() => undefined);
    throw error;
  }
  await done;
}

// ---- revisions and tombstones ----

export const tombstoneKey = (kind: RecordKind, id: string): string => `${kind}:${id}`;

export const getSetTombstones = (setId: string): Promise<Tombstone[]> =>
  read('tombstones', (s) => s.index(SET_INDEX).getAll(setId) as IDBRequest<Tombstone[]>);

// Above this many ids new to the set, one read of every key beats a look-up per id.
const KEY_SCAN_FROM = 100;

// Merges into one set's records of one kind, atomically: reads what the set holds (the whole set,
// or with `wholeSet` false only the records and tombstones of `ids`), which of `ids` another set
// already uses, lets `decide` plan the change (it runs synchronously inside the transaction, so
// nothing can change the set between reading and writing), and writes the plan. Resolves with the
// plan once it has committed.
//
// With `wholeSet` false the ids are read one by one while they are few against the set; once they
// are half the set's records or more, one read of the set is cheaper, and `decide` still sees only
// the records and tombstones of `ids`. A stream of batches into a large set so costs what the
// batches hold, not the set's size each time.
export async function mergeIntoSet<T extends AnyRecord>(
  kind: RecordKind,
  setId: string,
  ids: readonly string[],
  decide: (input: MergeInput<T>) => MergePlan<T>,
  { wholeSet = true }: { wholeSet?: boolean } = {},
): Promise<MergePlan<T>> {
  const db = await openDatabase();
  const tx = db.transaction([kind, 'tombstones', SNAPSHOTS], 'readwrite');
  const done = transactionDone(tx);
  const records = tx.objectStore(kind);
  let stamp: number | undefined;
  const tombstones = tx.objectStore('tombstones');
  let plan: MergePlan<T> | undefined;
  let failure: unknown;
  const fail = (error: unknown): void => {
    failure ??= error;
    try {
      tx.abort();
    } catch {
      // Already finished or aborting.
    }
  };
  const guarded =
    (step: () => void): (() => void) =>
    () => {
      try {
        step();
      } catch (error) {
        fail(error);
      }
    };
  const finish = (stored: T[], setTombs: Tombstone[], elsewhere: Set<string>): void => {
    plan = decide({ kind, setId, stored, tombstones: setTombs, elsewhere });
    for (const record of plan.put) records.put(record);
    for (const id of plan.remove) records.delete(id);
    for (const tomb of plan.putTombstones) tombstones.put({ ...tomb, key: tombstoneKey(kind, tomb.id) });
    for (const id of plan.dropTombstones) tombstones.delete(tombstoneKey(kind, id));
    // Only a change to the records moves the counter: every move is then announced.
    if (plan.put.length > 0 || plan.remove.length > 0) bumpStamp(tx, kind, setId, (n) => (stamp = n));
  };
  const unique = [...new Set(ids)];

  // A few records: read each by its key; one held by another set is that set's.
  const readByIds = (): void => {
    const stored: T[] = [];
    const setTombs: Tombstone[] = [];
    const elsewhere = new Set<string>();
    let pending = unique.length;
    if (pending === 0) return finish(stored, setTombs, elsewhere);
    for (const id of unique) {
      const record = records.get(id) as IDBRequest<T | undefined>;
      const tomb = tombstones.get(tombstoneKey(kind, id)) as IDBRequest<Tombstone | undefined>;
      tomb.onsuccess = guarded(() => {
        for (const [found, into] of [
          [record.result, stored],
          [tomb.result, setTombs],
        ] as [AnyRecord | Tombstone | undefined, (AnyRecord | Tombstone)[]][]) {
          if (found === undefined) continue;
          if (found.team_id === setId) into.push(found);
          else elsewhere.add(id);
        }
        pending -= 1;
        if (pending === 0) finish(stored, setTombs, elsewhere);
      });
    }
  };

  // The whole set in one read; `only`, when given, keeps what `decide` sees to those ids.
  const readSet = (only?: ReadonlySet<string>): void => {
    const storedRequest = records.index(SET_INDEX).getAll(setId) as IDBRequest<T[]>;
    const tombRequest = tombstones.index(SET_INDEX).getAll(setId) as IDBRequest<Tombstone[]>;
    // Requests of one transaction complete in order: both reads are in when the second is.
    tombRequest.onsuccess = guarded(() => {
      let stored = storedRequest.result;
      let setTombs = tombRequest.result.filter((t) => t.kind === kind);
      if (only) {
        stored = stored.filter((r) => only.has(recordIdOf(kind, r)));
        setTombs = setTombs.filter((t) => only.has(t.id));
      }
      const known = new Set<string>([...stored.map((r) => recordIdOf(kind, r)), ...setTombs.map((t) => t.id)]);
      const unknown = unique.filter((id) => !known.has(id));
      const elsewhere = new Set<string>();
      if (unknown.length === 0) return finish(stored, setTombs, elsewhere);
      if (unknown.length >= KEY_SCAN_FROM) {
        const recordKeys = records.getAllKeys();
        const tombKeys = tombstones.getAllKeys();
        tombKeys.onsuccess = guarded(() => {
          const taken = new Set<IDBValidKey>([...recordKeys.result, ...tombKeys.result]);
          for (const id of unknown) if (taken.has(id) || taken.has(tombstoneKey(kind, id))) elsewhere.add(id);
          finish(stored, setTombs, elsewhere);
        });
        return;
      }
      let pending = unknown.length;
      for (const id of unknown) {
        const recordKey = records.getKey(id);
        const tombKey = tombstones.getKey(tombstoneKey(kind, id));
        tombKey.onsuccess = guarded(() => {
          if (recordKey.result !== undefined || tombKey.result !== undefined) elsewhere.add(id);
          pending -= 1;
          if (pending === 0) finish(stored, setTombs, elsewhere);
        });
      }
    });
  };

  try {
    if (wholeSet) readSet();
    else if (unique.length <= 1) readByIds();
    else {
      const count = records.index(SET_INDEX).count(setId);
      count.onsuccess = guarded(() => (unique.length * 2 >= count.result ? readSet(new Set(unique)) : readByIds()));
    }
  } catch (error) {
    fail(error);
  }
  try {
    await done;
  } catch (error) {
    throw failure ?? error;
  }
  if (failure !== undefined) throw failure;
  announce({ setId, kind, put: plan!.put.map((r) => recordIdOf(kind, r)), removed: plan!.remove, stamp });
  return plan!;
}

// Tombstones older than `before` (ms since the epoch) are forgotten; returns how many went.
export async function purgeTombstones(before: number): Promise<number> {
  const db = await openDatabase();
  const tx = db.transaction('tombstones', 'readwrite');
  const done = transactionDone(tx);
  const store = tx.objectStore('tombstones');
  let purged = 0;
  const cursor = store.openCursor();
  cursor.onsuccess = () => {
    const at = cursor.result;
    if (!at) return;
    const tomb = at.value as Tombstone;
    if (!(typeof tomb.deleted_at === 'number' && tomb.deleted_at >= before)) {
      at.delete();
      purged += 1;
    }
    at.continue();
  };
  await done;
  return purged;
}

// ---- sealed copies of opened sets ----

export interface SnapshotMeta {
  stamp: number;
  pages: number;
  // The records it lists (copies made before it was kept have none): one whose count is not the
  // set's is not read at all.
  count?: number;
}
export interface SnapshotPage {
  nonce: Uint8Array;
  sealed: Uint8Array;
}

const snapshotMetaKey = (kind: RecordKind, setId: string): IDBValidKey => ['meta', kind, setId];
const snapshotPage = (kind: RecordKind, setId: string, index: number): IDBValidKey => ['page', kind, setId, index];
const snapshotPages = (kind: RecordKind, setId: string): IDBKeyRange => IDBKeyRange.bound(['page', kind, setId], ['page', kind, setId, []]);

function deleteSnapshotIn(tx: IDBTransaction, kind: RecordKind, setId: string): void {
  const store = tx.objectStore(SNAPSHOTS);
  store.delete(snapshotMetaKey(kind, setId));
  store.delete(snapshotPages(kind, setId));
}

// What opening a set starts from, read in one transaction: the counter of its writes and, when
// `withCopy` asks for it and its sealed copy was made at this very count, the copy and the number
// of its records; otherwise its record ids in key order (reading 50,000 ids costs far more than
// counting them).
export type SetStart = { stamp: number } & ({ pages: SnapshotPage[]; count: number; ids?: undefined } | { ids: string[]; pages?: undefined; count?: undefined });

export async function readSetStart(kind: RecordKind, setId: string, withCopy: boolean): Promise<SetStart> {
  const db = await openDatabase();
  const tx = db.transaction([kind, SNAPSHOTS], 'readonly');
  const snapshots = tx.objectStore(SNAPSHOTS);
  const index = tx.objectStore(kind).index(SET_INDEX);
  const stamp = snapshots.get(stampKey(kind, setId));
  const stampOf = (): number => (typeof stamp.result === 'number' ? stamp.result : 0);
  let copy: { pages: SnapshotPage[]; count: IDBRequest<number> } | undefined;
  let ids: IDBRequest | undefined;
  const readIds = (): void => {
    ids = index.getAllKeys(setId);
  };
  if (!withCopy) readIds();
  else {
    const meta = snapshots.get(snapshotMetaKey(kind, setId));
    const count = index.count(setId);
    // Answered after the meta: requests of a transaction are answered in the order they were made.
    count.onsuccess = () => {
      const m = meta.result as SnapshotMeta | undefined;
      if (!m || m.stamp !== stampOf() || (m.count !== undefined && m.count !== count.result)) return readIds();
      // Page by page rather than all in one: each page is taken in on the page's thread in a task
      // of its own, where all of them at once made one task of a hundred milliseconds.
      const pages: IDBRequest[] = [];
      for (let i = 0; i < m.pages; i += 1) pages.push(snapshots.get(snapshotPage(kind, setId, i)));
      const last = pages.at(-1);
      if (!last) return readIds();
      last.onsuccess = () => {
        // A copy whose pages are not all there is no copy.
        if (pages.some((page) => page.result === undefined)) return readIds();
        copy = { pages: pages.map((page) => page.result as SnapshotPage), count };
      };
    };
  }
  await transactionDone(tx);
  if (copy) return { stamp: stampOf(), pages: copy.pages, count: copy.count.result };
  return { stamp: stampOf(), ids: ids!.result as string[] };
}

// Stores a sealed copy made at write count `stamp`, replacing the set's last one; nothing is
// stored (false) when the set has been written since.
export async function putSnapshot(kind: RecordKind, setId: string, stamp: number, pages: SnapshotPage[], count?: number): Promise<boolean> {
  const db = await openDatabase();
  const tx = db.transaction([SNAPSHOTS], 'readwrite');
  const store = tx.objectStore(SNAPSHOTS);
  let stored = false;
  const current = store.get(stampKey(kind, setId));
  current.onsuccess = () => {
    if ((typeof current.result === 'number' ? current.result : 0) !== stamp) return;
    deleteSnapshotIn(tx, kind, setId);
    pages.forEach((page, i) => store.put(page, snapshotPage(kind, setId, i)));
    store.put({ stamp, pages: pages.length, count } satisfies SnapshotMeta, snapshotMetaKey(kind, setId));
    stored = true;
  };
  await transactionDone(tx);
  return stored;
}
