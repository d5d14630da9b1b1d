// What a drawing measures (length, perimeter, area) on a spherical Earth, shown in the user's
// metric or imperial units, and the small box with the figures and the link that flips the units.
import { escapeHtml } from '../../shared/escape';
import { readMetric, writeMetric } from '../../store/settings';

const earthRadius = 6371000;
const metresPerMile = 1609.344;
const metresPerYard = 0.9144;
// Rounded figures the app has always used: a square mile counts as 2,590,000 m².
const squareMetresPerSquareMile = 2590000;
const squareYardsPerSquareMetre = 1.19599;

let metric = true;

// Storage can be unavailable (blocked or full); units then simply hold for the page.
export function loadUnitPreference(): void {
  try {
    metric = readMetric();
  } catch {
    metric = true;
  }
}

export const usesMetric = (): boolean => metric;

export function toggleUnits(): void {
  metric = !metric;
  try {
    writeMetric(metric);
  } catch {
    // Kept in memory only.
  }
}

const radians = (degrees: number): number => (degrees * Math.PI) / 180;

export function haversineDistance(lat1: number, lng1: number, lat2: number, lng2: number): number {
  const sinHalfLat = Math.sin(radians(lat2 - lat1) / 2);
  const sinHalfLng = Math.sin(radians(lng2 - lng1) / 2);
  const h = sinHalfLat * sinHalfLat + Math.cos(radians(lat1)) * Math.cos(radians(lat2)) * sinHalfLng * sinHalfLng;
  // Rounding can push h a hair past 1 for nearly antipodal points, which would make the root NaN.
  const clamped = Math.min(1, Math.max(0, h));
  return earthRadius * 2 * Math.atan2(Math.sqrt(clamped), Math.sqrt(1 - clamped));
}

// Ring of [lng, lat] positions; the position after the last is the first.
export function sphericalRingArea(ring: number[][]): number {
  const n = ring.length;
  let sum = 0;
  for (let i = 0; i < n; i++) {
    const here = ring[i] ?? [];
    const next = ring[(i + 1) % n] ?? [];
    const [lng1 = NaN, lat1 = NaN] = here;
    const [lng2 = NaN, lat2 = NaN] = next;
    sum += radians(lng2 - lng1) * (2 + Math.sin(radians(lat1)) + Math.sin(radians(lat2)));
  }
  return Math.abs((sum * earthRadius * earthRadius) / 2);
}

// Intl rounds halves away from zero by default ('halfExpand') on the number's shortest decimal form.
const numberFormats = [0, 1, 2].map((digits) => new Intl.NumberFormat('en-US', { maximumFractionDigits: digits }));

// A quotient such as 1874.88576 / 1609.344 comes out as 1.1649999999999998, not 1.165; trimming to
// 15 significant digits drops that error so that the half rounds up as it should.
function formatNumber(value: number, fractionDigits: 0 | 1 | 2): string {
  const cleaned = Number.isFinite(value) && Math.abs(value) < 1e15 ? Number(value.toPrecision(15)) : value;
  return (numberFormats[fractionDigits] as Intl.NumberFormat).format(cleaned + 0);
}

export function formatLength(metres: number): string {
  if (metric) {
    return metres >= 1000 ? `${formatNumber(metres / 1000, 1)} km` : `${formatNumber(metres, 0)} m`;
  }
  const miles = metres / metresPerMile;
  return miles >= 1 ? `${formatNumber(miles, 2)} mi` : `${formatNumber(metres / metresPerYard, 0)} yd`;
}

export function formatArea(squareMetres: number): string {
  if (metric) {
    return squareMetres >= 1000000
      ? `${formatNumber(squareMetres / 1000000, 1)} km²`
      : `${formatNumber(squareMetres, 0)} m²`;
  }
  const squareMiles = squareMetres / squareMetresPerSquareMile;
  return squareMiles >= 1
    ? `${formatNumber(squareMiles, 2)} mi²`
    : `${formatNumber(squareMetres * squareYardsPerSquareMetre, 0)} yd²`;
}

