// What goes in and out of map files of other tools: pins and drawings, free of records, keys and
// the map. Readers produce these; writers take them.
import { featureNote, featureTitle, type DrawingFeature } from '../drawings/feature';

export type ExchangeItem =
  | { kind: 'pin'; lat: number; lng: number; title: string; note: string; color?: string }
  | { kind: 'drawing'; feature: DrawingFeature };

export type MapFileFormat = 'geojson' | 'gpx' | 'kml' | 'kmz';

export interface ReadResult {
  items: ExchangeItem[];
  skipped: { reason: string; count: number }[];
  format: MapFileFormat;
}

// Why something in a file was left out; each reads after a count ("2 without coordinates").
export const SKIP_NO_COORDINATES = 'without coordinates';
export const SKIP_TOO_FEW_POINTS = 'with too few points';
export const SKIP_BAD_COORDINATES = 'with coordinates off the map';
export const SKIP_UNSUPPORTED = 'of a kind Roamlet does not draw';

// Counts of what was left out, by reason, in the order the reasons first came up.
export class Skips {
  private readonly counts = new Map<string, number>();

  add(reason: string, count = 1): void {
    this.counts.set(reason, (this.counts.get(reason) ?? 0) + count);
  }

  list(): { reason: string; count: number }[] {
    return [...this.counts].map(([reason, count]) => ({ reason, count }));
  }
}

// Colours other tools write come as #rgb or #rrggbb in any case; ours are #rrggbb in lower case.
// Anything else is no colour at all.
export function normalColor(value: unknown): string | undefined {
  if (typeof value !== 'string') return undefined;
  const text = value.trim().toLowerCase();
  if (/^#[0-9a-f]{6}$/.test(text)) return text;
  if (/^#[0-9a-f]{3}$/.test(text)) return `#${text[1]}${text[1]}${text[2]}${text[2]}${text[3]}${text[3]}`;
  return undefined;
}

// The texts and colour of an item to write out; a drawing's as checked as any file's.
export function itemLabel(item: ExchangeItem): { title: string; note: string; color?: string } {
  if (item.kind === 'pin') return { title: item.title, note: item.note, color: normalColor(item.color) };
  return { title: featureTitle(item.feature), note: featureNote(item.feature), color: normalColor(item.feature.properties?.color) };
}
