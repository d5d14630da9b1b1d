import { beforeEach, describe, expect, it } from 'vitest';
import {
  formatArea,
  formatLength,
  handleUnitLinkClick,
  haversineDistance,
  loadUnitPreference,
  measurementBox,
  sphericalRingArea,
  toggleUnits,
  usesMetric,
} from '../../workspace/drawings/measurements';

const R = 6371000;
const rad = (d: number): number => (d * Math.PI) / 180;

function useUnits(metric: boolean): void {
  localStorage.setItem('pins-metric', metric ? '1' : '0');
  loadUnitPreference();
}

beforeEach(() => {
  localStorage.clear();
  loadUnitPreference();
  document.body.innerHTML = '';
});

describe('unit preference', () => {
  it.each([
    [null, true],
    ['1', true],
    ['junk', true],
    ['0', false],
  ])('pins-metric %j loads as metric=%s', (stored, metric) => {
    if (stored !== null) localStorage.setItem('pins-metric', stored);
    loadUnitPreference();
    expect(usesMetric()).toBe(metric);
  });

  it('is read only when loaded, and each toggle is stored', () => {
    localStorage.setItem('pins-metric', '0');
    expect(usesMetric()).toBe(true);
    toggleUnits();
    expect([usesMetric(), localStorage.getItem('pins-metric')]).toEqual([false, '0']);
    toggleUnits();
    expect([usesMetric(), localStorage.getItem('pins-metric')]).toEqual([true, '1']);
  });
});

describe('formatLength', () => {
  it.each([
    [0, '0 m'],
    [999.4, '999 m'],
    [999.5, '1,000 m'],
    [999.6, '1,000 m'],
    [1000, '1 km'],
    [1049.9, '1 km'],
    [1050, '1.1 km'],
    [2450, '2.5 km'],
    [1234567, '1,234.6 km'],
  ])('metric %d m -> %s', (metres, text) => {
    expect(formatLength(metres)).toBe(text);
  });

  it.each([
    [0.4572, '1 yd'], // exactly half a yard
    [13.2588, '15 yd'], // 14.5 yd, which division gives as 14.500000000000002
    [1609, '1,760 yd'],
    [1609.3439, '1,760 yd'], // rounds to a mile's worth of yards, but is under a mile
    [1609.344, '1 mi'],
    [1874.88576, '1.17 mi'], // 1.165 mi, which division gives as 1.1649999999999998
    [16093.44, '10 mi'],
    [1609344000, '1,000,000 mi'],
  ])('imperial %d m -> %s', (metres, text) => {
    useUnits(false);
    expect(formatLength(metres)).toBe(text);
  });
});

describe('formatArea', () => {
  it.each([
    [0, '0 m²'],
    [999999.4, '999,999 m²'],
    [999999.6, '1,000,000 m²'],
    [1000000, '1 km²'],
    [1250000, '1.3 km²'],
    [123456789, '123.5 km²'],
  ])('metric %d m² -> %s', (squareMetres, text) => {
    expect(formatArea(squareMetres)).toBe(text);
  });

  it.each([
    [1, '1 yd²'],
    [50000, '59,800 yd²'], // 59,799.5 yd²
    [2589999, '3,097,613 yd²'],
    [2590000, '1 mi²'],
    [2602950, '1.01 mi²'], // 1.005 mi²
    [25900000000, '10,000 mi²'],
  ])('imperial %d m² -> %s', (squareMetres, text) => {
    useUnits(false);
    expect(formatArea(squareMetres)).toBe(text);
  });
});

describe('haversineDistance', () => {
  it.each([
    ['one degree of latitude', [0, 0, 1, 0], R * rad(1)],
    ['one degree of longitude on the equator', [0, 10, 0, 11], R * rad(1)],
    ['the same point', [48.2, 16.4, 48.2, 16.4], 0],
    ['antipodes', [0, 0, 0, 180], Math.PI * R],
    // Here the haversine term rounds to just above 1; the distance must not turn into NaN.
    ['antipodes off the equator', [2.5, 0, -2.5, -180], Math.PI * R],
  ] as const)('%s', (_, [lat1, lng1, lat2, lng2], metres) => {
    expect(haversineDistance(lat1, lng1, lat2, lng2)).toBeCloseTo(metres, 3);
  });

  it('gives 111,195 m for a degree of latitude', () => {
    expect(Math.round(haversineDistance(0, 0, 1, 0))).toBe(111195);
  });
});

