// The one way in for map files of other tools: the bytes of a file, told apart by what they hold,
// read into pins and drawings. Pure and free of the page, so it runs in a worker as well.
import { decodeText, formatOfText, isZip } from './detect_format';
import type { ReadResult } from './exchange_items';
import { unpackKmz } from './read_kmz';
import { readGeoJsonValue, type Collector } from './read_geojson';
import { readGpxText, readKmlText } from './read_xml';
import { BROKEN_FILE, FILE_TOO_BIG, MAX_IMPORT_BYTES, NOT_A_MAP_FILE, readFailureMessage, ROAMLET_EXPORT } from './read_errors';

export {
  BROKEN_FILE,
  FILE_TOO_BIG,
  MAX_IMPORT_BYTES,
  MAX_UNPACKED_BYTES,
  NOT_A_MAP_FILE,
  ROAMLET_EXPORT,
  UNPACKS_TOO_BIG,
  readFailureMessage,
} from './read_errors';

// Throws an Error whose message is one of the messages above; a library's own complaint about a
// file it could not make sense of is reported as a damaged file.
export function readMapFile(bytes: Uint8Array): ReadResult {
  try {
    return read(bytes);
  } catch (error) {
    throw new Error(readFailureMessage(error));
  }
}

function read(bytes: Uint8Array): ReadResult {
  if (bytes.length > MAX_IMPORT_BYTES) throw new Error(FILE_TOO_BIG);
  if (isZip(bytes)) return result(readKmlText(decodeText(unpackKmz(bytes))), 'kmz');
  const text = decodeText(bytes);
  switch (formatOfText(text)) {
    case 'geojson':
      return result(readGeoJsonValue(parseJson(text)), 'geojson');
    case 'gpx':
      return result(readGpxText(text), 'gpx');
    case 'kml':
      return result(readKmlText(text), 'kml');
    case 'roamlet':
      throw new Error(ROAMLET_EXPORT);
    default:
      throw new Error(NOT_A_MAP_FILE);
  }
}

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    throw new Error(BROKEN_FILE);
  }
}

const result = (read: Collector, format: ReadResult['format']): ReadResult => ({
  items: read.items,
  skipped: read.skips.list(),
  format,
});

// "1,204 pins and 37 drawings imported; 3 skipped: 2 without coordinates, 1 with too few points"
export function summaryText(result: { pins: number; drawings: number; skipped: { reason: string; count: number }[] }): string {
  const count = (n: number, one: string, many: string): string => `${n.toLocaleString('en-US')} ${n === 1 ? one : many}`;
  const imported = `${count(result.pins, 'pin', 'pins')} and ${count(result.drawings, 'drawing', 'drawings')} imported`;
  const skipped = result.skipped.filter((s) => s.count > 0);
  if (skipped.length === 0) return imported;
  const total = skipped.reduce((n, s) => n + s.count, 0);
  const reasons = skipped.map((s) => `${s.count.toLocaleString('en-US')} ${s.reason}`).join(', ');
  return `${imported}; ${total.toLocaleString('en-US')} skipped: ${reasons}`;
}
