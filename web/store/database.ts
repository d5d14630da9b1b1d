// The local database "team-pins": one shared connection and one small function per operation.
// Records arrive already sealed; nothing here looks inside them.
import type { DrawingRecord, KnownPeer, PinRecord, ProfileRecord, SetRecord, SetSettings } from './records';

const DATABASE_NAME = 'team-pins';
const DATABASE_VERSION = 4;

type StoreName = 'pins' | 'drawings' | 'teams' | 'profile' | 'settings' | 'known_peers';

// Stores indexed by the set they belong to, so a set's records can be read and deleted together.
const SET_INDEXED_STORES: ReadonlyArray<[StoreName, string]> = [
  ['pins', 'pin_id'],
  ['drawings', 'drawing_id'],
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
export const putPin = (pin: PinRecord): Promise<IDBValidKey> => write('pins', (s) => s.put(pin));
export const deletePin = (pinId: string): Promise<void> => write('pins', (s) => s.delete(pinId));

export const getSetDrawings = (setId: string): Promise<DrawingRecord[]> =>
  read('drawings', (s) => s.index(SET_INDEX).getAll(setId) as IDBRequest<DrawingRecord[]>);
export const putDrawing = (d: DrawingRecord): Promise<IDBValidKey> => write('drawings', (s) => s.put(d));
export const deleteDrawing = (id: string): Promise<void> => write('drawings', (s) => s.delete(id));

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
  const tx = db.transaction(['teams', 'pins', 'drawings', 'settings'], 'readwrite');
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
  const tx = db.transaction(['teams', 'pins', 'drawings'], 'readwrite');
  const done = transactionDone(tx);
  try {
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