describe('sphericalRingArea', () => {
  // A cell between two parallels covers R² · Δλ · (sin φ2 − sin φ1) on the sphere.
  const cell = (lat: number): number[][] => [
    [0, lat],
    [1, lat],
    [1, lat + 1],
    [0, lat + 1],
    [0, lat],
  ];
  const zone = (lat: number): number => R * R * rad(1) * (Math.sin(rad(lat + 1)) - Math.sin(rad(lat)));

  it.each([0, 60, -45])('a 1°×1° cell from latitude %d', (lat) => {
    expect(sphericalRingArea(cell(lat)) / zone(lat)).toBeCloseTo(1, 10);
  });

  it('is about 1.2364e10 m² for the cell at the equator, either way round, closed or not', () => {
    const ring = cell(0);
    for (const r of [ring, [...ring].reverse(), ring.slice(0, 4)]) {
      expect(sphericalRingArea(r) / 1.2364e10).toBeCloseTo(1, 3);
    }
  });
});

const feature = (geometry: unknown, properties: unknown = {}): unknown => ({
  type: 'Feature',
  geometry,
  properties,
  id: 'd1',
});
const circle = feature({ type: 'Point', coordinates: [16.4, 48.2] }, { radius: 50, title: 'Pond' });
// 0.01° sides on the equator, closed as the map library writes it.
const square = feature({
  type: 'Polygon',
  coordinates: [
    [
      [0, 0],
      [0.01, 0],
      [0.01, 0.01],
      [0, 0.01],
      [0, 0],
    ],
  ],
});

function render(html: string): HTMLElement {
  const holder = document.createElement('div');
  holder.innerHTML = html;
  document.body.append(holder);
  return holder;
}

// The box as the user reads it, one line per figure, link included.
function boxLines(html: string): string[] {
  const box = render(html).querySelector('span.metrics-box');
  if (!box) throw new Error('no box');
  return box.innerHTML.split('<br>').map((line) => render(line).textContent ?? '');
}

