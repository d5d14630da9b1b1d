// What a region pack is: a PMTiles archive (read with the pmtiles package) of raster tiles (PNG,
// JPEG, WebP) or vector tiles, checked before anything is kept: a file that is not such an archive
// is refused with a message.
import { PMTiles, TileType, type Source } from 'pmtiles';

export const NOT_A_PACK = 'This file is not a map pack (a PMTiles archive of map tiles).';

export type PackKind = 'raster' | 'vector';

export interface PackInfo {
  kind: PackKind;
  mime: string; // of a raster pack's tiles; 'application/vnd.mapbox-vector-tile' for vector ones
  minZoom: number;
  maxZoom: number;
  bounds: [number, number, number, number]; // west, south, east, north
}

const RASTER: Partial<Record<TileType, string>> = {
  [TileType.Png]: 'image/png',
  [TileType.Jpeg]: 'image/jpeg',
  [TileType.Webp]: 'image/webp',
};

// Range reads from a Blob: only the bytes asked for are read, whatever the file's size.
export class BlobSource implements Source {
  constructor(
    private readonly blob: Blob,
    private readonly key: string,
  ) {}

  getKey(): string {
    return this.key;
  }

  async getBytes(offset: number, length: number): Promise<{ data: ArrayBuffer }> {
    return { data: await this.blob.slice(offset, offset + length).arrayBuffer() };
  }
}

const inRange = (v: number, limit: number): boolean => Number.isFinite(v) && Math.abs(v) <= limit;

// The pack's kind and extent, or NOT_A_PACK thrown.
export async function readPackInfo(archive: PMTiles): Promise<PackInfo> {
  let header;
  try {
    header = await archive.getHeader();
  } catch {
    throw new Error(NOT_A_PACK);
  }
  const { tileType, minZoom, maxZoom, minLon, minLat, maxLon, maxLat, specVersion } = header;
  const raster = RASTER[tileType];
  const kind: PackKind | undefined = raster ? 'raster' : tileType === TileType.Mvt ? 'vector' : undefined;
  const sane =
    specVersion === 3 &&
    minZoom <= maxZoom &&
    maxZoom <= 26 &&
    [minLon, maxLon].every((v) => inRange(v, 180)) &&
    [minLat, maxLat].every((v) => inRange(v, 90)) &&
    minLon < maxLon &&
    minLat < maxLat;
  if (!kind || !sane) throw new Error(NOT_A_PACK);
  return { kind, mime: raster ?? 'application/vnd.mapbox-vector-tile', minZoom, maxZoom, bounds: [minLon, minLat, maxLon, maxLat] };
}

// The area a pack covers, in square kilometres, for its listing.
export function packAreaKm2([west, south, east, north]: PackInfo['bounds']): number {
  const R = 6371.0088;
  const rad = Math.PI / 180;
  return Math.abs(R * R * (east - west) * rad * (Math.sin(north * rad) - Math.sin(south * rad)));
}
