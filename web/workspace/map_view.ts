// The full-window map: its creation, the per-set remembered view, and keeping peers' views together.
import L from 'leaflet';
import { putSetSettings } from '../store/database';
import { broadcast } from '../shared/hooks';
import { state } from '../shared/state';
import { addBaseMaps } from './base_map/base_maps';
import { addWorldMap } from './base_map/world_map';

const INITIAL_CENTER: [number, number] = [51.505, -0.09];
const INITIAL_ZOOM = 5;
// A view that comes without a zoom (or with zoom 0) opens at this zoom.

// Only the last move of a quick series is stored and sent.
const MOVE_SETTLE_MS = 500;
// Moves inside this window after an applied view are its own echo (or the user's, overridden).
const APPLIED_VIEW_QUIET_MS = 600;


// The parts of the map widget that the view logic uses; a Leaflet map has them all.
export interface ViewMap {
  on(type: 'moveend', handler: () => void): unknown;
  getCenter(): { lat: number; lng: number };
  getZoom(): number;
  setView(center: [number, number], zoom: number): unknown;
}

let settleTimer: ReturnType<typeof setTimeout> | undefined;

export function createMap(): L.Map {
  const container = document.getElementById('map-container');
  if (!container) throw new Error('map container missing');
  const map = L.map(container, { center: INITIAL_CENTER, zoom: INITIAL_ZOOM });
  addBaseMaps(map);
  map.attributionControl.addAttribution('World map: Natural Earth');
  void addWorldMap(map);
  state.map = map;
  installMoveHandler(map);
  return map;
}

export function installMoveHandler(map: ViewMap): void {
  map.on('moveend', () => {
    // A waiting timer from an earlier move is left as it is.
    if (state.suppressMapSync) return;
    if (settleTimer !== undefined) clearTimeout(settleTimer);
    settleTimer = setTimeout(() => {
      settleTimer = undefined;
      void storeAndSendView(map);
    }, MOVE_SETTLE_MS);
  });
}

async function storeAndSendView(map: ViewMap): Promise<void> {
  const { lat, lng } = map.getCenter();
  const zoom = map.getZoom();
  const center: [number, number] = [lat, lng];
  if (state.currentSet !== undefined) {
    try {
      await putSetSettings(state.currentSet, { map_center: center, map_zoom: zoom });
    } catch (error) {
      // A view that could not be stored is not sent either.
      console.error('map view store failed:', error);
      return;
    }
  }
  if (state.followMap) broadcast('map_view', { center, zoom });
}

// Moves the map without storing or sending the view. Overlapping windows end with the first timer.
export function applyMapView(center: [number, number], zoom: number): void {
  const map = state.map;
  if (!map) return;
  state.suppressMapSync = true;
  map.setView(center, zoom);
  setTimeout(() => {
    state.suppressMapSync = false;
  }, APPLIED_VIEW_QUIET_MS);
}
