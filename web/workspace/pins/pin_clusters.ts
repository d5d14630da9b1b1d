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
      const clusterId = f.properties.cluster_id;
      // Keyed by what it shows, not by its id in this build of the index: a rebuild (pins added
      // elsewhere) keeps the markers of the clusters it did not change.
      return { kind: 'cluster', key: `cluster:${lat}:${lng}:${f.properties.point_count}`, clusterId, lat, lng, count: f.properties.point_count };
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

function isCluster(f: Cluster | Point): f is Cluster {
  return (f.properties as { cluster?: boolean }).cluster === true;
}

// A cluster's label: the count, in thousands past 9,999.
export function clusterLabel(count: number): string {
  return count >= 10_000 ? `${Math.floor(count / 1000)}k` : count.toLocaleString('en-US');
}
