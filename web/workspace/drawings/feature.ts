// The GeoJSON Feature that a drawing seals, as read back from a record. Features come from peers
// and files, so every member is checked where it is used.
export interface DrawingProperties {
  title?: unknown;
  note?: unknown;
  color?: unknown;
  arrow?: unknown;
  radius?: unknown;
  [extra: string]: unknown;
}

export interface DrawingFeature {
  type: 'Feature';
  geometry: { type: string; coordinates: unknown } | null;
  properties?: DrawingProperties | null;
  id?: unknown;
  [extra: string]: unknown;
}

// Parses a drawing's text; anything that is not an object with a geometry member is refused.
export const parseFeature = (text: string): DrawingFeature => readFeature(JSON.parse(text));

// The same check for a value already parsed.
export function readFeature(value: unknown): DrawingFeature {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new Error('not a feature');
  const feature = value as DrawingFeature;
  if (typeof feature.geometry !== 'object' || feature.geometry === null) throw new Error('not a feature');
  return feature;
}

// The properties object, created when missing or not an object.
export function ensureProperties(feature: DrawingFeature): DrawingProperties {
  const props = feature.properties;
  if (typeof props === 'object' && props !== null && !Array.isArray(props)) return props;
  feature.properties = {};
  return feature.properties;
}

export const featureTitle = (feature: DrawingFeature): string =>
  typeof feature.properties?.title === 'string' ? feature.properties.title : '';
export const featureNote = (feature: DrawingFeature): string =>
  typeof feature.properties?.note === 'string' ? feature.properties.note : '';

// A circle is a Point with a non-zero radius in metres.
export function circleRadius(feature: DrawingFeature): number | undefined {
  const r = feature.properties?.radius;
  return feature.geometry?.type === 'Point' && typeof r === 'number' && Number.isFinite(r) && r !== 0 ? r : undefined;
}