type Position = [number, number];

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

const isPosition = (value: unknown): boolean =>
  Array.isArray(value) && value.length >= 2 && Number.isFinite(value[0]) && Number.isFinite(value[1]);

// Only well-formed position lists are measured: features arrive from peers and may be anything.
function positions(value: unknown, minimum: number): Position[] | undefined {
  if (!Array.isArray(value) || value.length < minimum || !value.every(isPosition)) return undefined;
  return value as Position[];
}

function pathLength(path: Position[]): number {
  let total = 0;
  for (let i = 1; i < path.length; i++) {
    const [lng1, lat1] = path[i - 1] as Position;
    const [lng2, lat2] = path[i] as Position;
    total += haversineDistance(lat1, lng1, lat2, lng2);
  }
  return total;
}

type Figure = [label: string, text: string];

function figures(feature: unknown): Figure[] | undefined {
  if (!isRecord(feature) || !isRecord(feature.geometry)) return undefined;
  const { type, coordinates } = feature.geometry;
  if (type === 'Point') {
    const radius = isRecord(feature.properties) ? feature.properties.radius : undefined;
    // A radius that is not a positive number cannot describe a circle worth measuring.
    if (typeof radius !== 'number' || !Number.isFinite(radius) || radius <= 0 || !isPosition(coordinates)) {
      return undefined;
    }
    return [
      ['Circumference:', formatLength(2 * Math.PI * radius)],
      ['Diameter:', formatLength(2 * radius)],
      ['Area:', formatArea(Math.PI * radius * radius)],
    ];
  }
  if (type === 'LineString') {
    const line = positions(coordinates, 2);
    if (!line) return undefined;
    const length = pathLength(line);
    return Number.isFinite(length) ? [['Length:', formatLength(length)]] : undefined;
  }
  if (type === 'Polygon') {
    // Inner rings (holes) are not measured.
    const ring = Array.isArray(coordinates) ? positions(coordinates[0], 3) : undefined;
    if (!ring) return undefined;
    const perimeter = pathLength(ring);
    const area = sphericalRingArea(ring);
    if (!Number.isFinite(perimeter) || !Number.isFinite(area)) return undefined;
    return [
      ['Perimeter:', formatLength(perimeter)],
      ['Area:', formatArea(area)],
    ];
  }
  return undefined;
}

const unitLinkStyle = 'font-size:10px;color:#6b7280;text-decoration:none;white-space:nowrap';

// The feature travels in the box so that a click on its unit link can rebuild it in place.
export function measurementBox(feature: unknown): string {
  try {
    const shown = figures(feature);
    if (!shown) return '';
    const json = encodeURIComponent(JSON.stringify(feature));
    const body = shown.map(([label, text]) => `<b>${escapeHtml(label)}</b> ${escapeHtml(text)}`).join('<br>');
    const linkText = metric ? 'show 🦶' : 'show m';
    const link = `<a href="#" class="metric-toggle" style="${unitLinkStyle}">${escapeHtml(`(${linkText})`)}</a>`;
    return `<span class="metrics-box" data-json="${escapeHtml(json)}">${body}&nbsp; ${link}</span>`;
  } catch {
    // A feature JSON cannot represent (or one whose members throw) gets no box.
    return '';
  }
}

function decodeFeature(encoded: string): unknown {
  try {
    return JSON.parse(decodeURIComponent(encoded));
  } catch {
    return undefined;
  }
}

export function handleUnitLinkClick(event: MouseEvent): boolean {
  const target = event.target;
  if (!(target instanceof Node)) return false;
  const element = target instanceof Element ? target : target.parentElement;
  const link = element?.closest('.metric-toggle');
  if (!link) return false;
  event.preventDefault();
  event.stopPropagation();
  toggleUnits();
  const box = link.closest('.metrics-box[data-json]');
  const html = box ? measurementBox(decodeFeature(box.getAttribute('data-json') ?? '')) : '';
  if (box && html) {
    const template = document.createElement('template');
    template.innerHTML = html;
    box.replaceWith(template.content);
  }
  return true;
}
