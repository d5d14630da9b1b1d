// Drawing layers and popups: the arrowhead's direction and when one is drawn, circles, colours and
// texts from peers, and the attachment part of a popup.
import L from 'leaflet';
import { describe, expect, it } from 'vitest';
import type { DrawingRecord } from '../../store/records';
import { arrowRotation, drawingLayer } from '../../workspace/drawings/drawing_layer';
import { drawingPopup } from '../../workspace/drawings/drawing_popup';
import type { DrawingFeature } from '../../workspace/drawings/feature';

const feature = (geometry: DrawingFeature['geometry'], properties: Record<string, unknown> = {}): DrawingFeature => ({
  type: 'Feature',
  geometry,
  properties,
});
const line = (coordinates: number[][], properties: Record<string, unknown> = {}) => feature({ type: 'LineString', coordinates }, properties);

// The arrowhead marker of a layer, if it has one.
function arrowOf(layer: L.Layer): L.Marker | undefined {
  if (!(layer instanceof L.FeatureGroup) || layer instanceof L.GeoJSON) return undefined;
  return layer.getLayers().find((l): l is L.Marker => l instanceof L.Marker);
}

describe('arrowheads', () => {
  // Clockwise turn of an upward triangle, from the last segment on unprojected coordinates.
  it.each([
    ['east', [0, 0], [1, 0], 90],
    ['north', [0, 0], [0, 1], 0],
    ['west', [0, 0], [-1, 0], -90],
    ['south', [0, 0], [0, -1], 180],
    ['south-west', [0, 0], [-1, -1], 225],
    ['north-east', [5, 5], [6, 6], 45],
  ] as const)('a last segment running %s', (_name, from, to, degrees) => {
    expect(arrowRotation([...from], [...to])).toBeCloseTo(degrees, 9);
  });

  it.each([
    ['a line with the arrow option', line([[0, 0], [1, 1], [2, 1]], { arrow: true }), true],
    ['a line without it', line([[0, 0], [1, 1]], { arrow: false }), false],
    ['the option as text', line([[0, 0], [1, 1]], { arrow: 'true' }), false],
    ['a line of one position', line([[0, 0]], { arrow: true }), false],
    ['a polygon', feature({ type: 'Polygon', coordinates: [[[0, 0], [1, 0], [1, 1], [0, 0]]] }, { arrow: true }), false],
    ['a circle', feature({ type: 'Point', coordinates: [0, 0] }, { arrow: true, radius: 50 }), false],
  ])('%s', (_name, f, drawn) => {
    expect(arrowOf(drawingLayer(f)) !== undefined).toBe(drawn);
  });

  it('sits on the last position, turned along the last segment, in the line colour only when it is hex', () => {
    const arrow = arrowOf(drawingLayer(line([[10, 20], [11, 20]], { arrow: true, color: '#16a34a' })))!;
    expect(arrow.getLatLng()).toEqual(L.latLng(20, 11));
    const html = String((arrow.options.icon as L.DivIcon).options.html);
    expect(html).toContain('border-bottom:12px solid #16a34a');
    expect(html).toContain('rotate(90deg)');
    const hostile = arrowOf(drawingLayer(line([[0, 0], [1, 0]], { arrow: true, color: 'red;background:url(x)' })))!;
    expect(String((hostile.options.icon as L.DivIcon).options.html)).toContain('solid #2563eb;');
  });
});

describe('drawingLayer', () => {
  it('makes a circle of a point with a radius, in metres, at latitude = second coordinate', () => {
    const circle = drawingLayer(feature({ type: 'Point', coordinates: [13.4, 52.5] }, { radius: 120, color: '#ef4444' })) as L.Circle;
    expect(circle).toBeInstanceOf(L.Circle);
    expect([circle.getLatLng().lat, circle.getLatLng().lng, circle.getRadius()]).toEqual([52.5, 13.4, 120]);
    expect(circle.options).toMatchObject({ color: '#ef4444', weight: 2, fillOpacity: 0.15 });
  });

  it('refuses what the map cannot draw, so the caller skips it', () => {
    expect(() => drawingLayer(feature({ type: 'Point', coordinates: ['a', 1] }, { radius: 5 }))).toThrow();
    expect(() => drawingLayer(feature({ type: 'Nonsense', coordinates: [] }))).toThrow();
  });
});

describe('drawingPopup', () => {
  const record = (media?: Partial<DrawingRecord['media']>): DrawingRecord => ({
    drawing_id: 'd"1<',
    team_id: 't',
    encrypted_geojson: '',
    nonce: '',
    ...(media ? { media: { type: '', name: '', ciphertext: '', nonce: '', ...media } } : {}),
  });

  it('escapes every text and names the drawing in both buttons', () => {
    const html = drawingPopup(line([[0, 0], [0, 1]], { title: '<b>x</b>', note: '<img src=x onerror=1>' }), record());
    const box = document.createElement('div');
    box.innerHTML = html;
    expect(box.querySelector('b')!.textContent).toBe('<b>x</b>');
    expect(box.querySelector('img')).toBeNull();
    expect([...box.querySelectorAll('button')].map((b) => [b.className, b.dataset.did, b.textContent])).toEqual([
      ['edit-dwg-btn', 'd"1<', 'Edit'],
      ['delete-dwg-btn', 'd"1<', 'Delete'],
    ]);
    expect(box.querySelector('.metrics-box')?.textContent).toMatch(/^Length: /);
  });

  it.each([
    ['a named file', { name: 'plan.pdf', type: 'application/pdf' }, 'plan.pdf'],
    ['a file without a name', { name: '', type: 'text/plain' }, 'Attachment'],
  ])('links %s for download', (_name, media, text) => {
    const box = document.createElement('div');
    box.innerHTML = drawingPopup(line([[0, 0], [0, 1]], { title: 't' }), record(media));
    const link = box.querySelector<HTMLAnchorElement>('a.dwg-attachment')!;
    expect([link.textContent, link.dataset.did]).toEqual([text, 'd"1<']);
  });

  it('shows a previewable attachment as its preview, a place for it while it opens, and nothing when it did not open', () => {
    const box = document.createElement('div');
    const f = line([[0, 0], [0, 1]], { title: 't' });
    box.innerHTML = drawingPopup(f, record({ type: 'image/png', name: 'p.png' }), { kind: 'image', url: 'blob:x' });
    expect([box.querySelector('img')?.getAttribute('src'), box.querySelector('.dwg-attachment')]).toEqual(['blob:x', null]);
    box.innerHTML = drawingPopup(f, record({ type: 'image/png', name: 'p.png' }));
    expect([box.querySelector('img'), box.querySelector('.dwg-attachment')]).toEqual([null, null]);
    // While it opens, its place is kept without an address.
    box.innerHTML = drawingPopup(f, record({ type: 'video/mp4', name: 'v.mp4' }), { kind: 'video' });
    expect([box.querySelector('video.pin-preview')?.hasAttribute('src'), box.querySelector('.dwg-attachment')]).toEqual([false, null]);
  });

  it('defaults the title to "Drawing" and shows no box for what has nothing to measure', () => {
    const box = document.createElement('div');
    box.innerHTML = drawingPopup(feature({ type: 'Point', coordinates: [0, 0] }, {}), record());
    expect(box.querySelector('b')!.textContent).toBe('Drawing');
    expect(box.querySelector('.metrics-box')).toBeNull();
  });
});
