// A set as GPX 1.1. GPX knows waypoints, routes and tracks but no areas: pins become waypoints,
// lines tracks of one segment, areas and circles tracks along their outline (holes left out).
// Written by hand: the GPX writer on npm wants a DOM to build in and leaves areas out, and the
// little XML needed here is simple to write with every text escaped.
import { circleRadius } from '../drawings/feature';
import { CIRCLE_CORNERS, circlePolygon } from './circle';
import { itemLabel, type ExchangeItem } from './exchange_items';
import { escapeXml } from './xml_text';

type Position = [number, number];

// The line colour extension most GPX tools that colour tracks read and write.
const STYLE_NS = 'http://www.topografix.com/GPX/gpx_style/0/2';

export function toGpx(name: string, items: ExchangeItem[]): string {
  // GPX wants all waypoints before any track.
  const waypoints: string[] = [];
  const tracks: string[] = [];
  for (const item of items) {
    const { title, note, color } = itemLabel(item);
    const texts = textElement('name', title) + textElement('desc', note);
    const shape = gpxShape(item);
    if (shape === undefined) continue;
    if ('point' in shape) {
      const [lng, lat] = shape.point;
      waypoints.push(`<wpt lat="${coordinate(lat)}" lon="${coordinate(lng)}">${texts}</wpt>`);
      continue;
    }
    const style = color ? `<extensions><line xmlns="${STYLE_NS}"><color>${color.slice(1)}</color></line></extensions>` : '';
    const segments = shape.segments.map(
      (line) => `<trkseg>${line.map(([lng, lat]) => `<trkpt lat="${coordinate(lat)}" lon="${coordinate(lng)}"/>`).join('')}</trkseg>`,
    );
    tracks.push(`<trk>${texts}${style}${segments.join('')}</trk>`);
  }
  return (
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    '<gpx version="1.1" creator="Roamlet" xmlns="http://www.topografix.com/GPX/1/1">\n' +
    `<metadata>${textElement('name', name)}</metadata>\n` +
    [...waypoints, ...tracks].map((line) => `${line}\n`).join('') +
    '</gpx>\n'
  );
}

const textElement = (tag: string, text: string): string => (text ? `<${tag}>${escapeXml(text)}</${tag}>` : '');

// Decimal degrees to a millimetre or so, never in exponent notation, which GPX does not allow.
const coordinate = (degrees: number): string => degrees.toFixed(8).replace(/\.?0+$/, '');

// A waypoint's position, or the segments of a track; nothing for what has no place.
function gpxShape(item: ExchangeItem): { point: Position } | { segments: Position[][] } | undefined {
  if (item.kind === 'pin') return { point: [item.lng, item.lat] };
  const { geometry } = item.feature;
  if (!geometry) return undefined;
  const c = geometry.coordinates;
  switch (geometry.type) {
    case 'Point': {
      const at = position(c);
      if (!at) return undefined;
      const radius = circleRadius(item.feature);
      return radius === undefined ? { point: at } : { segments: [circlePolygon(at[1], at[0], Math.abs(radius), CIRCLE_CORNERS)] };
    }
    case 'LineString':
      return segments([c]);
    case 'MultiLineString':
      return segments(Array.isArray(c) ? c : []);
    case 'Polygon':
      return segments([Array.isArray(c) ? c[0] : undefined]);
    case 'MultiPolygon':
      return segments(Array.isArray(c) ? c.map((rings: unknown) => (Array.isArray(rings) ? rings[0] : undefined)) : []);
    default:
      return undefined;
  }
}

function position(value: unknown): Position | undefined {
  if (!Array.isArray(value)) return undefined;
  const [lng, lat] = value as unknown[];
  return typeof lng === 'number' && typeof lat === 'number' && Number.isFinite(lng) && Number.isFinite(lat) ? [lng, lat] : undefined;
}

// The lines among `values` with at least two positions, each without what has no place.
function segments(values: unknown[]): { segments: Position[][] } | undefined {
  const lines = values
    .map((line) => (Array.isArray(line) ? line.map(position).filter((p): p is Position => p !== undefined) : []))
    .filter((line) => line.length >= 2);
  return lines.length > 0 ? { segments: lines } : undefined;
}
