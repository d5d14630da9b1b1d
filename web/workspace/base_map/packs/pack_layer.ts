// A pack on the map, each tile read from the archive by range when the map asks for it: raster
// tiles as images, vector tiles drawn by protomaps-leaflet in its light style (for packs in the
// Protomaps basemap layout; other layouts draw what matches).
import L from 'leaflet';
import type { PMTiles } from 'pmtiles';
import type { PackInfo } from './pack_archive';

const PackTiles = L.GridLayer.extend({
  createTile(this: L.GridLayer & { archive: PMTiles; mime: string }, coords: L.Coords, done: L.DoneCallback): HTMLElement {
    const img = document.createElement('img');
    img.alt = '';
    this.archive
      .getZxy(coords.z, coords.x, coords.y)
      .then((tile) => {
        // A tile the pack does not hold: the world map shows through.
        if (!tile) return done(undefined, img);
        const url = URL.createObjectURL(new Blob([tile.data], { type: this.mime }));
        img.onload = () => {
          URL.revokeObjectURL(url);
          done(undefined, img);
        };
        img.onerror = () => {
          URL.revokeObjectURL(url);
          done(new Error('tile not readable'), img);
        };
        img.src = url;
      })
      .catch((error: unknown) => done(error instanceof Error ? error : new Error(String(error)), img));
    return img;
  },
}) as unknown as new (options: L.GridLayerOptions) => L.GridLayer & { archive: PMTiles; mime: string };

export function rasterPackLayer(archive: PMTiles, info: PackInfo, attribution: string): L.GridLayer {
  const [west, south, east, north] = info.bounds;
  const layer = new PackTiles({
    minNativeZoom: info.minZoom,
    maxNativeZoom: info.maxZoom,
    maxZoom: 19,
    bounds: L.latLngBounds([south, west], [north, east]),
    attribution,
  });
  layer.archive = archive;
  layer.mime = info.mime;
  return layer;
}

// The renderer is loaded only when a vector pack is first shown (it is most of a bundle's size).
export async function vectorPackLayer(archive: PMTiles, info: PackInfo, attribution: string): Promise<L.GridLayer> {
  const { leafletLayer } = await import('protomaps-leaflet');
  const [west, south, east, north] = info.bounds;
  return leafletLayer({
    url: archive as unknown as string,
    flavor: 'light',
    lang: 'en',
    maxDataZoom: info.maxZoom,
    bounds: L.latLngBounds([south, west], [north, east]),
    attribution,
  }) as unknown as L.GridLayer;
}
