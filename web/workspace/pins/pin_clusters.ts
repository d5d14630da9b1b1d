// Which pins the map shows for a view: the pins in it one by one while they are few, and where they
// crowd, clusters of them (supercluster, rebuilt only when positions change). Whatever the size of
// the set, the page holds only what is in view, so a set of tens of thousands costs what a few
// hundred markers cost. Pure: no map or page, so the rules are tested as tables.
import Supercluster, { type AnyProps, type ClusterFeature, type PointFeature } from 'supercluster';

// Up to this many pins in the (padded) view are shown one by one; more gather into clusters.
export const CROWD = 400;
// Cluster radius in screen pixels, and the last zoom at which pins still gather (past it, a view
// of identical positions shows every pin).
const RADIUS = 60;
const MAX_CLUSTER_ZOOM = 18;

// [west, south, east, north] in degrees.
export type Bounds = [number, number, number, number];

export type ViewItem =
  | { kind: 'pin'; id: string; lat: number; lng: number }
  | { kind: 'cluster'; key: string; clusterId: number; lat: number; lng: number; count: number };

interface PinProps {
  id: string;
}

type Point = PointFeature<PinProps>;
type Cluster = ClusterFeature<AnyProps>;

export class PinIndex {
  private readonly points = new Map<string, Point>();
  private tree?: Supercluster<PinProps, AnyProps>;
  // Positions changed since the tree was built.
  private dirty = false;

  get size(): number {
    return this.points.size;
  }

  // Records a pin's position; true when the positions changed (the next view rebuilds).
  set(id: string, lat: number, lng: number): boolean {
    const old = this.points.get(id);
    if (old && old.geometry.coordinates[0] === lng && old.geometry.coordinates[1] === lat) return false;
    this.points.set(id, { type: 'Feature', properties: { id }, geometry: { type: 'Point', coordinates: [lng, lat] } });
    this.dirty = true;
    return true;
  }

  delete(id: string): boolean {
    if (!this.points.delete(id)) return false;
    this.dirty = true;
    return true;
  }

  clear(): void {
    this.points.clear();
    this.tree = undefined;
    this.dirty = false;
  }

  private built(): Supercluster<PinProps, AnyProps> {
    if (!this.tree || this.dirty) {
      this.tree = new Supercluster<PinProps, AnyProps>({ radius: RADIUS, maxZoom: MAX_CLUSTER_ZOOM }).load([...this.points.values()]);
      this.dirty = false;
    }
    return this.tree;
  }

  // What to show for a view. Clusters are keyed by their tree's id: a key stays the same cluster
  // until the next rebuild.
  view(bounds: Bounds, zoom: number): ViewItem[] {
    const tree = this.built();
    const z = Math.max(0, Math.floor(zoom));
    const gathered = tree.getClusters(bounds, z);
    const inView = gathered.reduce((n, f) => n + (isCluster(f) ? f.properties.point_count : 1), 0);
    const features = inView <= CROWD && z <= MAX_CLUSTER_ZOOM ? tree.getClusters(bounds, MAX_CLUSTER_ZOOM + 1) : gathered;
    return features.map((f) => {
      const [lng, lat] = f.geometry.coordinates as [number, number];
      if (!isCluster(f)) return { kind: 'pin', id: (f.properties as PinProps).id, lat, lng };
      const count = f.properties.point_count;
      return { kind: 'cluster', key: clusterKey(lat, lng, count), clusterId: f.properties.cluster_id, lat, lng, count };
    });
  }

  // The zoom at which a cluster comes apart.
  expansionZoom(clusterId: number): number {
    return this.built().getClusterExpansionZoom(clusterId);
  }

  // Whether any pin of a cluster passes `test`, stopping at the first that does.
  someInCluster(clusterId: number, test: (id: string) => boolean): boolean {
    const tree = this.built();
    const stack = [clusterId];
    while (stack.length > 0) {
      for (const child of tree.getChildren(stack.pop()!)) {
        if (isCluster(child)) stack.push(child.properties.cluster_id);
        else if (test((child.properties as PinProps).id)) return true;
      }
    }
    return false;
  }
}

// ---- views kept with a set's sealed copy ----
// A set opened from its copy can show its first view before the index has been built again: the
// copy keeps the view the map showed when it was made, and the whole world at the zooms where that
// is small. Saved as [zoom, bounds, items], an item as [lat, lng, count] (a cluster) or [id, lat, lng].

