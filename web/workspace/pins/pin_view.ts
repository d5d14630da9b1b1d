// The pins on the map: markers for what is in view (and a margin around it), clusters where pins
// crowd, both kept equal to the index as the map moves and the set changes. A marker exists only
// while its pin is shown; an edit replaces just that marker, in place.
import L from 'leaflet';
import { state } from '../../shared/state';
import { nextFrameOrSoon } from '../frame_batches';
import { placeBefore } from '../record_layer';
import { clusterLabel, formatCount, readSavedViews, saveViews, savedViewOf, type Bounds } from './pin_clusters';
import { PinIndexClient } from './pin_index_client';
import type { ShownItem } from './pin_index_requests';
import { onPinFilter, pinFaded, pinFilterMatches } from './pin_filter';
import { PinGroup, PinMarker } from './pin_markers';

const FADED = 0.15;
// The view is padded by this share of its size on each side, so a short pan finds its pins there.
const VIEW_PADDING = 0.25;

export interface PinViewSource {
  // A new marker for a pin (undefined if it cannot be shown); the view adds it to the map.
  marker: (id: string) => L.Marker | undefined;
}

type ClusterItem = Extract<ShownItem, { kind: 'cluster' }>;

export class PinView {
  private index?: PinIndexClient;
  private group?: PinGroup;
  // Shown markers by pin id or cluster key.
  private readonly shown = new Map<string, L.Marker>();
  private readonly clusters = new Map<string, ClusterItem>();
  // Shown pins whose marker is out of date (an edit).
  private readonly stale = new Set<string>();
  private bulk = false;
  private moved = false;
  // The index changed since the view was last asked for; a view was asked for since the last clear.
  private dirty = false;
  private viewed = false;
  private scheduled = false;
  private asking = false;
  private again = false;
  // Bumped by clear(): answers to older questions are dropped.
  private epoch = 0;

  constructor(private readonly source: PinViewSource) {
    onPinFilter(() => this.filterChanged());
  }

  private pins(): PinIndexClient {
    this.index ??= new PinIndexClient();
    return this.index;
  }

  private layerGroup(): PinGroup | undefined {
    const map = state.map;
    if (!map) return undefined;
    if (!this.group) {
      this.group = new PinGroup();
      map.on('moveend', () => {
        this.moved = true;
        this.refresh();
      });
    }
    if (!map.hasLayer(this.group)) this.group.addTo(map);
    return this.group;
  }

  // The views to keep with the set's sealed copy (see pin_clusters); undefined without a map.
  async savedViews(): Promise<unknown> {
    const map = state.map;
    if (!map) return undefined;
    return saveViews(await this.pins().savedViews(paddedBounds(map), map.getZoom()));
  }

  // While a set opens from its copy: shows the copy's saved view of where the map is, if it kept
  // one, so that the map is drawn before the index has been built again. The index's own view
  // replaces it when it is answered (the same markers stay).
  showSaved(saved: unknown): void {
    const map = state.map;
    if (!map || !this.bulk || this.viewed || !this.layerGroup()) return;
    const views = readSavedViews(saved);
    const items = views && savedViewOf(views, paddedBounds(map), map.getZoom());
    if (!items) return;
    this.reconcile(items);
  }

  // A new pin, or one whose marker is out of date; `moved` when its position is new or changed.
  put(id: string, lat: number, lng: number, moved = true): void {
    if (moved) {
      this.pins().put(id, lat, lng);
      this.dirty = true;
    }
    if (this.shown.has(id)) this.stale.add(id);
  }

  // New pins, many at once (a page of a set's sealed copy).
  putMany(ids: readonly string[], lats: Float64Array, lngs: Float64Array): void {
    this.pins().putMany(ids, lats, lngs);
    this.dirty = true;
    for (const id of ids) if (this.shown.has(id)) this.stale.add(id);
  }

  remove(id: string): void {
    this.pins().delete(id);
    this.dirty = true;
  }

  beginBulk(): void {
    this.bulk = true;
  }

  endBulk(): void {
    this.bulk = false;
    this.refresh();
  }

  clear(): void {
    this.epoch += 1;
    for (const key of [...this.shown.keys()]) this.hide(key);
    this.index?.clear();
    this.stale.clear();
    this.dirty = false;
    this.viewed = false;
  }

  // Brings the map up to date: edited markers at once; after moves or changes to the index, a new
  // view once per frame. While a set opens, the first pins are shown and then nothing more until it
  // is open: each view of a changed index rebuilds its clusters, which costs in proportion to all.
  refresh(): void {
    for (const id of this.stale) this.replace(id);
    this.stale.clear();
    const worth = this.dirty && (!this.bulk || !this.viewed);
    if (!this.moved && !worth) return;
    if (this.scheduled) return;
    this.scheduled = true;
    nextFrameOrSoon(() => {
      this.scheduled = false;
      void this.ask();
    });
  }

