// Reading one set's pins or drawings in pieces: its first page straight from the set's index while
// its ids are read (keys only, cheap), then the other records in pages by key range, or just the
// records of given ids. A set of tens of thousands is never read, copied and opened in one go.
import { openDatabase } from '../store/database';
import type { RecordKind } from '../store/revisions';

const SET_INDEX = 'team_id';

function requestResult<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

// The set's record ids, in key order.
export async function readSetIds(kind: RecordKind, setId: string): Promise<string[]> {
  const db = await openDatabase();
  const index = db.transaction(kind, 'readonly').objectStore(kind).index(SET_INDEX);
  return (await requestResult(index.getAllKeys(setId))) as string[];
}

// The set's first `count` records in key order (the set's index orders its records by key).
export async function readSetFirst<R>(kind: RecordKind, setId: string, count: number): Promise<R[]> {
  const db = await openDatabase();
  const index = db.transaction(kind, 'readonly').objectStore(kind).index(SET_INDEX);
  return (await requestResult(index.getAll(setId, count))) as R[];
}

// The position of the first id greater than `id` in ids sorted in the store's key order (for
// strings, that of JavaScript's own comparison).
export function firstIdAfter(ids: readonly string[], id: string): number {
  let low = 0;
  let high = ids.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (ids[mid]! <= id) low = mid + 1;
    else high = mid;
  }
  return low;
}

// The set's records with ids in [first, last]; other sets' records in that range are left out.
export async function readSetRange<R extends { team_id: string }>(kind: RecordKind, setId: string, [first, last]: [string, string]): Promise<R[]> {
  const db = await openDatabase();
  const store = db.transaction(kind, 'readonly').objectStore(kind);
  const records = (await requestResult(store.getAll(IDBKeyRange.bound(first, last)))) as R[];
  return records.filter((r) => r.team_id === setId);
}

// The set's records among `ids`, in one transaction; missing ids and other sets' records are left out.
export async function readSetRecords<R extends { team_id: string }>(kind: RecordKind, setId: string, ids: readonly string[]): Promise<R[]> {
  if (ids.length === 0) return [];
  const db = await openDatabase();
  const store = db.transaction(kind, 'readonly').objectStore(kind);
  const found: (R | undefined)[] = await Promise.all(ids.map((id) => requestResult(store.get(id) as IDBRequest<R | undefined>)));
  return found.filter((r): r is R => r !== undefined && r.team_id === setId);
}
