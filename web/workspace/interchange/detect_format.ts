// Which kind of file the bytes are, told by what they hold: names of files say little (a GPX saved
// as .xml, a KMZ renamed .zip, GeoJSON as .json or .txt).
import type { MapFileFormat } from './exchange_items';

// 'roamlet': Roamlet's own export, plain JSON or sealed, which its own importer reads.
export type DetectedFormat = MapFileFormat | 'roamlet';

// The start of a sealed Roamlet export, as the exporter writes it.
const SEALED_PREFIX = 'ENCRYPTED:';
// Far more than any prolog or first member needs; the rest of a large file is not decoded to tell.
const SNIFF_BYTES = 1 << 20;

export const isZip = (b: Uint8Array): boolean => b[0] === 0x50 && b[1] === 0x4b && b[2] === 0x03 && b[3] === 0x04;

export function detectFormat(bytes: Uint8Array): DetectedFormat | undefined {
  if (isZip(bytes)) return 'kmz';
  if (bytes.length <= SNIFF_BYTES) return formatOfText(decodeText(bytes));
  const found = formatOfText(decodeText(bytes.subarray(0, SNIFF_BYTES)));
  // A JSON object whose first members are large can need all of it.
  return found ?? (isJsonStart(bytes) ? formatOfText(decodeText(bytes)) : undefined);
}

function isJsonStart(bytes: Uint8Array): boolean {
  const text = decodeText(bytes.subarray(0, 64));
  return text.trimStart().startsWith('{');
}

// The format of a file that is not a zip, from its decoded text.
export function formatOfText(text: string): DetectedFormat | undefined {
  if (text.startsWith(SEALED_PREFIX)) return 'roamlet';
  const start = skipSpace(text, 0);
  if (text[start] === '{') return jsonKind(text, start);
  if (text[start] === '<') {
    const root = xmlRootName(text, start);
    if (root === 'gpx' || root === 'kml') return root;
  }
  return undefined;
}

// Text in the encoding its byte order mark or XML declaration names; UTF-8 otherwise. Bytes that
// are not valid in it become replacement characters rather than failing the whole file.
export function decodeText(bytes: Uint8Array): string {
  return new TextDecoder(encodingOf(bytes)).decode(bytes);
}

function encodingOf(bytes: Uint8Array): string {
  if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) return 'utf-8';
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return 'utf-16le';
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return 'utf-16be';
  // The declaration is ASCII whatever the encoding it names (UTF-16 aside, which has its mark).
  const head = String.fromCharCode(...bytes.subarray(0, 200));
  const label = /^\s*<\?xml[^>]*?encoding\s*=\s*["']([A-Za-z0-9._:-]+)["']/.exec(head)?.[1];
  if (label === undefined) return 'utf-8';
  try {
    // A declaration readable as ASCII cannot be in UTF-16, whatever it says.
    const encoding = new TextDecoder(label).encoding;
    return encoding.startsWith('utf-16') ? 'utf-8' : encoding;
  } catch {
    return 'utf-8';
  }
}

const isSpace = (c: string | undefined): boolean => c === ' ' || c === '\n' || c === '\r' || c === '\t' || c === '\ufeff';

function skipSpace(text: string, i: number): number {
  while (isSpace(text[i])) i += 1;
  return i;
}

// ---- JSON ----

const GEOJSON_TYPES = new Set([
  'FeatureCollection', 'Feature', 'Point', 'MultiPoint', 'LineString', 'MultiLineString', 'Polygon', 'MultiPolygon',
  'GeometryCollection',
]);
const GEOJSON_MEMBERS = new Set(['features', 'geometry', 'coordinates', 'geometries']);
const ROAMLET_MEMBERS = new Set(['pins', 'drawings', 'keys']);

// Walks the members of the top-level object, skipping their values without building them, until
// one tells GeoJSON from Roamlet's export. Text that is not JSON tells nothing.
function jsonKind(text: string, open: number): DetectedFormat | undefined {
  let i = open + 1;
  for (;;) {
    i = skipSpace(text, i);
    const key = readString(text, i);
    if (!key) return undefined;
    if (GEOJSON_MEMBERS.has(key.value)) return 'geojson';
    if (ROAMLET_MEMBERS.has(key.value)) return 'roamlet';
    i = skipSpace(text, key.end);
    if (text[i] !== ':') return undefined;
    i = skipSpace(text, i + 1);
    if (key.value === 'type') {
      const type = readString(text, i);
      if (type && GEOJSON_TYPES.has(type.value)) return 'geojson';
    }
    i = skipValue(text, i);
    if (i < 0) return undefined;
    i = skipSpace(text, i);
    if (text[i] !== ',') return undefined;
    i += 1;
  }
}

// The index just past the string that starts at `i`, or -1.
function stringEnd(text: string, i: number): number {
  for (let j = i + 1; j < text.length; j += 1) {
    const c = text[j];
    if (c === '\\') j += 1;
    else if (c === '"') return j + 1;
  }
  return -1;
}

function readString(text: string, i: number): { value: string; end: number } | undefined {
  if (text[i] !== '"') return undefined;
  const end = stringEnd(text, i);
  if (end < 0) return undefined;
  try {
    return { value: JSON.parse(text.slice(i, end)) as string, end };
  } catch {
    return undefined;
  }
}

// The index just past the value that starts at `i`, or -1 when the text ends first.
function skipValue(text: string, i: number): number {
  const c = text[i];
  if (c === '"') return stringEnd(text, i);
  if (c === '{' || c === '[') {
    let depth = 0;
    for (let j = i; j < text.length; j += 1) {
      const d = text[j];
      if (d === '"') {
        j = stringEnd(text, j) - 1;
        if (j < 0) return -1;
      } else if (d === '{' || d === '[') depth += 1;
      else if (d === '}' || d === ']') {
        depth -= 1;
        if (depth === 0) return j + 1;
      }
    }
    return -1;
  }
  let j = i;
  while (j < text.length && !isSpace(text[j]) && text[j] !== ',' && text[j] !== '}' && text[j] !== ']') j += 1;
  return j === i ? -1 : j;
}

// ---- XML ----

// The local name of the root element, past the declaration, comments, processing instructions and
// a document type (with its internal subset).
function xmlRootName(text: string, i: number): string | undefined {
  for (;;) {
    i = skipSpace(text, i);
    if (text[i] !== '<') return undefined;
    if (text.startsWith('<?', i)) i = after(text, '?>', i);
    else if (text.startsWith('<!--', i)) i = after(text, '-->', i);
    else if (text.startsWith('<!DOCTYPE', i)) i = afterDoctype(text, i);
    else {
      const name = /^<([A-Za-z_][\w.:-]*)/.exec(text.slice(i, i + 256))?.[1];
      return name?.slice(name.indexOf(':') + 1);
    }
    if (i < 0) return undefined;
  }
}

const after = (text: string, end: string, from: number): number => {
  const at = text.indexOf(end, from);
  return at < 0 ? -1 : at + end.length;
};

function afterDoctype(text: string, i: number): number {
  let inSubset = false;
  for (let j = i; j < text.length; j += 1) {
    const c = text[j];
    if (c === '[') inSubset = true;
    else if (c === ']') inSubset = false;
    else if (c === '>' && !inSubset) return j + 1;
  }
  return -1;
}
