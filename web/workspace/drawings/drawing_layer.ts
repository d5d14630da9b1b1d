// The map layer of a drawing: a circle, or the GeoJSON shape, with an arrowhead at the end of a
// line when the drawing asks for one.
import L from 'leaflet';
import { displayColor } from '../pins/palette';
import { circleRadius, type DrawingFeature } from './feature';

const SHAPE_STYLE = { weight: 2, fillOpacity: 0.15 };

// Degrees to turn the upward-pointing triangle clockwise so that it points along the segment from
// `from` to `to` (longitude, latitude; unprojected, so measured anticlockwise from east).
export function arrowRotation(from: [number, number], to: [number, number]): number {
  const angle = (Math.atan2(to[1] - from[1], to[0] - from[0]) * 180) / Math.PI;
  return 90 - angle;
}

const isPosition = (p: unknown): p is [number, number] =>
  Array.isArray(p) && p.length >= 2 && typeof p[0] === 'number' && typeof p[1] === 'number' && Number.isFinite(p[0]) && Number.isFinite(p[1]);

// The last segment of a line with an arrow, or undefined when none is drawn.
function arrowSegment(feature: DrawingFeature): [[number, number], [number, number]] | undefined {
  if (feature.properties?.arrow !== true || feature.geometry?.type !== 'LineString') return undefined;
  const coords = feature.geometry.coordinates;
  if (!Array.isArray(coords) || coords.length < 2) return undefined;
  const from = coords[coords.length - 2];
  const to = coords[coords.length - 1];
  return isPosition(from) && isPosition(to) ? [from, to] : undefined;
}

function arrowhead(from: [number, number], to: [number, number], color: string): L.Marker {
  const rotation = arrowRotation(from, to);
  // A zero-size box whose coloured bottom border is the triangle; the marker's own transform places
  // it, so the turn goes on the inner box.
  const html =
    `<div style="width:0;height:0;border-left:5px solid transparent;border-right:5px solid transparent;` +
    `border-bottom:12px solid ${color};transform:rotate(${rotation}deg);transform-origin:5px 6px"></div>`;
  const icon = L.divIcon({ className: 'arrowhead', iconSize: [10, 12], iconAnchor: [5, 6], html });
  return L.marker([to[1], to[0]], { icon, interactive: false, keyboard: false });
}

// Throws when the map library refuses the geometry; the caller skips such a drawing. Shapes go to
// `renderer` when one is given (a canvas for big sets), else each is an SVG element of its own.
export function drawingLayer(feature: DrawingFeature, renderer?: L.Renderer): L.Layer {
  const color = displayColor(feature.properties?.color);
  const style = { ...SHAPE_STYLE, color, renderer };
  const radius = circleRadius(feature);
  let shape: L.Layer;
  if (radius !== undefined) {
    const centre = feature.geometry?.coordinates;
    if (!isPosition(centre)) throw new Error('bad circle centre');
    shape = L.circle([centre[1], centre[0]], { ...style, radius });
  } else {
    shape = L.geoJSON(feature as unknown as GeoJSON.Feature, {
      // The shapes it makes take their renderer from these options (not in the library's types).
      ...(renderer ? { renderer } : {}),
      style: () => style,
      // A point without a radius: a dot, not the library's default marker image.
      pointToLayer: (_point, latlng) => L.circleMarker(latlng, style),
    });
  }
  const segment = arrowSegment(feature);
  if (!segment) return shape;
  // One group: whatever takes the drawing off the map takes its arrowhead with it.
  return L.featureGroup([shape, arrowhead(segment[0], segment[1], color)]);
}
