// Pin markers in bulk. Leaflet registers every marker's own map listeners (zoom, viewreset,
// zoomanim), and each registration first scans the ones already there: adding N markers costs N²/2
// comparisons, which is what froze big sets. Here the group registers once and moves its markers
// itself; the markers stay ordinary DOM markers (same classes, popups, keyboard).
import L from 'leaflet';

interface MarkerInternals {
  _zoomAnimated: boolean;
  _initIcon: () => void;
  _removeIcon: () => void;
  _removeShadow: () => void;
  _animateZoom: (event: L.ZoomAnimEvent) => void;
  update: () => void;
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
