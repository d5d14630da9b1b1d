// The base maps, chosen in a layer control in the left column: OpenStreetMap's
// tiles online, or the world map alone (no tile is asked for). The choice is kept on this device,
// as are the tile source and the tile cache's size in MiB.
import L from 'leaflet';
import { readMapSetting, writeMapSetting } from '../../store/settings';
import { chooseBaseMap, type BaseMapId } from './base_map_choice';
import { tileUrlFrom } from './tile_settings';

const TILE_ATTRIBUTION = '&copy; <a href="https://www.openstreetmap.org/copyright">OpenStreetMap contributors</a>';

const LABELS: Record<BaseMapId, string> = { osm: 'OpenStreetMap', world: 'World map only' };

export function addBaseMaps(map: L.Map): void {
  const source = tileUrlFrom(readMapSetting('tileUrl'));
  const layers: Record<BaseMapId, L.Layer> = {
    // Asked for in CORS mode, so that the service worker can keep them for offline use.
    osm: L.tileLayer(source, { subdomains: ['a', 'b', 'c'], maxZoom: 19, attribution: TILE_ATTRIBUTION, crossOrigin: 'anonymous' }),
    world: L.layerGroup(),
  };
  layers[chooseBaseMap(readMapSetting('baseMap'))].addTo(map);
  const byLabel = Object.fromEntries((Object.keys(layers) as BaseMapId[]).map((id) => [LABELS[id], layers[id]]));
  L.control.layers(byLabel, undefined, { position: 'topleft' }).addTo(map);
  map.on('baselayerchange', (event) => {
    const id = (Object.keys(layers) as BaseMapId[]).find((key) => layers[key] === (event as L.LayersControlEvent).layer);
    if (id) writeMapSetting('baseMap', id);
  });
}