  // One question to the index at a time; what changes meanwhile asks again when it is answered.
  private async ask(): Promise<void> {
    const map = state.map;
    if (!map || !this.layerGroup()) return;
    if (this.asking) {
      this.again = true;
      return;
    }
    this.asking = true;
    this.moved = false;
    this.dirty = false;
    const index = this.pins();
    this.viewed = true;
    const epoch = this.epoch;
    try {
      const items = await index.view(paddedBounds(map), map.getZoom());
      if (epoch === this.epoch) this.reconcile(items);
    } finally {
      this.asking = false;
      if (this.again) {
        this.again = false;
        this.moved = true;
        this.refresh();
      }
    }
  }

  private reconcile(items: ShownItem[]): void {
    const group = this.layerGroup();
    if (!group) return;
    const wanted = new Set(items.map(keyOf));
    for (const key of [...this.shown.keys()]) if (!wanted.has(key)) this.hide(key);
    for (const item of items) {
      const key = keyOf(item);
      if (item.kind === 'cluster') this.clusters.set(key, item);
      const had = this.shown.get(key);
      if (had) {
        this.style(key, had);
        continue;
      }
      const marker = item.kind === 'pin' ? this.source.marker(item.id) : this.clusterMarker(item);
      if (!marker) {
        this.clusters.delete(key);
        continue;
      }
      if (item.kind === 'pin') state.markers.set(item.id, marker);
      this.shown.set(key, marker);
      group.addLayer(marker);
      this.style(key, marker);
    }
  }

  // A new marker for a shown pin, where its old one was in the page.
  private replace(id: string): void {
    const old = this.shown.get(id);
    const group = this.group;
    if (!old || !group) return;
    const marker = this.source.marker(id);
    if (marker) {
      group.addLayer(marker);
      placeBefore([marker.getElement()], [old.getElement()]);
    }
    group.removeLayer(old);
    old.remove();
    if (marker) {
      this.shown.set(id, marker);
      state.markers.set(id, marker);
      this.style(id, marker);
    } else {
      this.shown.delete(id);
      state.markers.delete(id);
    }
  }

  private hide(key: string): void {
    const marker = this.shown.get(key);
    if (!marker) return;
    this.group?.removeLayer(marker);
    marker.remove();
    this.shown.delete(key);
    this.clusters.delete(key);
    if (state.markers.get(key) === marker) state.markers.delete(key);
  }

  private clusterMarker(item: ClusterItem): L.Marker {
    const label = clusterLabel(item.count);
    const size = item.count < 100 ? 32 : item.count < 1000 ? 38 : 46;
    const marker = new PinMarker([item.lat, item.lng], {
      icon: new ClusterIcon(label, size),
      title: `${formatCount(item.count)} pins`,
      keyboard: true,
    });
    // A click or Enter zooms to where the cluster comes apart.
    const open = async (): Promise<void> => {
      const map = state.map;
      if (!map) return;
      // The id in the index as last built: a kept marker outlives the build it was made from. A
      // cluster shown from a saved view has none until the index answers: a click then zooms in.
      const clusterId = this.clusters.get(keyOf(item))?.clusterId ?? item.clusterId;
      const zoom = clusterId < 0 ? -1 : await this.pins().expansionZoom(clusterId);
      map.setView([item.lat, item.lng], Math.min(map.getMaxZoom(), zoom < 0 ? map.getZoom() + 2 : Math.max(zoom, map.getZoom() + 1)));
    };
    marker.on('click', () => void open());
    marker.on('keypress', (event) => {
      if ((event as L.LeafletKeyboardEvent).originalEvent.key === 'Enter') void open();
    });
    marker.once('add', () => marker.getElement()?.setAttribute('data-count', String(item.count)));
    return marker;
  }

  // The filter's fading: a pin by its own text, a cluster by whether any of its pins passes.
  private style(key: string, marker: L.Marker): void {
    const cluster = this.clusters.get(key);
    const faded = cluster ? cluster.faded === true : pinFaded(key);
    const opacity = faded ? FADED : 1;
    if ((marker.options.opacity ?? 1) !== opacity) marker.setOpacity(opacity);
  }

  // Pins restyle at once; clusters once the index has told which of them hold a match.
  private filterChanged(): void {
    for (const [key, marker] of this.shown) if (!this.clusters.has(key)) this.style(key, marker);
    if (!this.index) return;
    this.index.filter(pinFilterMatches());
    if (this.clusters.size === 0) return;
    this.moved = true;
    this.refresh();
  }
}

// A cluster's icon, its label put in as text: parsing a little HTML for each of hundreds of
// clusters shows when a view brings them all at once.
class ClusterIcon extends L.DivIcon {
  constructor(
    private readonly label: string,
    size: number,
  ) {
    super({ className: 'pin-cluster', iconSize: [size, size] });
  }

  override createIcon(old?: HTMLElement): HTMLElement {
    const div = super.createIcon(old);
    const span = document.createElement('span');
    span.textContent = this.label;
    div.replaceChildren(span);
    return div;
  }
}

const keyOf = (item: ShownItem): string => (item.kind === 'pin' ? item.id : item.key);

function paddedBounds(map: L.Map): Bounds {
  const b = map.getBounds().pad(VIEW_PADDING);
  return [b.getWest(), Math.max(-90, b.getSouth()), b.getEast(), Math.min(90, b.getNorth())];
}
