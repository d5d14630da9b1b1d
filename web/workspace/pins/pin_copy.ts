// The pins' pages of a set's sealed copy, in columns (see copy_columns), and the pins drawn from
// them. A pin drawn from a page reads its fields from the page when first asked for: opening tens
// of thousands of pins makes one small object and one id per pin, and nothing else until a
// marker, a popup or the filter needs it.
import type { PinOutput } from '../../shared/core';
import { readColumns, writeColumns } from '../copy_columns';
import type { TextColumn } from '../copy_columns';
import type { SealSummary } from '../seal_summary';
import { readSavedMedia, savedMedia, type LazyPreview, type MediaSummary } from './attachments';

// A pin on the map: what it was opened from and what it holds.
export interface DrawnPin {
  readonly seal: SealSummary;
  readonly media?: MediaSummary;
  readonly payload: PinOutput;
  readonly preview: LazyPreview;
}

// Where a pin opened from a page finds its attachment's preview.
export type PreviewOf = (id: string, media: MediaSummary | undefined) => LazyPreview;

interface PinColumns {
  nonce: TextColumn;
  length: Uint32Array;
  tail: TextColumn;
  title: TextColumn;
  note: TextColumn;
  color: TextColumn;
  lat: Float64Array;
  lng: Float64Array;
}

class CopiedPin implements DrawnPin {
  private opened?: PinOutput;
  private shown?: LazyPreview;

  constructor(
    private readonly page: PinColumns,
    private readonly row: number,
    private readonly id: string,
    readonly media: MediaSummary | undefined,
    private readonly previewOf: PreviewOf,
  ) {}

  get seal(): SealSummary {
    const { page, row } = this;
    return { nonce: page.nonce.get(row), length: page.length[row]!, tail: page.tail.get(row) };
  }

  get payload(): PinOutput {
    const { page, row } = this;
    this.opened ??= { title: page.title.get(row), note: page.note.get(row), lat: page.lat[row]!, lng: page.lng[row]!, color: page.color.get(row) };
    return this.opened;
  }

  get preview(): LazyPreview {
    this.shown ??= this.previewOf(this.id, this.media);
    return this.shown;
  }

  get lat(): number {
    return this.page.lat[this.row]!;
  }

  get lng(): number {
    return this.page.lng[this.row]!;
  }

  text(): [string, string] {
    return [this.page.title.get(this.row), this.page.note.get(this.row)];
  }

  release(): void {
    this.shown?.release();
  }
}

// Lets go of a pin's preview without opening one that was never asked for.
export function releasePreview(pin: DrawnPin): void {
  if (pin instanceof CopiedPin) pin.release();
  else pin.preview.release();
}

// A pin's title and note, without opening the rest of a pin drawn from a page.
export const pinText = (pin: DrawnPin): [unknown, unknown] => (pin instanceof CopiedPin ? pin.text() : [pin.payload.title, pin.payload.note]);

// The pins' positions, as the index takes them.
export function pinPositions(pins: readonly DrawnPin[]): { lats: Float64Array; lngs: Float64Array } {
  const lats = new Float64Array(pins.length);
  const lngs = new Float64Array(pins.length);
  pins.forEach((pin, i) => {
    if (pin instanceof CopiedPin) {
      lats[i] = pin.lat;
      lngs[i] = pin.lng;
    } else {
      lats[i] = pin.payload.lat;
      lngs[i] = pin.payload.lng;
    }
  });
  return { lats, lngs };
}

export const validPosition = (lat: unknown, lng: unknown): boolean =>
  typeof lat === 'number' && typeof lng === 'number' && Number.isFinite(lat) && Number.isFinite(lng) && Math.abs(lat) <= 90 && Math.abs(lng) <= 180;

// What a page keeps besides its columns: the layer's extra (first page), the ids of records that
// could not be drawn, and the attachments' summaries by row.
interface PageMeta {
  extra?: unknown;
  undrawable: string[];
  media: [number, unknown][];
}

