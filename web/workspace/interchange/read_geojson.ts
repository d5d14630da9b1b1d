// GeoJSON into pins and drawings. GPX and KML come through here too, once converted. Nothing in a
// file is trusted: each position is checked, each text is taken as plain text, each colour must be
// one; what cannot be placed on the map is left out and counted.
import type { DrawingFeature, DrawingProperties } from '../drawings/feature';
import {
  normalColor,
  Skips,
  SKIP_BAD_COORDINATES,
  SKIP_NO_COORDINATES,
  SKIP_TOO_FEW_POINTS,
  SKIP_UNSUPPORTED,
  type ExchangeItem,
} from './exchange_items';
import { NOT_A_MAP_FILE } from './read_errors';

type Json = Record<string, unknown>;
type Position = [number, number];
// A checked part of a geometry, or the reason it was left out.
type Checked<T> = T | string;

const isObject = (value: unknown): value is Json => typeof value === 'object' && value !== null && !Array.isArray(value);
const failed = <T>(checked: Checked<T>): checked is string => typeof checked === 'string';

// Collections nest rarely and shallowly; a file nesting them deeper than this is not drawn.
const MAX_NESTING = 16;

// What a feature says about all the pins and drawings made of its geometry.
interface Style {
  title: string;
  note: string;
  pinColor?: string;
  lineColor?: string;
  areaColor?: string;
  radius?: number;
  arrow: boolean;
}

export class Collector {
  readonly items: ExchangeItem[] = [];
  readonly skips = new Skips();

  feature(value: unknown): void {
    if (!isObject(value) || value.type !== 'Feature') {
      this.skips.add(SKIP_UNSUPPORTED);
      return;
    }
    const props = isObject(value.properties) ? value.properties : {};
    // Images laid over the map and links to other files: only their outline has coordinates.
    if (props['@geometry-type'] === 'groundoverlay' || props['@geometry-type'] === 'networklink') {
      this.skips.add(SKIP_UNSUPPORTED);
      return;
    }
    this.geometry(value.geometry, styleOf(props), 0);
  }

  geometry(geometry: unknown, style: Style, depth: number): void {
    if (geometry === null || geometry === undefined) {
      this.skips.add(SKIP_NO_COORDINATES);
      return;
    }
    if (!isObject(geometry) || depth > MAX_NESTING) {
      this.skips.add(SKIP_UNSUPPORTED);
      return;
    }
    const { coordinates } = geometry;
    switch (geometry.type) {
      case 'Point':
        return this.point(coordinates, style);
      case 'MultiPoint':
        return this.each(coordinates, (c) => this.point(c, style));
      case 'LineString':
        return this.line(coordinates, style);
      case 'MultiLineString':
        return this.each(coordinates, (c) => this.line(c, style));
      case 'Polygon':
        return this.polygon(coordinates, style);
      case 'MultiPolygon':
        return this.each(coordinates, (c) => this.polygon(c, style));
      case 'GeometryCollection':
        return this.each(geometry.geometries, (g) => this.geometry(g, style, depth + 1));
      default:
        this.skips.add(SKIP_UNSUPPORTED);
    }
  }

  private each(parts: unknown, read: (part: unknown) => void): void {
    if (!Array.isArray(parts)) this.skips.add(SKIP_NO_COORDINATES);
    else if (parts.length === 0) this.skips.add(SKIP_TOO_FEW_POINTS);
    else for (const part of parts) read(part);
  }

  private point(coordinates: unknown, style: Style): void {
    const at = position(coordinates);
    if (failed(at)) return this.skips.add(at);
    const [lng, lat] = at;
    if (style.radius !== undefined) {
      this.drawing({ type: 'Point', coordinates: at }, style, style.areaColor, { radius: style.radius });
      return;
    }
    const pin: ExchangeItem = { kind: 'pin', lat, lng, title: style.title, note: style.note };
    if (style.pinColor) pin.color = style.pinColor;
    this.items.push(pin);
  }

  private line(coordinates: unknown, style: Style): void {
    const line = positions(coordinates, 2);
    if (failed(line)) return this.skips.add(line);
    this.drawing({ type: 'LineString', coordinates: line }, style, style.lineColor, style.arrow ? { arrow: true } : {});
  }

  private polygon(coordinates: unknown, style: Style): void {
    const rings = polygonRings(coordinates);
    if (failed(rings)) return this.skips.add(rings);
    this.drawing({ type: 'Polygon', coordinates: rings }, style, style.areaColor, {});
  }