describe('measurementBox', () => {
  it.each([
    ['circle', circle, ['Circumference: 314 m', 'Diameter: 100 m', 'Area: 7,854 m²\u00a0 (show 🦶)']],
    [
      'line',
      feature({ type: 'LineString', coordinates: [[0, 0], [0, 0.5], [0, 1]] }),
      ['Length: 111.2 km\u00a0 (show 🦶)'],
    ],
    [
      'polygon, its closing side included (2.7 km without)',
      feature({ type: 'Polygon', coordinates: [[[0, 0], [0.01, 0], [0, 0.01], [0, 0]]] }),
      ['Perimeter: 3.8 km', expect.stringMatching(/^Area: [\d,]+ m²\u00a0 \(show 🦶\)$/)],
    ],
    ['rectangle', square, ['Perimeter: 4.4 km', 'Area: 1.2 km²\u00a0 (show 🦶)']],
    [
      'polygon, holes ignored',
      feature({
        type: 'Polygon',
        coordinates: [
          [[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]],
          [[0.2, 0.2], [0.8, 0.2], [0.8, 0.8], [0.2, 0.8], [0.2, 0.2]],
        ],
      }),
      ['Perimeter: 444.8 km', 'Area: 12,363.7 km²\u00a0 (show 🦶)'],
    ],
  ])('%s', (_, input, lines) => {
    expect(boxLines(measurementBox(input))).toEqual(lines);
  });

  it('shows imperial figures and the link back to metric', () => {
    useUnits(false);
    expect(boxLines(measurementBox(circle))).toEqual([
      'Circumference: 344 yd',
      'Diameter: 109 yd',
      'Area: 9,393 yd²\u00a0 (show m)',
    ]);
  });

  it('carries the feature, escaped, and lets no text become markup', () => {
    const hostile = feature(
      { type: 'LineString', coordinates: [[0, 0], [1, 1]] },
      { title: `"><img src=x onerror=alert(1)>'`, note: '</span><b>x' },
    );
    const holder = render(measurementBox(hostile));
    const boxes = holder.querySelectorAll('span.metrics-box');
    expect(boxes.length).toBe(1);
    expect(holder.querySelector('img')).toBeNull();
    expect(JSON.parse(decodeURIComponent(boxes[0]?.getAttribute('data-json') ?? ''))).toEqual(hostile);
    const link = holder.querySelector('a.metric-toggle');
    expect(link?.getAttribute('style')).toMatch(/font-size:\s*10px.*color:\s*#6b7280.*text-decoration:\s*none.*nowrap/);
  });

  const throwing = Object.defineProperty({}, 'geometry', {
    get() {
      throw new Error('boom');
    },
  });

  it.each([
    ['a Point without radius', feature({ type: 'Point', coordinates: [0, 0] })],
    ['a Point with radius 0', feature({ type: 'Point', coordinates: [0, 0] }, { radius: 0 })],
    ['a Point with a negative radius', feature({ type: 'Point', coordinates: [0, 0] }, { radius: -5 })],
    ['a Point with a text radius', feature({ type: 'Point', coordinates: [0, 0] }, { radius: '50' })],
    ['a circle without a centre', feature({ type: 'Point' }, { radius: 50 })],
    ['a line of one position', feature({ type: 'LineString', coordinates: [[0, 0]] })],
    ['a line with a text coordinate', feature({ type: 'LineString', coordinates: [[0, 0], ['1', 1]] })],
    ['a line with a short position', feature({ type: 'LineString', coordinates: [[0, 0], [1]] })],
    ['a line without coordinates', feature({ type: 'LineString' })],
    ['a ring of 2 positions', feature({ type: 'Polygon', coordinates: [[[0, 0], [1, 1]]] })],
    ['a polygon without rings', feature({ type: 'Polygon', coordinates: [] })],
    ['a polygon whose ring is not a list', feature({ type: 'Polygon', coordinates: [{ 0: [0, 0] }] })],
    ['another geometry', feature({ type: 'MultiLineString', coordinates: [[[0, 0], [1, 1]]] })],
    ['no geometry', feature(null)],
    ['properties that are not an object', feature({ type: 'Point', coordinates: [0, 0] }, 'radius')],
    ['a value JSON cannot hold', feature({ type: 'LineString', coordinates: [[0, 0], [1, 1]] }, { n: 1n })],
    ['a member that throws', throwing],
    ['null', null],
    ['a number', 42],
    ['a text', '{"geometry":{"type":"LineString","coordinates":[[0,0],[1,1]]}}'],
    ['a list', [[0, 0], [1, 1]]],
  ])('no box for %s', (_, input) => {
    expect(measurementBox(input)).toBe('');
  });
});

describe('handleUnitLinkClick', () => {
  function click(target: Element): { event: MouseEvent; handled: boolean; reachedWindow: boolean } {
    let handled = false;
    let reachedWindow = false;
    const onDocument = (e: Event): void => {
      handled = handleUnitLinkClick(e as MouseEvent);
    };
    const onWindow = (): void => {
      reachedWindow = true;
    };
    document.addEventListener('click', onDocument);
    window.addEventListener('click', onWindow);
    const event = new MouseEvent('click', { bubbles: true, cancelable: true });
    target.dispatchEvent(event);
    document.removeEventListener('click', onDocument);
    window.removeEventListener('click', onWindow);
    return { event, handled, reachedWindow };
  }

  it('flips the units, stores them and rebuilds only the clicked box', () => {
    const popup = render(`<b>Pond</b><div class="frame">${measurementBox(circle)}</div>`);
    const dialog = render(measurementBox(square));
    const untouched = dialog.innerHTML;

    const result = click(popup.querySelector('a.metric-toggle') as Element);

    expect(result.handled).toBe(true);
    expect(result.event.defaultPrevented).toBe(true);
    expect(result.reachedWindow).toBe(false);
    expect(usesMetric()).toBe(false);
    expect(localStorage.getItem('pins-metric')).toBe('0');
    expect(popup.querySelectorAll('.metrics-box').length).toBe(1);
    expect(popup.querySelector('.frame > .metrics-box')?.textContent).toContain('Circumference: 344 yd');
    expect(popup.querySelector('a.metric-toggle')?.textContent).toBe('(show m)');
    expect(popup.querySelector('b')?.textContent).toBe('Pond');
    expect(dialog.innerHTML).toBe(untouched);

    // The new link works in turn.
    click(popup.querySelector('a.metric-toggle') as Element);
    expect(localStorage.getItem('pins-metric')).toBe('1');
    expect(popup.querySelector('a.metric-toggle')?.textContent).toBe('(show 🦶)');
  });

  it('still flips the units for a link outside any box or in a box with damaged data', () => {
    const holder = render(
      '<a href="#" class="metric-toggle">loose</a>' +
        '<span class="metrics-box" data-json="%E0%A4%A">x <a href="#" class="metric-toggle">old</a></span>',
    );
    const links = holder.querySelectorAll('a.metric-toggle');
    expect(click(links[0] as Element).handled).toBe(true);
    expect(click(links[1] as Element).handled).toBe(true);
    expect(usesMetric()).toBe(true);
    expect(holder.querySelector('.metrics-box')?.textContent).toBe('x old');
  });

  it('leaves every other click alone', () => {
    const holder = render(`${measurementBox(circle)}<button>Edit</button>`);
    for (const target of [holder.querySelector('button'), holder.querySelector('.metrics-box b')]) {
      const result = click(target as Element);
      expect([result.handled, result.event.defaultPrevented, result.reachedWindow]).toEqual([false, false, true]);
    }
    expect(usesMetric()).toBe(true);
    expect(localStorage.getItem('pins-metric')).toBeNull();
  });
});