export function writePinPage(items: readonly (readonly [string, DrawnPin | undefined])[], extra: unknown): Uint8Array {
  const drawn: [string, DrawnPin][] = [];
  const undrawable: string[] = [];
  for (const [id, pin] of items) {
    if (pin === undefined) undrawable.push(id);
    else drawn.push([id, pin]);
  }
  const rows = drawn.length;
  const text = { id: [] as string[], nonce: [] as string[], tail: [] as string[], title: [] as string[], note: [] as string[], color: [] as string[] };
  const length = new Uint32Array(rows);
  const lat = new Float64Array(rows);
  const lng = new Float64Array(rows);
  const media: [number, unknown][] = [];
  drawn.forEach(([id, pin], i) => {
    const { seal, payload } = pin;
    text.id.push(id);
    text.nonce.push(seal.nonce);
    text.tail.push(seal.tail);
    length[i] = seal.length;
    text.title.push(String(payload.title ?? ''));
    text.note.push(String(payload.note ?? ''));
    text.color.push(String(payload.color ?? ''));
    lat[i] = payload.lat;
    lng[i] = payload.lng;
    if (pin.media) media.push([i, savedMedia(pin.media)]);
  });
  const meta: PageMeta = { extra, undrawable, media };
  return writeColumns(
    rows,
    [
      ...Object.entries(text).map(([name, values]) => ({ name, kind: 'text' as const, values })),
      { name: 'length', kind: 'u32', values: length },
      { name: 'lat', kind: 'f64', values: lat },
      { name: 'lng', kind: 'f64', values: lng },
    ],
    meta,
  );
}

function readMeta(value: unknown, rows: number): { extra?: unknown; undrawable: string[]; media: Map<number, MediaSummary> } | undefined {
  if (typeof value !== 'object' || value === null) return undefined;
  const { extra, undrawable, media } = value as Partial<PageMeta>;
  if (!Array.isArray(undrawable) || undrawable.some((id) => typeof id !== 'string') || !Array.isArray(media)) return undefined;
  const byRow = new Map<number, MediaSummary>();
  for (const item of media) {
    if (!Array.isArray(item) || item.length !== 2 || !Number.isInteger(item[0]) || item[0] < 0 || item[0] >= rows) return undefined;
    const summary = readSavedMedia(item[1]);
    if (!summary) return undefined;
    byRow.set(item[0] as number, summary);
  }
  return { extra, undrawable, media: byRow };
}

// A page back: its ids and pins (undefined: a record that could not be drawn, or a position the
// map cannot place); undefined when it is not a page of pins.
export function readPinPage(bytes: Uint8Array, previewOf: PreviewOf): { ids: string[]; entries: (DrawnPin | undefined)[]; extra?: unknown } | undefined {
  const page = readColumns(bytes);
  if (!page) return undefined;
  const meta = readMeta(page.meta, page.rows);
  const id = page.text('id');
  const columns = {
    nonce: page.text('nonce'),
    length: page.u32('length'),
    tail: page.text('tail'),
    title: page.text('title'),
    note: page.text('note'),
    color: page.text('color'),
    lat: page.f64('lat'),
    lng: page.f64('lng'),
  };
  if (!meta || !id || Object.values(columns).some((column) => column === undefined)) return undefined;
  const pins = columns as PinColumns;
  const ids: string[] = [];
  const entries: (DrawnPin | undefined)[] = [];
  for (let row = 0; row < page.rows; row += 1) {
    const pinId = id.get(row);
    ids.push(pinId);
    entries.push(validPosition(pins.lat[row], pins.lng[row]) ? new CopiedPin(pins, row, pinId, meta.media.get(row), previewOf) : undefined);
  }
  for (const pinId of meta.undrawable) {
    ids.push(pinId);
    entries.push(undefined);
  }
  return { ids, entries, extra: meta.extra };
}
