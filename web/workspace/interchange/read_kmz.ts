// The map inside a KMZ (a zip holding a KML and the images it shows). An archive can claim or hold
// far more than it weighs, so what is unpacked is bounded: an entry whose listed size is too large
// is refused before any of it is inflated, and inflating stops as soon as the output passes the
// listed size, whatever the archive claims.
import { Inflate } from 'fflate';
import { BROKEN_FILE, MAX_UNPACKED_BYTES, NOT_A_MAP_FILE, UNPACKS_TOO_BIG } from './read_errors';

interface ZipEntry {
  name: string;
  flags: number;
  method: number;
  compressedSize: number;
  size: number;
  localHeader: number;
}

const STORED = 0;
const DEFLATED = 8;
// Compressed input handed to the inflater at a time: the most it can turn into in one step is
// about a thousand times this, so the bound is checked often enough to stop a bomb early.
const STEP = 16 * 1024;

const broken = (): Error => new Error(BROKEN_FILE);

// doc.kml at the top by convention; else the first KML in the archive, leaving out the copies
// macOS adds for its own metadata.
export function unpackKmz(bytes: Uint8Array, limit = MAX_UNPACKED_BYTES): Uint8Array {
  const maps = zipEntries(bytes).filter(
    (e) => /\.kml$/i.test(e.name) && !e.name.startsWith('__MACOSX/') && !/(^|\/)\._/.test(e.name),
  );
  const entry = maps.find((e) => e.name.toLowerCase() === 'doc.kml') ?? maps[0];
  if (!entry) throw new Error(NOT_A_MAP_FILE);
  if (entry.size > limit) throw new Error(UNPACKS_TOO_BIG);
  if (entry.flags & 1) throw broken(); // encrypted
  const data = entryData(bytes, entry);
  if (entry.method === STORED) {
    if (entry.compressedSize !== entry.size) throw broken();
    return data;
  }
  if (entry.method !== DEFLATED) throw broken();
  return inflateBounded(data, entry.size);
}

// Inflates at most `size` bytes; an entry that turns out larger than listed is damaged or hostile.
function inflateBounded(data: Uint8Array, size: number): Uint8Array {
  const out = new Uint8Array(size);
  let written = 0;
  let done = false;
  const inflater = new Inflate((chunk, final) => {
    if (written + chunk.length > size) throw broken();
    out.set(chunk, written);
    written += chunk.length;
    if (final) done = true;
  });
  try {
    for (let at = 0; at < data.length; at += STEP) {
      inflater.push(data.subarray(at, at + STEP), at + STEP >= data.length);
    }
  } catch {
    throw broken();
  }
  if (!done || written !== size) throw broken();
  return out;
}

// The archive's central directory: where each entry is and how large it is said to be.
function zipEntries(bytes: Uint8Array): ZipEntry[] {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const u16 = (at: number): number => view.getUint16(at, true);
  const u32 = (at: number): number => view.getUint32(at, true);
  // The end record is the last 22 bytes but for a comment of at most 65535.
  let end = -1;
  for (let at = bytes.length - 22; at >= 0 && at >= bytes.length - 22 - 0xffff; at -= 1) {
    if (u32(at) === 0x06054b50) {
      end = at;
      break;
    }
  }
  if (end < 0) throw broken();
  const count = u16(end + 10);
  let at = u32(end + 16);
  const names = new TextDecoder();
  const entries: ZipEntry[] = [];
  for (let i = 0; i < count; i += 1) {
    if (at + 46 > bytes.length || u32(at) !== 0x02014b50) throw broken();
    const nameLength = u16(at + 28);
    if (at + 46 + nameLength > bytes.length) throw broken();
    entries.push({
      name: names.decode(bytes.subarray(at + 46, at + 46 + nameLength)),
      flags: u16(at + 8),
      method: u16(at + 10),
      compressedSize: u32(at + 20),
      size: u32(at + 24),
      localHeader: u32(at + 42),
    });
    at += 46 + nameLength + u16(at + 30) + u16(at + 32);
  }
  return entries;
}

function entryData(bytes: Uint8Array, entry: ZipEntry): Uint8Array {
  const at = entry.localHeader;
  if (at + 30 > bytes.length) throw broken();
  const header = new DataView(bytes.buffer, bytes.byteOffset + at, 30);
  if (header.getUint32(0, true) !== 0x04034b50) throw broken();
  const start = at + 30 + header.getUint16(26, true) + header.getUint16(28, true);
  if (start + entry.compressedSize > bytes.length) throw broken();
  return bytes.subarray(start, start + entry.compressedSize);
}
