// A page of a sealed copy kept in columns rather than as JSON: numbers as binary arrays, each text
// column as one run of text with where each value ends, ids and hex packed into their bytes, and a
// column of few distinct values as one byte per row. Reading one back costs a few views and a
// decoding per text column instead of a parse per value, and the page is about half the size of
// its JSON, which is what the store reads and the platform decrypts.
//
// Layout (little-endian): the 4 bytes MAGIC; the header's length (u32); the header, JSON:
// { rows, columns: [{ name, form, ... }], meta }; then each column's bytes, each starting at a
// multiple of 8. A JSON page starts with '[' or '{', never with MAGIC's first byte.

export const MAGIC = Uint8Array.of(0x00, 0x52, 0x43, 0x01);

export type ColumnValues =
  | { name: string; kind: 'f64'; values: Float64Array }
  | { name: string; kind: 'u32'; values: Uint32Array }
  | { name: string; kind: 'text'; values: readonly string[] };

// How a text column is stored: canonical UUIDs as 16 bytes, lower-case hex of one length as its
// bytes, up to 255 distinct values as an index each, anything else as UTF-8 with its ends.
type TextForm = { form: 'uuid' } | { form: 'hex'; width: number } | { form: 'dict'; values: string[] } | { form: 'utf8'; bytes: number };
type ColumnHeader = { name: string } & ({ form: 'f64' } | { form: 'u32' } | TextForm);

