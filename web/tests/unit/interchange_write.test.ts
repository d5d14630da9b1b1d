// @vitest-environment node
// Pins and drawings written as GeoJSON, KML and GPX, and read back as another tool would hand them
// over: what each format keeps comes back the same.
import { describe, expect, it } from 'vitest';
import { circlePolygon } from '../../workspace/interchange/circle';
import { detectFormat } from '../../workspace/interchange/detect_format';
import type { ExchangeItem } from '../../workspace/interchange/exchange_items';
import { toGeoJson } from '../../workspace/interchange/write_geojson';
import { toGpx } from '../../workspace/interchange/write_gpx';
import { toKml } from '../../workspace/interchange/write_kml';
import { approx, bytes, drawing, HOSTILE, pin, read } from './interchange_fixtures';

describe('circles as polygons', () => {
  const metresBetween = ([lng1, lat1]: number[], [lng2, lat2]: number[]): number => {
    const r = Math.PI / 180;
    const h = Math.sin(((lat2! - lat1!) * r) / 2) ** 2 + Math.cos(lat1! * r) * Math.cos(lat2! * r) * Math.sin(((lng2! - lng1!) * r) / 2) ** 2;
    return 2 * 6_371_008.8 * Math.asin(Math.sqrt(h));
  };

  it.each([
    [47.37, 8.54, 250],
    [-33.9, 151.2, 12_000],
    [0, 179.999, 5000], // across the antimeridian
  ])('at %d, %d with radius %d: closed, counter-clockwise, every corner at the radius', (lat, lng, radius) => {
    const ring = circlePolygon(lat, lng, radius, 64);
    expect(ring).toHaveLength(65);
    expect(ring[64]).toEqual(ring[0]);
    for (const corner of ring) {
      expect(metresBetween([lng, lat], corner)).toBeCloseTo(radius, 2);
      expect(Math.abs(corner[0])).toBeLessThanOrEqual(180);
    }
    // Signed area around the centre, longitudes taken relative to it so the antimeridian does not matter.
    const rel = ring.map(([x, y]) => [((x - lng + 540) % 360) - 180, y - lat] as const);
    const area = rel.slice(1).reduce((sum, [x, y], i) => sum + rel[i]![0] * y - x * rel[i]![1], 0);
    expect(area).toBeGreaterThan(0);
  });
});

describe('round trips through the files written', () => {
  const ITEMS: ExchangeItem[] = [
    pin(47.376887, 8.541694, 'Zürich', 'by the lake\nsecond line', '#ef4444'),
    pin(35.676203, 139.650311, HOSTILE, `"quoted" & ]]> <![CDATA[`),
    pin(-33.8688, 151.2093, ''),
    drawing({ type: 'LineString', coordinates: [[7.1, 46.1], [7.2, 46.25], [7.3, 46.3]] }, { title: '東京 line', note: 'n', color: '#2563eb', arrow: true }),
    drawing(
      { type: 'Polygon', coordinates: [[[0, 0], [4, 0], [4, 4], [0, 4], [0, 0]], [[1, 1], [2, 1], [2, 2], [1, 1]]] },
      { title: 'field', note: '', color: '#16a34a' },
    ),
    drawing({ type: 'Point', coordinates: [2.35, 48.85] }, { title: 'ring', note: 'circle', color: '#7c3aed', radius: 300 }),
  ];
  const [zurich, tokyo, sydney, , field] = ITEMS as ExchangeItem[];
  const circleRing = circlePolygon(48.85, 2.35, 300, 64);

  it('GeoJSON keeps everything, circles as circles', () => {
    const result = read(toGeoJson('My set', ITEMS));
    expect(result.items).toEqual(approx(ITEMS));
    expect(result.skipped).toEqual([]);
  });

  it('KML keeps texts, colours and holes; circles come back as polygons, arrows are lost', () => {
    const kml = toKml('My <set>', ITEMS);
    expect(detectFormat(bytes(kml))).toBe('kml');
    expect(kml).toContain('<name>My &lt;set&gt;</name>');
    const noArrow = drawing(
      { type: 'LineString', coordinates: [[7.1, 46.1], [7.2, 46.25], [7.3, 46.3]] },
      { title: '東京 line', note: 'n', color: '#2563eb' },
    );
    expect(read(kml).items).toEqual(
      approx([zurich, tokyo, sydney, noArrow, field, drawing({ type: 'Polygon', coordinates: [circleRing] }, { title: 'ring', note: 'circle', color: '#7c3aed' })]),
    );
  });

  it('GPX keeps texts and line colours; areas and circles come back as their outline, pins without colour', () => {
    const gpx = toGpx('My set', ITEMS);
    expect(detectFormat(bytes(gpx))).toBe('gpx');
    const outline = (coordinates: number[][], title: string, note: string, color: string): ExchangeItem =>
      drawing({ type: 'LineString', coordinates }, { title, note, color });
    expect(read(gpx).items).toEqual(
      approx([
        outline([[7.1, 46.1], [7.2, 46.25], [7.3, 46.3]], '東京 line', 'n', '#2563eb'),
        outline([[0, 0], [4, 0], [4, 4], [0, 4], [0, 0]], 'field', '', '#16a34a'),
        outline(circleRing, 'ring', 'circle', '#7c3aed'),
        pin(47.376887, 8.541694, 'Zürich', 'by the lake\nsecond line'),
        pin(35.676203, 139.650311, HOSTILE, `"quoted" & ]]> <![CDATA[`),
        pin(-33.8688, 151.2093, ''),
      ]),
    );
  });

  it.each([
    ['KML', toKml],
    ['GPX', toGpx],
  ])('%s leaves out characters XML cannot hold rather than writing a file no one can read', (_name, write) => {
    const items = [pin(1, 2, 'bell\u0007 and \ud800lone', 'tab\tkept')];
    expect(read(write('set\u0000', items)).items).toEqual([pin(1, 2, 'bell and lone', 'tab\tkept')]);
  });
});
