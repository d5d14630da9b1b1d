// Small PMTiles (version 3) archives written here, for tests: a header, one root directory, no
// metadata compression, and the tiles as given, each stored once.
import { zxyToTileId } from 'pmtiles';

export interface FixtureTile {
  z: number;
  x: number;
  y: number;
  data: Buffer;
}

export interface FixtureOptions {
  tileType: number; // 1 vector, 2 PNG, 3 JPEG, 4 WebP
  bounds: [number, number, number, number]; // west, south, east, north
  tiles: FixtureTile[];
}

function varint(value: number): number[] {
  const out: number[] = [];
  let v = value;
  while (v >= 0x80) {
    out.push((v % 0x80) | 0x80);
    v = Math.floor(v / 0x80);
  }
  out.push(v);
  return out;
}

export function pmtilesArchive({ tileType, bounds, tiles }: FixtureOptions): Buffer {
  const entries = tiles
    .map((t) => ({ id: zxyToTileId(t.z, t.x, t.y), data: t.data }))
    .sort((a, b) => a.id - b.id);
  let offset = 0;
  const placed = entries.map((e) => {
    const at = offset;
    offset += e.data.length;
    return { ...e, offset: at };
  });
  const directory: number[] = [...varint(placed.length)];
  let last = 0;
  for (const e of placed) {
    directory.push(...varint(e.id - last));
    last = e.id;
  }
  for (const _ of placed) directory.push(...varint(1));
  for (const e of placed) directory.push(...varint(e.data.length));
  placed.forEach((e, i) => directory.push(...varint(i > 0 && e.offset === placed[i - 1]!.offset + placed[i - 1]!.data.length ? 0 : e.offset + 1)));
  const root = Buffer.from(directory);
  const metadata = Buffer.from('{}');
  const tileData = Buffer.concat(placed.map((e) => e.data));

  const header = Buffer.alloc(127);
  header.write('PMTiles', 0, 'ascii');
  header.writeUInt8(3, 7);
  const rootOffset = 127;
  const metadataOffset = rootOffset + root.length;
  const tileOffset = metadataOffset + metadata.length;
  const u64 = (at: number, v: number): void => void header.writeBigUInt64LE(BigInt(v), at);
  u64(8, rootOffset);
  u64(16, root.length);
  u64(24, metadataOffset);
  u64(32, metadata.length);
  u64(40, tileOffset + tileData.length); // no leaf directories
  u64(48, 0);
  u64(56, tileOffset);
  u64(64, tileData.length);
  u64(72, placed.length);
  u64(80, placed.length);
  u64(88, placed.length);
  header.writeUInt8(1, 96); // clustered
  header.writeUInt8(1, 97); // internal compression: none
  header.writeUInt8(1, 98); // tile compression: none
  header.writeUInt8(tileType, 99);
  const zooms = tiles.map((t) => t.z);
  header.writeUInt8(Math.min(...zooms), 100);
  header.writeUInt8(Math.max(...zooms), 101);
  const e7 = (v: number): number => Math.round(v * 1e7);
  header.writeInt32LE(e7(bounds[0]), 102);
  header.writeInt32LE(e7(bounds[1]), 106);
  header.writeInt32LE(e7(bounds[2]), 110);
  header.writeInt32LE(e7(bounds[3]), 114);
  header.writeUInt8(Math.min(...zooms), 118);
  header.writeInt32LE(e7((bounds[0] + bounds[2]) / 2), 119);
  header.writeInt32LE(e7((bounds[1] + bounds[3]) / 2), 123);
  return Buffer.concat([header, root, metadata, tileData]);
}

// ---- vector tiles (Mapbox Vector Tile 2.1), written by hand for tests ----

const field = (number: number, wire: number): number[] => varint(number * 8 + wire);
const bytesField = (number: number, bytes: number[]): number[] => [...field(number, 2), ...varint(bytes.length), ...bytes];
const zigzag = (n: number): number => (n << 1) ^ (n >> 31);

// One polygon layer: each polygon one ring of tile coordinates (extent 4096), drawn clockwise.
export interface FixtureLayer {
  name: string;
  polygons: [number, number][][];
}

export function vectorTile(layers: FixtureLayer[]): Buffer {
  const out: number[] = [];
  for (const layer of layers) {
    const body: number[] = [...field(15, 0), ...varint(2), ...bytesField(1, [...Buffer.from(layer.name)])];
    for (const ring of layer.polygons) {
      const geometry: number[] = [];
      let [cx, cy] = [0, 0];
      ring.forEach(([x, y], i) => {
        if (i === 0) geometry.push(1 | (1 << 3));
        else if (i === 1) geometry.push(2 | ((ring.length - 1) << 3));
        geometry.push(zigzag(x - cx), zigzag(y - cy));
        [cx, cy] = [x, y];
      });
      geometry.push(7 | (1 << 3));
      const packed = geometry.flatMap((g) => varint(g));
      const feature = [...field(3, 0), ...varint(3), ...bytesField(4, packed)];
      body.push(...bytesField(2, feature));
    }
    body.push(...field(5, 0), ...varint(4096));
    out.push(...bytesField(3, body));
  }
  return Buffer.from(out);
}
