// The sealed copy of an opened set: what its layer drew, in pages of JSON, sealed under a key
// derived from the set's DEK. Opening a big set from it costs a few reads and decryptions instead
// of one of each per record. The copy is only ever a shortcut: the records stay the truth, and a
// copy that does not open, does not parse or does not list the set's records is dropped for them.
//
// The pages are sealed with the platform's AES-GCM (Web Crypto) rather than through the crypto
// core: it takes and gives bytes, with no hex text in between, and runs off the page's thread.
// The key is HKDF-SHA256 of the DEK with this copy's own label, so it is used for nothing else;
// each page is bound to its set, kind, place and write count as associated data, so pages cannot
// be swapped between sets or replayed at another count.
import type { SnapshotPage } from '../store/database';
import type { RecordKind } from '../store/revisions';
import type { Slicer } from './slices';

// [id, saved form] of a drawn item, or [id, null] for a record that could not be drawn.
export type SnapshotItem = [string, unknown];

// What a copy holds: its items and, when its layer saved one, a value of the layer's own (kept in
// the first page, which is then {items, extra} instead of the items alone).
export interface SnapshotContent {
  items: SnapshotItem[];
  extra?: unknown;
}

// Few, large values: the store reads one big value much faster than many small ones.
export const SNAPSHOT_PAGE_SIZE = 5000;

// Which copy a page belongs to.
export interface SnapshotSlot {
  kind: RecordKind;
  setId: string;
  stamp: number;
}

const LABEL = new TextEncoder().encode('roamlet: sealed copy of an opened set, v1');
const NONCE_BYTES = 12;

// One derived key per DEK array (a new DEK is a new array).
const keys = new WeakMap<Uint8Array, Promise<CryptoKey>>();

function copyKey(dek: Uint8Array): Promise<CryptoKey> {
  let key = keys.get(dek);
  if (!key) {
    const subtle = globalThis.crypto?.subtle;
    key = subtle
      ? subtle
          .importKey('raw', dek as Uint8Array<ArrayBuffer>, 'HKDF', false, ['deriveKey'])
          .then((base) =>
            subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(32), info: LABEL }, base, { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']),
          )
      : Promise.reject(new Error('no Web Crypto'));
    key.catch(() => undefined); // each user awaits it
    keys.set(dek, key);
  }
  return key;
}

const pageData = ({ kind, setId, stamp }: SnapshotSlot, index: number): Uint8Array<ArrayBuffer> =>
  new TextEncoder().encode(JSON.stringify([kind, setId, stamp, index]));

// Seals the items page by page, giving the page a turn between pages; undefined when `live` turns
// false on the way. Throws when the platform cannot seal.
export async function sealSnapshot(
  items: readonly SnapshotItem[],
  dek: Uint8Array,
  slot: SnapshotSlot,
  slicer: Slicer,
  live: () => boolean,
  extra?: unknown,
): Promise<SnapshotPage[] | undefined> {
  const key = await copyKey(dek);
  const pages: SnapshotPage[] = [];
  const encoder = new TextEncoder();
  for (let i = 0; i < Math.max(extra === undefined ? 0 : 1, items.length); i += SNAPSHOT_PAGE_SIZE) {
    if (slicer.due()) {
      await slicer.next();
      if (!live()) return undefined;
    }
    const nonce = crypto.getRandomValues(new Uint8Array(NONCE_BYTES));
    const page = items.slice(i, i + SNAPSHOT_PAGE_SIZE);
    const plain = encoder.encode(JSON.stringify(i === 0 && extra !== undefined ? { items: page, extra } : page));
    const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv: nonce, additionalData: pageData(slot, pages.length) }, key, plain);
    pages.push({ nonce, sealed: new Uint8Array(sealed) });
  }
  return pages;
}

// What a copy that holds `count` distinct ids holds; undefined when any page fails to open or parse,
// or the count differs (a record written past the store's counter).
export async function openSnapshot(
  pages: readonly SnapshotPage[],
  count: number,
  dek: Uint8Array,
  slot: SnapshotSlot,
  slicer: Slicer,
  live: () => boolean,
): Promise<SnapshotContent | undefined> {
  let opened: ArrayBuffer[];
  try {
    const key = await copyKey(dek);
    // All at once: the platform decrypts them away from the page.
    opened = await Promise.all(
      pages.map((page, index) => {
        if (!(page?.sealed instanceof Uint8Array) || !(page.nonce instanceof Uint8Array) || page.nonce.length !== NONCE_BYTES) throw new Error('not a page');
        return crypto.subtle.decrypt(
          { name: 'AES-GCM', iv: page.nonce as Uint8Array<ArrayBuffer>, additionalData: pageData(slot, index) },
          key,
          page.sealed as Uint8Array<ArrayBuffer>,
        );
      }),
    );
  } catch {
    return undefined;
  }
  if (!live()) return undefined;
  const items: SnapshotItem[] = [];
  let extra: unknown;
  const decoder = new TextDecoder('utf-8', { fatal: true });
  for (const [index, bytes] of opened.entries()) {
    if (slicer.due()) {
      await slicer.next();
      if (!live()) return undefined;
    }
    let parsed: unknown;
    try {
      parsed = JSON.parse(decoder.decode(bytes));
    } catch {
      return undefined;
    }
    if (index === 0 && typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed)) {
      ({ items: parsed, extra } = parsed as { items?: unknown; extra?: unknown });
    }
    if (!Array.isArray(parsed)) return undefined;
    for (const item of parsed) {
      if (!Array.isArray(item) || item.length !== 2 || typeof item[0] !== 'string') return undefined;
      items.push(item as SnapshotItem);
    }
  }
  if (items.length !== count || new Set(items.map(([id]) => id)).size !== count) return undefined;
  return { items, extra };
}
