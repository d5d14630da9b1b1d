// Identifiers of imported pins and drawings. A file may hold records whose ids this device already
// has (the same file imported twice, an export imported back on its own device): stored unchanged
// they would replace those records and take them away from their set. Such records, and any id
// repeated within one file, get a fresh id in the imported set; every other record keeps its own.
import { openDatabase } from '../../store/database';

// A text that names a key exactly, for the keys a parsed JSON document can hold (texts, numbers
// and arrays of those); undefined for anything the store would refuse as a key.
export function keyText(key: unknown): string | undefined {
  if (typeof key === 'string') return `s${key}`;
  // -0 and 0 are one key to the store, and String() writes both as "0".
  if (typeof key === 'number') return Number.isNaN(key) ? undefined : `n${String(key)}`;
  if (Array.isArray(key)) {
    const inner = key.map(keyText);
    return inner.every((t) => t !== undefined) ? `a${JSON.stringify(inner)}` : undefined;
  }
  return undefined;
}

// For each record id in file order: the id to store it under. `held` tells, by index, whether the
// store already has that id. Ids the store would refuse are kept, so that storing fails as it would.
export function planIdentifiers(ids: readonly unknown[], held: readonly boolean[], fresh: () => string): unknown[] {
  const taken = new Set<string>();
  return ids.map((id, i) => {
    const text = keyText(id);
    if (text === undefined) return id;
    if (held[i] || taken.has(text)) return fresh();
    taken.add(text);
    return id;
  });
}

// Which of the ids the store "pins" or "drawings" already holds, read in one transaction.
export async function heldIdentifiers(storeName: 'pins' | 'drawings', ids: readonly unknown[]): Promise<boolean[]> {
  const held = ids.map(() => false);
  const wanted = ids.map((id, i) => [id, i] as const).filter(([id]) => keyText(id) !== undefined);
  if (wanted.length === 0) return held;
  const db = await openDatabase();
  const store = db.transaction(storeName, 'readonly').objectStore(storeName);
  await Promise.all(
    wanted.map(
      ([id, i]) =>
        new Promise<void>((resolve, reject) => {
          const request = store.count(id as IDBValidKey);
          request.onsuccess = () => {
            held[i] = request.result > 0;
            resolve();
          };
          request.onerror = () => reject(request.error);
        }),
    ),
  );
  return held;
}
