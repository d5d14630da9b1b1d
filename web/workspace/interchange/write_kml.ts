// A set as KML. tokml writes the placemarks; it knows no styles, so one shared style per colour is
// added to the document and each placemark points at its colour's.
import { toKML } from '@placemarkio/tokml';
import type { Feature, Geometry } from 'geojson';
import { circleRadius } from '../drawings/feature';
import { CIRCLE_CORNERS, circlePolygon } from './circle';
import { itemLabel, type ExchangeItem } from './exchange_items';
import { escapeXml, xmlChars } from './xml_text';

// Areas are filled see-through, as Roamlet draws them.
const FILL_ALPHA = '66';

// Where tokml leaves each placemark's extra data, which it writes empty when there is none: the
// point at which, in KML's order of a placemark's members, its style goes.
const EMPTY_DATA = '<ExtendedData></ExtendedData>';

export function toKml(name: string, items: ExchangeItem[]): string {
  const colors: (string | undefined)[] = [];
  const features: Feature<Geometry | null>[] = items.map((item) => {
    const { title, note, color } = itemLabel(item);
    colors.push(color);
    return { type: 'Feature', geometry: kmlGeometry(item), properties: { name: xmlChars(title), description: xmlChars(note) } };
  });
  const kml = toKML({ type: 'FeatureCollection', features });
  // Texts are escaped by tokml, so the marker appears nowhere but where tokml put it: once per
  // placemark, in order.
  const pieces = kml.split(EMPTY_DATA);
  if (pieces.length !== features.length + 1) throw new Error('unexpected KML from tokml');
  const styled = pieces.map((piece, i) => {
    const color = colors[i - 1];
    return i === 0 || !color ? piece : `<styleUrl>#${styleId(color)}</styleUrl>${piece}`;
  });
  const styles = [...new Set(colors.filter((c): c is string => c !== undefined))].map(styleXml).join('');
  const head = `<Document><name>${escapeXml(name)}</name>${styles}`;
  return `<?xml version="1.0" encoding="UTF-8"?>\n${styled.join('').replace('<Document>', () => head)}`;
}

function kmlGeometry(item: ExchangeItem): Geometry | null {
  if (item.kind === 'pin') return { type: 'Point', coordinates: [item.lng, item.lat] };
  const { geometry } = item.feature;
  const radius = circleRadius(item.feature);
  if (geometry?.type === 'Point' && radius !== undefined) {
    const [lng, lat] = geometry.coordinates as [number, number];
    return { type: 'Polygon', coordinates: [circlePolygon(lat, lng, Math.abs(radius), CIRCLE_CORNERS)] };
  }
  return geometry as Geometry | null;
}

// A colour is #rrggbb here, so it makes a safe id.
const styleId = (color: string): string => `color-${color.slice(1)}`;

// KML writes colours as alpha, blue, green, red.
const kmlColor = (color: string, alpha: string): string => `${alpha}${color.slice(5, 7)}${color.slice(3, 5)}${color.slice(1, 3)}`;

const styleXml = (color: string): string =>
  `<Style id="${styleId(color)}">` +
  `<IconStyle><color>${kmlColor(color, 'ff')}</color></IconStyle>` +
  `<LineStyle><color>${kmlColor(color, 'ff')}</color><width>3</width></LineStyle>` +
  `<PolyStyle><color>${kmlColor(color, FILL_ALPHA)}</color></PolyStyle>` +
  `</Style>`;
