// In the desktop window no service worker can run (its scheme is not http), so the host does the
// offline work itself, under the app's own origin: it fetches and keeps the online map's tiles, and
// keeps region packs as files in its data folder.
import L from 'leaflet';
import { readMapSetting } from '../../store/settings';
import { tileCacheBytes } from './tile_settings';

export const inDesktopWindow = (): boolean => location.protocol === 'roamlet:';

// The host's address for a tile of the online map; the cache's bound goes with each request, so a
// changed setting holds from the next tile on.
export const hostTileUrl = (url: string, cacheBytes: number): string =>
  `/_host/tile?${new URLSearchParams({ url, bytes: String(cacheBytes) }).toString()}`;

// The online map's layer, its tiles asked of the host instead of the tile server.
export function hostTileLayer(source: string, options: L.TileLayerOptions): L.TileLayer {
  const HostTiles = L.TileLayer.extend({
    getTileUrl(this: L.TileLayer, coords: L.Coords): string {
      const url = (L.TileLayer.prototype as unknown as { getTileUrl(c: L.Coords): string }).getTileUrl.call(this, coords);
      return hostTileUrl(url, tileCacheBytes(readMapSetting('tileCacheMiB')));
    },
  }) as unknown as new (template: string, options: L.TileLayerOptions) => L.TileLayer;
  return new HostTiles(source, options);
}
