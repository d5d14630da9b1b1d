// Pin markers in bulk. Leaflet registers every marker's own map listeners (zoom, viewreset,
// zoomanim), and each registration first scans the ones already there: adding N markers costs N²/2
// comparisons, which is what froze big sets. Here the group registers once and moves its markers
// itself; the markers stay ordinary DOM markers (same classes, popups, keyboard).
import { nextFrameOrSoon } from '../frame_batches';
import L from 'leaflet';

interface MarkerInternals {
  _zoomAnimated: boolean;
  _initIcon: () => void;
  _removeIcon: () => void;
  _removeShadow: () => void;
  _animateZoom: (event: L.ZoomAnimEvent) => void;
  update: () => void;
  _icon?: HTMLElement & { _leaflet_pos?: L.Point };
  _zIndex: number;
  _resetZIndex: () => void;
}

const internals = (marker: L.Marker): MarkerInternals => marker as unknown as MarkerInternals;

// While a set opens, new markers wait off the page and join it frame by frame, at least 1,000 a
// frame and as many as are shown already: every frame that adds markers costs the browser time
// in proportion to all markers on the page (each is a positioned layer), so one addition per
// script slice made opening quadratic; doubling keeps the number of such frames logarithmic.
const SHOWN_PER_FRAME = 1000;
let shown = 0;
let staging = false;
const waiting: PinMarker[] = [];
let draining = false;

export function stageMarkers(): void {
  staging = true;
  shown = 0;
}

export function endStaging(): void {
  staging = false;
}

// Markers staged and not yet on the page.
export const stagedCount = (): number => waiting.length;

function drain(): void {
  const batch = waiting.splice(0, Math.max(SHOWN_PER_FRAME, shown));
  shown += batch.length;
  const fragment = document.createDocumentFragment();
  let pane: HTMLElement | undefined;
  for (const marker of batch) {
    const icon = internals(marker)._icon;
    const map = (marker as unknown as { _map?: L.Map })._map;
    // Taken off the map while waiting: nothing to show.
    if (!icon || !map || icon.parentNode) continue;
    pane ??= map.getPane('markerPane');
    fragment.appendChild(icon);
  }
  pane?.appendChild(fragment);
  if (waiting.length > 0) nextFrameOrSoon(drain);
  else draining = false;
}

function stage(marker: PinMarker, icon: HTMLElement): void {
  icon.remove();
  waiting.push(marker);
  if (draining) return;
  draining = true;
  nextFrameOrSoon(drain);
}

export class PinMarker extends L.Marker {
  override getEvents(): Record<string, L.LeafletEventHandlerFn> {
    return {};
  }

  // Marker.onAdd without its zoomanim listener (PinGroup animates all markers at once).
  override onAdd(map: L.Map): this {
    const self = internals(this);
    self._zoomAnimated = self._zoomAnimated && map.options.markerZoomAnimation !== false;
    self._initIcon();
    self.update();
    if (staging && self._icon) stage(this, self._icon);
    return this;
  }

  // A 2D translate where Leaflet would use translate3d: a 3D transform makes every marker a
  // compositing layer of its own, and tens of thousands of those make every frame slow.
  _setPos(pos: L.Point): void {
    const self = internals(this);
    const icon = self._icon;
    if (icon) {
      icon._leaflet_pos = pos;
      icon.style.transform = `translate(${pos.x}px,${pos.y}px)`;
    }
    self._zIndex = pos.y + (this.options.zIndexOffset ?? 0);
    self._resetZIndex();
  }

  override onRemove(): this {
    const self = internals(this);
    self._removeIcon();
    self._removeShadow();
    return this;
  }
}

export class PinGroup extends L.FeatureGroup {
  override getEvents(): Record<string, L.LeafletEventHandlerFn> {
    return {
      zoom: this.updateMarkers,
      viewreset: this.updateMarkers,
      zoomanim: this.animateMarkers as L.LeafletEventHandlerFn,
    };
  }

  private updateMarkers(): void {
    this.eachLayer((layer) => internals(layer as L.Marker).update());
  }

  private animateMarkers(event: L.ZoomAnimEvent): void {
    this.eachLayer((layer) => {
      const marker = internals(layer as L.Marker);
      if (marker._zoomAnimated) marker._animateZoom(event);
    });
  }
}
