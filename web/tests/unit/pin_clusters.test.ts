// Which pins a view shows: every pin in view while they are few, clusters where they crowd, the
// clusters coming apart as the zoom grows, and the index following edits.
import { describe, expect, it } from 'vitest';
import { clusterLabel, CROWD, firstViews, PinIndex, readSavedViews, SAVED_ITEMS, savedViewOf, saveViews, type Bounds, type ViewItem } from '../../workspace/pins/pin_clusters';
import { answerIndexRequest } from '../../workspace/pins/pin_index_requests';

const WORLD: Bounds = [-180, -85, 180, 85];

// `n` pins on a grid of `step` degrees from (lat0, lng0).
function grid(index: PinIndex, n: number, lat0: number, lng0: number, step: number, prefix = 'p'): void {
  const side = Math.ceil(Math.sqrt(n));
  for (let i = 0; i < n; i += 1) index.set(`${prefix}${i}`, lat0 + Math.floor(i / side) * step, lng0 + (i % side) * step);
}

const pins = (items: ViewItem[]): number => items.filter((i) => i.kind === 'pin').length;
const clusters = (items: ViewItem[]) => items.filter((i) => i.kind === 'cluster');
const total = (items: ViewItem[]): number => items.reduce((n, i) => n + (i.kind === 'cluster' ? i.count : 1), 0);

describe('pins in view', () => {
  it.each<[string, number, number, number]>([
    // case, pins, zoom, clusters expected at least
    ['a few pins close together show one by one', 5, 3, 0],
    ['as many as the crowd limit still show one by one', CROWD, 3, 0],
    ['one more than the limit gathers', CROWD + 1, 3, 1],
  ])('%s', (_, n, zoom, atLeast) => {
    const index = new PinIndex();
    grid(index, n, 50, 0, 0.01);
    const items = index.view(WORLD, zoom);
    expect(total(items)).toBe(n);
    if (atLeast === 0) expect(pins(items)).toBe(n);
    else expect(clusters(items).length).toBeGreaterThanOrEqual(atLeast);
  });

  it('clusters come apart as the zoom grows, counts always adding up, until each pin shows', () => {
    const index = new PinIndex();
    grid(index, 20_000, 40, -20, 0.3);
    let last = 0;
    for (const zoom of [2, 4, 6, 8]) {
      const items = index.view(WORLD, zoom);
      expect(total(items)).toBe(20_000);
      expect(items.length).toBeGreaterThan(last);
      last = items.length;
    }
    // A small view far in: only the pins in it, one by one.
    const items = index.view([-0.5, 49.5, 0.5, 50.5], 12);
    expect(clusters(items)).toEqual([]);
    expect(pins(items)).toBeGreaterThan(0);
    expect(pins(items)).toBeLessThan(20);
  });

  it('a cluster expands at a deeper zoom, and tells whether any of its pins passes a test', () => {
    const index = new PinIndex();
    grid(index, 1000, 50, 0, 0.001);
    const [cluster] = clusters(index.view(WORLD, 2));
    expect(cluster).toBeDefined();
    expect(index.expansionZoom(cluster!.clusterId)).toBeGreaterThan(2);
    expect(index.someInCluster(cluster!.clusterId, (id) => id === 'p999')).toBe(true);
    expect(index.someInCluster(cluster!.clusterId, () => false)).toBe(false);
  });

  it('moves and deletions change what shows; an unchanged position does not rebuild', () => {
    const index = new PinIndex();
    grid(index, 3, 10, 10, 1);
    expect(index.view(WORLD, 5).map((i) => (i.kind === 'pin' ? i.id : ''))).toEqual(expect.arrayContaining(['p0', 'p1', 'p2']));
    expect(index.set('p1', 10, 11)).toBe(false);
    expect(index.set('p1', -30, 100)).toBe(true);
    index.delete('p2');
    const items = index.view([0, 0, 20, 20], 5);
    expect(items.map((i) => (i.kind === 'pin' ? i.id : ''))).toEqual(['p0']);
  });

  it.each<[number, string]>([
    [2, '2'],
    [1204, '1,204'],
    [9999, '9,999'],
    [20_000, '20k'],
    [54_321, '54k'],
  ])('a cluster of %i reads %j', (count, label) => {
    expect(clusterLabel(count)).toBe(label);
  });
});

describe('views kept with the sealed copy', () => {
  const key = (i: ViewItem): string => (i.kind === 'pin' ? i.id : i.key);
  // Through JSON, as the copy keeps them.
  const kept = (index: PinIndex, bounds: Bounds, zoom: number) => readSavedViews(JSON.parse(JSON.stringify(saveViews(firstViews(index, bounds, zoom)))));

  it('show what the index shows for the view the map had, and for the whole world where that is small', () => {
    const index = new PinIndex();
    grid(index, 20_000, 40, -20, 0.3);
    grid(index, 50, 50.5, 0.5, 0.001, 'near');
    const here: Bounds = [-5, 45, 5, 55];
    const views = kept(index, here, 6.4)!;
    const total = views.reduce((n, v) => n + v.items.length, 0);
    expect(total).toBeLessThanOrEqual(SAVED_ITEMS);
    // The map where it was, and a smaller view inside it: the index's items, in it.
    for (const bounds of [here, [-2, 48, 2, 52] as Bounds]) {
      const inside = (i: ViewItem): boolean => i.lng >= bounds[0] && i.lng <= bounds[2] && i.lat >= bounds[1] && i.lat <= bounds[3];
      expect(savedViewOf(views, bounds, 6.9)!.map(key).sort()).toEqual(index.view(here, 6).filter(inside).map(key).sort());
    }
    // The world at zoom 2: every pin counted.
    expect(savedViewOf(views, [-100, -50, 100, 50], 2)!.length).toBeGreaterThan(0);
    expect(savedViewOf(views, WORLD, 2)!.reduce((n, i) => n + (i.kind === 'cluster' ? i.count : 1), 0)).toBe(20_050);
    // Another zoom, or a view reaching past what was kept: nothing to show from the copy.
    expect(savedViewOf(views, here, 9)).toBeUndefined();
    expect(savedViewOf(views, [-6, 45, 5, 55], 6)).toBeUndefined();
    // A cluster shown from the copy has no id in the index yet.
    expect(views.flatMap((v) => v.items).every((i) => i.kind === 'pin' || i.clusterId === -1)).toBe(true);
  });

  it.each<[string, unknown]>([
    ['not a list', { views: [] }],
    ['a view without items', [[3, [0, 0, 1, 1]]]],
    ['a zoom that is not whole', [[3.5, [0, 0, 1, 1], []]]],
    ['bounds off the globe', [[3, [0, 0, 200, 1], []]]],
    ['a cluster of no pins', [[3, [0, 0, 1, 1], [[0.5, 0.5, 0]]]]],
    ['a pin without a place', [[3, [0, 0, 1, 1], [['p1', 'north', 0.5]]]]],
  ])('refuses %s', (_, value) => {
    expect(readSavedViews(value)).toBeUndefined();
  });

  it('a cluster id from an earlier build of the index asks for a step in, instead of failing the index', () => {
    const index = new PinIndex();
    grid(index, 500, 50, 0, 0.001);
    expect(answerIndexRequest(index, {}, { type: 'expansion', seq: 1, clusterId: 123_456_789 })).toEqual({ type: 'expansion', seq: 1, zoom: -1 });
  });
});
