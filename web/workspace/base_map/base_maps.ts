// The base maps, chosen in a layer control in the left column: OpenStreetMap's
// tiles online, or the world map alone (no tile is asked for). The choice is kept on this device.
import L from 'leaflet';
import { chooseBaseMap, type BaseMapId } from './base_map_choice';

const TILE_URL = 'https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png';
const TILE_ATTRIBUTION = '&copy; <a href="https://www.openstreetmap.org/copyright">OpenStreetMap contributors</a>';
const CHOICE_KEY = 'baseMap';

const LABELS: Record<BaseMapId, string> = { osm: 'OpenStreetMap', world: 'World map only' };

function storedChoice(): string | null {
  try {
    return localStorage.getItem(CHOICE_KEY);
  } catch {
    return null;
  }
}

export function addBaseMaps(map: L.Map): void {
  const layers: Record<BaseMapId, L.Layer> = {
    osm: L.tileLayer(TILE_URL, { subdomains: ['a', 'b', 'c'], maxZoom: 19, attribution: TILE_ATTRIBUTION }),
    world: L.layerGroup(),
  };
  layers[chooseBaseMap(storedChoice())].addTo(map);
  const byLabel = Object.fromEntries((Object.keys(layers) as BaseMapId[]).map((id) => [LABELS[id], layers[id]]));
  L.control.layers(byLabel, undefined, { position: 'topleft' }).addTo(map);
  map.on('baselayerchange', (event) => {
    const id = (Object.keys(layers) as BaseMapId[]).find((key) => layers[key] === (event as L.LayersControlEvent).layer);
    if (!id) return;
    try {
      localStorage.setItem(CHOICE_KEY, id);
    } catch {
      // Storage refused: the choice holds until the page closes.
    }
  });
}
