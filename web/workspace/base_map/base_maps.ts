// The base maps, chosen in a layer control in the left column: OpenStreetMap's tiles online, the
// world map alone (no tile is asked for), or a region pack kept on this device; "Offline maps…"
// there lists, imports and deletes packs. The choice is kept on this device, as are the tile source
// and the tile cache's size in MiB.
import L from 'leaflet';
import { escapeHtml } from '../../shared/escape';
import { readMapSetting, writeMapSetting } from '../../store/settings';
import { chooseBaseMap, packChoice, type BaseMapId } from './base_map_choice';
import type { StoredPack } from './packs/pack_store';
import { hostTileLayer, inDesktopWindow } from './desktop_host';
import { tileUrlFrom } from './tile_settings';

const TILE_ATTRIBUTION = '&copy; <a href="https://www.openstreetmap.org/copyright">OpenStreetMap contributors</a>';

export function addBaseMaps(map: L.Map): void {
  const source = tileUrlFrom(readMapSetting('tileUrl'));
  // Asked for in CORS mode, so that the service worker can keep them for offline use; in the desktop
  // window, asked of the host, which keeps them.
  const options: L.TileLayerOptions = { subdomains: ['a', 'b', 'c'], maxZoom: 19, attribution: TILE_ATTRIBUTION, crossOrigin: 'anonymous' };
  const osm = inDesktopWindow() ? hostTileLayer(source, options) : L.tileLayer(source, options);
  const world = L.layerGroup();
  const control = L.control.layers(undefined, undefined, { position: 'topleft' });
  control.addBaseLayer(osm, 'OpenStreetMap');
  control.addBaseLayer(world, 'World map only');
  const choices = new Map<L.Layer, BaseMapId>([
    [osm, 'osm'],
    [world, 'world'],
  ]);
  const packLayers = new Map<string, L.Layer>();
  let shown: L.Layer | undefined;

  const show = (layer: L.Layer): void => {
    if (shown === layer) return;
    if (shown) map.removeLayer(shown);
    layer.addTo(map);
    shown = layer;
  };

  // A pack chosen last time shows once its archive is open; meanwhile the world map.
  const stored = readMapSetting('baseMap');
  show(stored?.startsWith('pack:') ? world : chooseBaseMap(stored, []) === 'world' ? world : osm);
  control.addTo(map);

  map.on('baselayerchange', (event) => {
    shown = (event as L.LayersControlEvent).layer;
    const id = choices.get(shown);
    if (id) writeMapSetting('baseMap', id);
  });

  // The chooser follows the packs kept (after an import or a deletion too). The pack code and its
  // archive reader load after start-up, apart from the app's first script.
  const syncPacks = async (): Promise<void> => {
    let packs: StoredPack[];
    let store: typeof import('./packs/pack_store');
    let layers: typeof import('./packs/pack_layer');
    try {
      [store, layers] = await Promise.all([import('./packs/pack_store'), import('./packs/pack_layer')]);
      packs = await store.listPacks();
    } catch (error) {
      console.error('map packs not listed:', error);
      return;
    }
    const kept = new Set(packs.map((p) => p.id));
    for (const [id, layer] of packLayers) {
      if (kept.has(id)) continue;
      control.removeLayer(layer);
      choices.delete(layer);
      packLayers.delete(id);
      if (shown === layer) show(world);
    }
    for (const pack of packs) {
      if (packLayers.has(pack.id)) continue;
      const archive = await store.openPack(pack);
      if (!archive) continue;
      const attribution = `Map pack: ${escapeHtml(pack.name)}`;
      const layer = pack.info.kind === 'raster' ? layers.rasterPackLayer(archive, pack.info, attribution) : await layers.vectorPackLayer(archive, pack.info, attribution);
      packLayers.set(pack.id, layer);
      choices.set(layer, packChoice(pack.id));
      // The control writes names as HTML.
      control.addBaseLayer(layer, escapeHtml(pack.name));
    }
    const chosen = chooseBaseMap(readMapSetting('baseMap'), [...packLayers.keys()]);
    // The control's radio buttons follow the map's layers.
    const layer = chosen.startsWith('pack:') ? packLayers.get(chosen.slice(5)) : undefined;
    if (layer) show(layer);
  };
  void syncPacks();

  const list = control.getContainer()?.querySelector('.leaflet-control-layers-list');
  if (list) {
    const button = document.createElement('button');
    button.type = 'button';
    button.id = 'offline-maps-btn';
    button.className = 'offline-maps-btn';
    button.textContent = 'Offline maps…';
    button.addEventListener('click', () => {
      import('./packs/packs_dialog')
        .then(({ showPacksDialog }) => showPacksDialog(() => void syncPacks()))
        .catch((error: unknown) => console.error('offline maps not opened:', error));
    });
    list.appendChild(button);
  }
}
