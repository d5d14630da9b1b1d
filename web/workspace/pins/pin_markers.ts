// Pin markers in a group. Leaflet registers every marker's own map listeners (zoom, viewreset,
// zoomanim), and each registration first scans the ones already there: adding N markers costs N²/2
// comparisons. Here the group registers once and moves its markers itself; the markers stay
// ordinary DOM markers (same classes, popups, keyboard).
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