interface Header {
  rows: number;
  columns: ColumnHeader[];
  meta?: unknown;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const HEX = /^(?:[0-9a-f]{2})+$/;
const DICT_MAX = 255;

const align8 = (n: number): number => (n + 7) & ~7;

function textForm(values: readonly string[]): TextForm {
  if (values.length > 0 && values.every((v) => UUID.test(v))) return { form: 'uuid' };
  const width = values[0]?.length ?? 0;
  if (width > 0 && values.every((v) => v.length === width && HEX.test(v))) return { form: 'hex', width: width / 2 };
  const distinct = new Set(values);
  if (distinct.size <= DICT_MAX) return { form: 'dict', values: [...distinct] };
  return { form: 'utf8', bytes: 0 };
}

const HEX_VALUE = new Int8Array(128).fill(-1);
for (let i = 0; i < 16; i += 1) HEX_VALUE['0123456789abcdef'.charCodeAt(i)] = i;

function packHex(value: string, out: Uint8Array, at: number): void {
  for (let i = 0; i < value.length; i += 2) out[at + i / 2] = (HEX_VALUE[value.charCodeAt(i)]! << 4) | HEX_VALUE[value.charCodeAt(i + 1)]!;
}

// Rows of `columns` (each as long as `rows`) and a JSON value of the caller's own, as one page.
export function writeColumns(rows: number, columns: readonly ColumnValues[], meta?: unknown): Uint8Array {
  const encoder = new TextEncoder();
  const headers: ColumnHeader[] = [];
  const bodies: Uint8Array[] = [];
  for (const column of columns) {
    if (column.values.length !== rows) throw new Error(`column ${column.name} has ${column.values.length} rows, not ${rows}`);
    if (column.kind === 'f64' || column.kind === 'u32') {
      headers.push({ name: column.name, form: column.kind });
      bodies.push(new Uint8Array(column.values.buffer, column.values.byteOffset, column.values.byteLength));
      continue;
    }
    const form = textForm(column.values);
    if (form.form === 'uuid') {
      const out = new Uint8Array(16 * rows);
      column.values.forEach((v, i) => packHex(v.replaceAll('-', ''), out, 16 * i));
      bodies.push(out);
    } else if (form.form === 'hex') {
      const out = new Uint8Array(form.width * rows);
      column.values.forEach((v, i) => packHex(v, out, form.width * i));
      bodies.push(out);
    } else if (form.form === 'dict') {
      const at = new Map(form.values.map((v, i) => [v, i]));
      bodies.push(Uint8Array.from(column.values, (v) => at.get(v)!));
    } else {
      // Ends in UTF-16 units of the joined text, so that a value is a slice of it once decoded.
      const ends = new Uint32Array(rows);
      let end = 0;
      column.values.forEach((v, i) => (ends[i] = end += v.length));
      const text = encoder.encode(column.values.join(''));
      form.bytes = text.length;
      const out = new Uint8Array(align8(4 * rows) + text.length);
      out.set(new Uint8Array(ends.buffer), 0);
      out.set(text, align8(4 * rows));
      bodies.push(out);
    }
    headers.push({ name: column.name, ...form });
  }
  const header = encoder.encode(JSON.stringify({ rows, columns: headers, meta } satisfies Header));
  let size = align8(8 + header.length);
  for (const body of bodies) size += align8(body.length);
  const page = new Uint8Array(size);
  page.set(MAGIC, 0);
  new DataView(page.buffer).setUint32(4, header.length, true);
  page.set(header, 8);
  let at = align8(8 + header.length);
  for (const body of bodies) {
    page.set(body, at);
    at += align8(body.length);
  }
  return page;
}

// A text column read back: its values are decoded all at once, when first asked for.
export interface TextColumn {
  get(row: number): string;
}

export interface ColumnsPage {
  rows: number;
  meta: unknown;
  f64(name: string): Float64Array | undefined;
  u32(name: string): Uint32Array | undefined;
  text(name: string): TextColumn | undefined;
}

export const isColumnsPage = (bytes: Uint8Array): boolean => bytes.length >= 8 && MAGIC.every((b, i) => bytes[i] === b);

// Each byte's two hex digits, as character codes.
const HEX_CODES = new Uint8Array(512);
for (let i = 0; i < 256; i += 1) {
  const digits = i.toString(16).padStart(2, '0');
  HEX_CODES[2 * i] = digits.charCodeAt(0);
  HEX_CODES[2 * i + 1] = digits.charCodeAt(1);
}

// Packed bytes back to text: all rows as one ASCII string, each row `chars` long.
function unpackAscii(bytes: Uint8Array, rows: number, width: number, dashes: boolean): { all: string; chars: number } {
  const chars = 2 * width + (dashes ? 4 : 0);
  const out = new Uint8Array(rows * chars);
  let o = 0;
  let i = 0;
  for (let r = 0; r < rows; r += 1) {
    for (let b = 0; b < width; b += 1) {
      if (dashes && (b === 4 || b === 6 || b === 8 || b === 10)) out[o++] = 0x2d;
      const v = 2 * bytes[i++]!;
      out[o++] = HEX_CODES[v]!;
      out[o++] = HEX_CODES[v + 1]!;
    }
  }
  return { all: new TextDecoder('latin1').decode(out), chars };
}

// Reads a page made by writeColumns; undefined when it is not one or does not hold together.
export function readColumns(input: Uint8Array): ColumnsPage | undefined {
  if (!isColumnsPage(input)) return undefined;
  // Typed views need their offsets aligned to their element size.
  const bytes = input.byteOffset % 8 === 0 ? input : input.slice();
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const headerLength = view.getUint32(4, true);
  if (8 + headerLength > bytes.length) return undefined;
  let header: Header;
  try {
    header = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes.subarray(8, 8 + headerLength))) as Header;
  } catch {
    return undefined;
  }
  const { rows, columns } = header;
  if (!Number.isSafeInteger(rows) || rows < 0 || !Array.isArray(columns)) return undefined;
  const f64 = new Map<string, Float64Array>();
  const u32 = new Map<string, Uint32Array>();
  const text = new Map<string, TextColumn>();
  let at = align8(8 + headerLength);
  const take = (length: number): Uint8Array | undefined => {
    if (!Number.isSafeInteger(length) || length < 0 || at + length > bytes.length) return undefined;
    const part = bytes.subarray(at, at + length);
    at += align8(length);
    return part;
  };
  for (const column of columns) {
    if (typeof column !== 'object' || column === null || typeof column.name !== 'string') return undefined;
    const { name } = column;
    if (column.form === 'f64' || column.form === 'u32') {
      const size = column.form === 'f64' ? 8 : 4;
      const part = take(size * rows);
      if (!part) return undefined;
      if (column.form === 'f64') f64.set(name, new Float64Array(part.buffer, part.byteOffset, rows));
      else u32.set(name, new Uint32Array(part.buffer, part.byteOffset, rows));
    } else if (column.form === 'uuid' || column.form === 'hex') {
      const width = column.form === 'uuid' ? 16 : column.width;
      if (!Number.isSafeInteger(width) || width <= 0) return undefined;
      const part = take(width * rows);
      if (!part) return undefined;
      let ascii: { all: string; chars: number } | undefined;
      text.set(name, {
        get: (row) => {
          ascii ??= unpackAscii(part, rows, width, column.form === 'uuid');
          return ascii.all.slice(row * ascii.chars, (row + 1) * ascii.chars);
        },
      });
    } else if (column.form === 'dict') {
      const { values } = column;
      if (!Array.isArray(values) || values.some((v) => typeof v !== 'string')) return undefined;
      const part = take(rows);
      if (!part || part.some((i) => i >= values.length)) return undefined;
      text.set(name, { get: (row) => values[part[row]!]! });
    } else if (column.form === 'utf8') {
      const endsPart = take(align8(4 * rows));
      const textPart = take(column.bytes);
      if (!endsPart || !textPart) return undefined;
      const ends = new Uint32Array(endsPart.buffer, endsPart.byteOffset, rows);
      let last = 0;
      for (const end of ends) {
        if (end < last) return undefined;
        last = end;
      }
      // Decoded when first asked for: many pages are opened and never shown in full. Text that
      // does not decode to the length its ends say reads as empty values.
      let all: string | undefined;
      text.set(name, {
        get: (row) => {
          all ??= new TextDecoder().decode(textPart);
          return all.length === last ? all.slice(row === 0 ? 0 : ends[row - 1], ends[row]) : '';
        },
      });
    } else {
      return undefined;
    }
  }
  return { rows, meta: header.meta, f64: (n) => f64.get(n), u32: (n) => u32.get(n), text: (n) => text.get(n) };
}