export interface SavedView {
  zoom: number;
  bounds: Bounds;
  items: ViewItem[];
}

export const WORLD: Bounds = [-180, -90, 180, 90];
// Items a copy keeps at most, over all its views.
export const SAVED_ITEMS = 4000;

export function firstViews(index: PinIndex, bounds: Bounds, zoom: number): SavedView[] {
  const views: SavedView[] = [];
  let kept = 0;
  const keep = (at: Bounds, z: number): boolean => {
    const items = index.view(at, z);
    if (kept + items.length > SAVED_ITEMS) return false;
    kept += items.length;
    views.push({ zoom: z, bounds: at, items });
    return true;
  };
  keep(bounds, Math.max(0, Math.floor(zoom)));
  for (let z = 0; z <= MAX_CLUSTER_ZOOM && keep(WORLD, z); z += 1);
  return views;
}

export function saveViews(views: readonly SavedView[]): unknown {
  return views.map(({ zoom, bounds, items }) => [
    zoom,
    bounds,
    items.map((item) => (item.kind === 'cluster' ? [item.lat, item.lng, item.count] : [item.id, item.lat, item.lng])),
  ]);
}

const isLat = (v: unknown): v is number => typeof v === 'number' && Math.abs(v) <= 90;
const isLng = (v: unknown): v is number => typeof v === 'number' && Math.abs(v) <= 180;

// Saved views as they were saved; undefined when the value is not that. Their clusters have no id in
// the index (-1): the index has not been built yet when they are shown.
export function readSavedViews(value: unknown): SavedView[] | undefined {
  if (!Array.isArray(value)) return undefined;
  const views: SavedView[] = [];
  for (const view of value) {
    if (!Array.isArray(view) || view.length !== 3) return undefined;
    const [zoom, bounds, saved] = view as unknown[];
    if (!Number.isInteger(zoom) || !Array.isArray(bounds) || bounds.length !== 4 || !Array.isArray(saved)) return undefined;
    if (!isLng(bounds[0]) || !isLat(bounds[1]) || !isLng(bounds[2]) || !isLat(bounds[3])) return undefined;
    const items: ViewItem[] = [];
    for (const item of saved) {
      if (!Array.isArray(item) || item.length !== 3) return undefined;
      const [a, b, c] = item as unknown[];
      if (typeof a === 'string' && isLat(b) && isLng(c)) items.push({ kind: 'pin', id: a, lat: b, lng: c });
      else if (isLat(a) && isLng(b) && Number.isInteger(c) && (c as number) > 0) {
        items.push({ kind: 'cluster', key: clusterKey(a, b, c as number), clusterId: -1, lat: a, lng: b, count: c as number });
      } else return undefined;
    }
    views.push({ zoom: zoom as number, bounds: bounds as Bounds, items });
  }
  return views;
}

// The items of the saved views that show `bounds` at `zoom`, those in `bounds` only; undefined when
// none does.
export function savedViewOf(views: readonly SavedView[], bounds: Bounds, zoom: number): ViewItem[] | undefined {
  const z = Math.max(0, Math.floor(zoom));
  const [west, south, east, north] = bounds;
  const view = views.find((v) => v.zoom === z && v.bounds[0] <= west && v.bounds[1] <= south && v.bounds[2] >= east && v.bounds[3] >= north);
  return view?.items.filter((item) => item.lng >= west && item.lng <= east && item.lat >= south && item.lat <= north);
}

// Keyed by what it shows, not by its id in this build of the index: a rebuild (pins added
// elsewhere) keeps the markers of the clusters it did not change.
const clusterKey = (lat: number, lng: number, count: number): string => `cluster:${lat}:${lng}:${count}`;

function isCluster(f: Cluster | Point): f is Cluster {
  return (f.properties as { cluster?: boolean }).cluster === true;
}

// One formatter for every count: toLocaleString makes one per call, which shows when a view
// brings hundreds of clusters.
const counts = new Intl.NumberFormat('en-US');
export const formatCount = (count: number): string => counts.format(count);

// A cluster's label: the count, in thousands past 9,999.
export function clusterLabel(count: number): string {
  return count >= 10_000 ? `${Math.floor(count / 1000)}k` : formatCount(count);
}
