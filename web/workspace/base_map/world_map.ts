// The world map under the tiles: land, coastlines and country borders from Natural Earth (1:110m,
// through the world-atlas package), drawn on a canvas in a pane below the tile pane. Where tiles
// cannot be had (offline, a tile server down), the map is still a map. The data ships as a file of
// the build, read once after the map is created.
import L from 'leaflet';
import { feature, mesh } from 'topojson-client';
import worldUrl from 'world-atlas/countries-110m.json?url';

export const WORLD_PANE = 'worldPane';
// Under the tile pane (200), above the container's background (the sea).
const WORLD_PANE_Z = '150';

export const LAND_COLOR = '#f2efe9';
const COAST_COLOR = '#7c9fb0';
const BORDER_COLOR = '#a89bb9';

// The topology types, as the reader's own functions name them.
type Topology = Parameters<typeof feature>[0];
type GeometryCollection = Extract<Parameters<typeof mesh>[1], { type: 'GeometryCollection' }>;
type WorldTopology = Topology & { objects: { countries: GeometryCollection; land: GeometryCollection } };

function isWorldTopology(value: unknown): value is WorldTopology {
  const objects = (value as { type?: unknown; objects?: Record<string, { type?: unknown }> } | null)?.objects;
  return (value as { type?: unknown }).type === 'Topology' && objects?.countries?.type === 'GeometryCollection' && objects.land?.type === 'GeometryCollection';
}

// Adds the world map to `map`; resolves once it is drawn. A failure leaves the map as it was.
export async function addWorldMap(map: L.Map): Promise<void> {
  const pane = map.getPane(WORLD_PANE) ?? map.createPane(WORLD_PANE);
  pane.style.zIndex = WORLD_PANE_Z;
  pane.style.pointerEvents = 'none';
  try {
    const response = await fetch(worldUrl);
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    const topology: unknown = await response.json();
    if (!isWorldTopology(topology)) throw new Error('not a world topology');
    // Drawn a quarter of the window past each edge, so a short pan shows no blank before it is
    // drawn again. More costs at every start: the first use of the canvas allocates all of it, and
    // twice the window in each direction made that one task of near 100 ms.
    const renderer = L.canvas({ pane: WORLD_PANE, padding: 0.25 });
    const common = { pane: WORLD_PANE, renderer, interactive: false };
    L.geoJSON(feature(topology, topology.objects.land), {
      ...common,
      style: () => ({ stroke: true, color: COAST_COLOR, weight: 1, fill: true, fillColor: LAND_COLOR, fillOpacity: 1 }),
    }).addTo(map);
    L.geoJSON(mesh(topology, topology.objects.countries, (a, b) => a !== b), {
      ...common,
      style: () => ({ color: BORDER_COLOR, weight: 1, fill: false }),
    }).addTo(map);
  } catch (error) {
    console.error('world map not drawn:', error);
  }
}
