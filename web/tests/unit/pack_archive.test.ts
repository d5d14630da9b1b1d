// Region packs: a PMTiles archive is read by range for its kind and extent and its tiles; anything
// else (another file, a spoiled header, a tile kind the map cannot draw, an impossible extent) is
// refused with the one message.
import { describe, expect, it } from 'vitest';
import { PMTiles } from 'pmtiles';
import { pmtilesArchive, type FixtureOptions } from '../fixtures/pmtiles_fixture.mjs';
import { BlobSource, NOT_A_PACK, packAreaKm2, readPackInfo } from '../../workspace/base_map/packs/pack_archive';

const tiles = [
  [0, 0, 0],
  [1, 0, 0],
  [1, 1, 1],
  [2, 1, 1],
].map(([z, x, y]) => ({ z: z!, x: x!, y: y!, data: Buffer.from(`tile ${z}/${x}/${y}`) }));

const archiveOf = (bytes: Buffer): PMTiles => new PMTiles(new BlobSource(new Blob([new Uint8Array(bytes)]), 'test'));
const pack = (options: Partial<FixtureOptions> = {}): Buffer => pmtilesArchive({ tileType: 2, bounds: [-10, 40, 10, 60], tiles, ...options });

describe('region pack archives', () => {
  it('a raster pack: its kind, zooms and extent, and each tile by range', async () => {
    const archive = archiveOf(pack());
    expect(await readPackInfo(archive)).toEqual({ kind: 'raster', mime: 'image/png', minZoom: 0, maxZoom: 2, bounds: [-10, 40, 10, 60] });
    for (const [z, x, y] of [
      [0, 0, 0],
      [1, 1, 1],
      [2, 1, 1],
    ] as const) {
      expect(Buffer.from((await archive.getZxy(z, x, y))!.data).toString()).toBe(`tile ${z}/${x}/${y}`);
    }
    expect(await archive.getZxy(2, 0, 0)).toBeUndefined();
    expect((await readPackInfo(archiveOf(pack({ tileType: 1 })))).kind).toBe('vector');
  });

  it.each<[string, Buffer]>([
    ['a text file', Buffer.from('not a pack at all, just some text that goes on for a while')],
    ['an empty file', Buffer.alloc(0)],
    ['a spoiled magic number', Buffer.concat([Buffer.from('PNTiles'), pack().subarray(7)])],
    ['a version 2 header', (() => { const b = pack(); b.writeUInt8(2, 7); return b; })()],
    ['AVIF tiles', pack({ tileType: 5 })],
    ['an unknown tile kind', pack({ tileType: 0 })],
    ['west past east', pack({ bounds: [10, 40, -10, 60] })],
    ['a latitude past the pole', pack({ bounds: [-10, 40, 10, 95] })],
  ])('%s is refused', async (_, bytes) => {
    await expect(readPackInfo(archiveOf(bytes))).rejects.toThrow(NOT_A_PACK);
  });

  it('area in km²: a degree square at the equator, and the whole world', () => {
    expect(packAreaKm2([0, 0, 1, 1])).toBeCloseTo(12_364, -1);
    expect(packAreaKm2([-180, -90, 180, 90])).toBeCloseTo(510_065_622, -4);
  });
});
