// The sealed copy of an opened set: what its layer drew, in pages (JSON, or columns), sealed under a key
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

// [id, saved form] of a drawn item, or [id, null] for a record that could not be drawn. A layer
// may keep its pages in a form of its own instead (see copy_columns); these are the JSON pages.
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

// One JSON page: the items, or {items, extra} when there is an extra (the first page's).
export const itemPage = (items: readonly SnapshotItem[], extra?: unknown): Uint8Array =>
  new TextEncoder().encode(JSON.stringify(extra !== undefined ? { items, extra } : items));

export const isItemPage = (bytes: Uint8Array): boolean => bytes[0] === 0x5b || bytes[0] === 0x7b; // '[' or '{'

// One JSON page back; undefined when it does not parse or is not a list of items.
export function readItemPage(bytes: Uint8Array, first: boolean): SnapshotContent | undefined {
  let parsed: unknown;
  try {
    parsed = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
  } catch {
    return undefined;
  }
  let extra: unknown;
  if (first && typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed)) {
    ({ items: parsed, extra } = parsed as { items?: unknown; extra?: unknown });
  }
  if (!Array.isArray(parsed)) return undefined;
  for (const item of parsed) if (!Array.isArray(item) || item.length !== 2 || typeof item[0] !== 'string') return undefined;
  return { items: parsed as SnapshotItem[], extra };
}

// Seals the pages' plain bytes, giving the page a turn between pages; undefined when `live` turns
// false on the way. Throws when the platform cannot seal.
export async function sealSnapshot(
  plain: readonly Uint8Array[],
  dek: Uint8Array,
  slot: SnapshotSlot,
  slicer: Slicer,
  live: () => boolean,
): Promise<SnapshotPage[] | undefined> {
  const key = await copyKey(dek);
  const pages: SnapshotPage[] = [];
  for (const bytes of plain) {
    if (slicer.due()) {
      await slicer.next();
      if (!live()) return undefined;
    }
    const nonce = crypto.getRandomValues(new Uint8Array(NONCE_BYTES));
    const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv: nonce, additionalData: pageData(slot, pages.length) }, key, bytes as Uint8Array<ArrayBuffer>);
    pages.push({ nonce, sealed: new Uint8Array(sealed) });
  }
  return pages;
}

// One page's plain bytes; undefined when it does not open (another key, damage, a page swapped or
// replayed). The platform decrypts on the calling thread: a copy is opened a page at a time, in
// slices, not all at once.
export async function openSnapshotPage(page: SnapshotPage, dek: Uint8Array, slot: SnapshotSlot, index: number): Promise<Uint8Array | undefined> {
  try {
    if (!(page?.sealed instanceof Uint8Array) || !(page.nonce instanceof Uint8Array) || page.nonce.length !== NONCE_BYTES) return undefined;
    const key = await copyKey(dek);
    const plain = await crypto.subtle.decrypt(
      { name: 'AES-GCM', iv: page.nonce as Uint8Array<ArrayBuffer>, additionalData: pageData(slot, index) },
      key,
      page.sealed as Uint8Array<ArrayBuffer>,
    );
    return new Uint8Array(plain);
  } catch {
    return undefined;
  }
}
