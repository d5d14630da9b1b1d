// A set as GeoJSON, styled the simplestyle way most map tools read. Circles stay circles (a point
// with a radius in metres), which Roamlet reads back as such and other tools show as a point.
import { circleRadius } from '../drawings/feature';
import { itemLabel, type ExchangeItem } from './exchange_items';

export function toGeoJson(name: string, items: ExchangeItem[]): string {
  return JSON.stringify({ type: 'FeatureCollection', name, features: items.map(geoJsonFeature) });
}

function geoJsonFeature(item: ExchangeItem): object {
  const { title, note, color } = itemLabel(item);
  const properties: Record<string, unknown> = { name: title, description: note };
  if (item.kind === 'pin') {
    if (color) properties['marker-color'] = color;
    return { type: 'Feature', geometry: { type: 'Point', coordinates: [item.lng, item.lat] }, properties };
  }
  const { feature } = item;
  const geometry = feature.geometry;
  const radius = circleRadius(feature);
  if (radius !== undefined) properties.radius = Math.abs(radius);
  if (color) {
    const type = geometry?.type;
    if (type === 'LineString' || type === 'MultiLineString') properties.stroke = color;
    else if (type === 'Point' && radius === undefined) properties['marker-color'] = color;
    else Object.assign(properties, { stroke: color, fill: color });
  }
  if (feature.properties?.arrow === true) properties.arrow = true;
  return { type: 'Feature', geometry: geometry ? { type: geometry.type, coordinates: geometry.coordinates } : null, properties };
}
