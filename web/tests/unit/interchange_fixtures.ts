// Shorthands for the map file tests: items as readers give them, and files as bytes.
import { expect } from 'vitest';
import type { ExchangeItem, ReadResult } from '../../workspace/interchange/exchange_items';
import { readMapFile } from '../../workspace/interchange/read_map_file';

export const HOSTILE = `<script>alert("x")</script> & 'co' <b>`;

export const bytes = (text: string): Uint8Array<ArrayBuffer> => new TextEncoder().encode(text);
export const read = (text: string): ReadResult => readMapFile(bytes(text));

export const pin = (lat: number, lng: number, title: string, note = '', color?: string): ExchangeItem =>
  color ? { kind: 'pin', lat, lng, title, note, color } : { kind: 'pin', lat, lng, title, note };

export const drawing = (geometry: { type: string; coordinates: unknown }, properties: Record<string, unknown>): ExchangeItem => ({
  kind: 'drawing',
  feature: { type: 'Feature', geometry, properties: { title: '', note: '', ...properties } },
});

// Numbers compared to a millionth of a degree, everything else exactly.
export function approx(value: unknown): unknown {
  if (typeof value === 'number') return expect.closeTo(value, 6);
  if (Array.isArray(value)) return value.map(approx);
  if (typeof value === 'object' && value !== null) {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, approx(v)]));
  }
  return value;
}
