// Free-draw mode: the button arms it for one stroke; the stroke is previewed raw, simplified by the
// crypto core when the pointer lifts, and waits under a Save / Discard pair.
import L from 'leaflet';
import { core } from '../../shared/core';
import { state } from '../../shared/state';
import { showDrawingDialog } from './drawing_dialog';
import { parseFeature, type DrawingFeature } from './feature';

// Degrees: about a metre, so a steady hand's jitter goes and the shape stays.
const TOLERANCE = 0.00001;

// The simplified stroke as a feature; the raw points when simplifying fails; undefined when
// neither converter accepts the points.
export function strokeFeature(points: [number, number][]): DrawingFeature | undefined {
  const c = core();
  const text = JSON.stringify(points);
  try {
    return parseFeature(c.freehand_to_geojson(c.simplify_freehand(text, TOLERANCE)));
  } catch {
    try {
      return parseFeature(c.freehand_to_geojson(text));
    } catch {
      return undefined;
    }
  }
}

interface PendingStroke {
  discard: () => void;
}

export function addFreeDrawButton(map: L.Map): void {
  const container = map.getContainer();
  const button = document.createElement('button');
  button.type = 'button';
  button.id = 'free-draw-btn';
  button.className = 'map-button free-draw-btn';
  button.title = 'Free Draw Mode';
  button.textContent = '✏️';
  L.DomEvent.disableClickPropagation(button);
  container.appendChild(button);

  let pending: PendingStroke | undefined;

  const disarm = (): void => {
    state.freeDrawing = false;
    button.classList.remove('armed');
    container.style.cursor = '';
    container.style.touchAction = '';
    map.dragging.enable();
  };
  const removePreview = (): void => {
    state.freePreview?.remove();
    state.freePreview = undefined;
  };

  button.addEventListener('click', () => {
    if (state.freeDrawing) {
      disarm();
      removePreview();
      state.freePoints = [];
      return;
    }
    state.freeDrawing = true;
    button.classList.add('armed');
    container.style.cursor = 'crosshair';
    container.style.touchAction = 'none';
    map.dragging.disable();
  });

  const lngLat = (event: PointerEvent): [number, number] => {
    const at = map.containerPointToLatLng(map.mouseEventToContainerPoint(event as unknown as MouseEvent));
    return [at.lng, at.lat];
  };
  const onButton = (event: Event): boolean => event.target instanceof Node && button.contains(event.target);

  // Capture phase on the container: the map and the platform never see a stroke's events.
  container.addEventListener(
    'pointerdown',
    (event) => {
      if (!state.freeDrawing || onButton(event)) return;
      if (event.pointerType === 'mouse' && event.button !== 0) return;
      event.preventDefault();
      event.stopPropagation();
      pending?.discard();
      capture(container, event.pointerId);
      const first = lngLat(event);
      state.freePoints = [first];
      removePreview();
      state.freePreview = L.polyline([toLatLng(first)], { color: '#7c3aed', weight: 3, smoothFactor: 0 }).addTo(map);
    },
    true,
  );

  container.addEventListener(
    'pointermove',
    (event) => {
      if (!state.freeDrawing || !state.freePreview) return;
      event.preventDefault();
      event.stopPropagation();
      const point = lngLat(event);
      state.freePoints.push(point);
      (state.freePreview as L.Polyline).addLatLng(toLatLng(point));
    },
    true,
  );

  const endStroke = (event: PointerEvent, keep: boolean): void => {
    if (!state.freePreview) return;
    event.preventDefault();
    event.stopPropagation();
    release(container, event.pointerId);
    removePreview();
    disarm();
    const points = state.freePoints;
    state.freePoints = [];
    if (!keep || points.length < 2) return;
    const feature = strokeFeature(points);
    if (feature) pending = showStroke(map, feature, () => (pending = undefined));
  };
  container.addEventListener('pointerup', (event) => endStroke(event, true), true);
  container.addEventListener('pointercancel', (event) => endStroke(event, false), true);
}

const toLatLng = ([lng, lat]: [number, number]): L.LatLng => L.latLng(lat, lng);

// Capture keeps the stroke's moves coming when the pointer leaves the map; a pointer the platform
// no longer knows (it may have ended already) is refused, and the stroke goes on without it.
function capture(element: HTMLElement, pointerId: number): void {
  try {
    element.setPointerCapture(pointerId);
  } catch {
    // Not capturable: moves inside the map still draw.
  }
}

function release(element: HTMLElement, pointerId: number): void {
  try {
    if (element.hasPointerCapture(pointerId)) element.releasePointerCapture(pointerId);
  } catch {
    // Nothing held.
  }
}

// Shows a finished stroke with its Save / Discard pair, which follows the stroke as the map moves.
function showStroke(map: L.Map, feature: DrawingFeature, done: () => void): PendingStroke {
  const layer = L.geoJSON(feature as unknown as GeoJSON.Feature, { style: () => ({ color: '#7c3aed', weight: 3, fillOpacity: 0.1 }) }).addTo(map);
  const bounds = layer.getBounds();

  const pair = document.createElement('div');
  pair.className = 'fh-actions';
  pair.innerHTML =
    '<button type="button" id="fh-save" class="fh-save">Save</button>' +
    '<button type="button" id="fh-discard" class="fh-discard">Discard</button>';
  L.DomEvent.disableClickPropagation(pair);
  map.getContainer().appendChild(pair);

  const place = (): void => {
    const corner = map.latLngToContainerPoint(bounds.getNorthEast());
    pair.style.left = `${corner.x - 80}px`;
    pair.style.top = `${corner.y - 36}px`;
  };
  place();
  map.on('move zoom zoomend viewreset', place);

  const discard = (): void => {
    map.off('move zoom zoomend viewreset', place);
    layer.remove();
    pair.remove();
    done();
  };
  pair.querySelector('#fh-save')?.addEventListener('click', () => {
    discard();
    showDrawingDialog(feature);
  });
  pair.querySelector('#fh-discard')?.addEventListener('click', discard);
  return { discard };
}