  private drawing(geometry: DrawingFeature['geometry'], style: Style, color: string | undefined, extra: DrawingProperties): void {
    const properties: DrawingProperties = { title: style.title, note: style.note, ...extra };
    if (color) properties.color = color;
    this.items.push({ kind: 'drawing', feature: { type: 'Feature', geometry, properties } });
  }
}

// Reads a parsed GeoJSON document: a FeatureCollection, a Feature or a bare geometry.
export function readGeoJsonValue(value: unknown): Collector {
  const out = new Collector();
  if (!isObject(value)) throw new Error(NOT_A_MAP_FILE);
  switch (value.type) {
    case 'FeatureCollection':
      if (!Array.isArray(value.features)) throw new Error(NOT_A_MAP_FILE);
      for (const feature of value.features) out.feature(feature);
      break;
    case 'Feature':
      out.feature(value);
      break;
    case 'Point':
    case 'MultiPoint':
    case 'LineString':
    case 'MultiLineString':
    case 'Polygon':
    case 'MultiPolygon':
    case 'GeometryCollection':
      out.geometry(value, styleOf({}), 0);
      break;
    default:
      throw new Error(NOT_A_MAP_FILE);
  }
  return out;
}

// ---- properties ----

// Plain text from a property: strings and numbers; KML's HTML descriptions as their source text.
function text(value: unknown): string | undefined {
  if (typeof value === 'string') return value.trim();
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  if (isObject(value) && value['@type'] === 'html' && typeof value.value === 'string') return value.value.trim();
  return undefined;
}

const firstText = (props: Json, keys: string[]): string => {
  for (const key of keys) {
    const found = text(props[key]);
    if (found) return found;
  }
  return '';
};

const firstColor = (props: Json, keys: string[]): string | undefined => {
  for (const key of keys) {
    const color = normalColor(props[key]);
    if (color) return color;
  }
  return undefined;
};

function styleOf(props: Json): Style {
  const radius = props.radius;
  return {
    title: firstText(props, ['name', 'title']),
    note: firstText(props, ['description', 'desc', 'note', 'cmt']),
    // simplestyle's names first, then KML's icon colour as converted, then Roamlet's own.
    pinColor: firstColor(props, ['marker-color', 'icon-color', 'color']),
    lineColor: firstColor(props, ['stroke', 'color']),
    areaColor: firstColor(props, ['fill', 'stroke', 'color']),
    radius: typeof radius === 'number' && Number.isFinite(radius) && radius > 0 ? radius : undefined,
    arrow: props.arrow === true,
  };
}

// ---- coordinates ----

// Longitude and latitude of a position (a height or more after them is dropped).
function position(value: unknown): Checked<Position> {
  if (!Array.isArray(value) || value.length === 0) return SKIP_NO_COORDINATES;
  const [lng, lat] = value as unknown[];
  if (typeof lng !== 'number' || typeof lat !== 'number') return SKIP_BAD_COORDINATES;
  if (!Number.isFinite(lng) || !Number.isFinite(lat) || Math.abs(lat) > 90 || Math.abs(lng) > 180) return SKIP_BAD_COORDINATES;
  return [lng, lat];
}

// A line of at least `least` positions, all of them on the map.
function positions(value: unknown, least: number): Checked<Position[]> {
  if (!Array.isArray(value)) return SKIP_NO_COORDINATES;
  const line: Position[] = [];
  for (const item of value) {
    const at = position(item);
    if (failed(at)) return SKIP_BAD_COORDINATES;
    line.push(at);
  }
  return line.length < least ? SKIP_TOO_FEW_POINTS : line;
}

// A ring closed if the file left it open, with at least three corners.
function ring(value: unknown): Checked<Position[]> {
  const line = positions(value, 3);
  if (failed(line)) return line;
  const first = line[0]!;
  const last = line[line.length - 1]!;
  if (first[0] !== last[0] || first[1] !== last[1]) line.push([first[0], first[1]]);
  return line.length < 4 ? SKIP_TOO_FEW_POINTS : line;
}

// The outer ring and its holes; a hole too small to be one is dropped, the area kept.
function polygonRings(value: unknown): Checked<Position[][]> {
  if (!Array.isArray(value)) return SKIP_NO_COORDINATES;
  if (value.length === 0) return SKIP_TOO_FEW_POINTS;
  const outer = ring(value[0]);
  if (failed(outer)) return outer;
  const rings = [outer];
  for (const hole of value.slice(1)) {
    const checked = ring(hole);
    if (checked === SKIP_BAD_COORDINATES) return checked;
    if (!failed(checked)) rings.push(checked);
  }
  return rings;
}
