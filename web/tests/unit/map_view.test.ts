import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Map as LeafletMap } from 'leaflet';

const putSetSettings = vi.fn<(setId: string, view: unknown) => Promise<IDBValidKey>>();
vi.mock('../../store/database', () => ({ putSetSettings: (...args: [string, unknown]) => putSetSettings(...args) }));

import { applyMapView, installMoveHandler } from '../../workspace/map_view';
import { state } from '../../shared/state';

// Just enough of a map: moves are made by the test, and setView fires moveend as Leaflet does.
function fakeMap() {
  const handlers: Array<() => void> = [];
  let center = { lat: 0, lng: 0 };
  let zoom = 3;
  const map = {
    on: (_type: 'moveend', handler: () => void) => handlers.push(handler),
    getCenter: () => center,
    getZoom: () => zoom,
    setView: (c: [number, number], z: number) => {
      center = { lat: c[0], lng: c[1] };
      zoom = z;
      map.moveend();
    },
    // A user's pan or zoom.
    move(lat: number, lng: number, z = zoom) {
      center = { lat, lng };
      zoom = z;
      map.moveend();
    },
    moveend: () => handlers.forEach((h) => h()),
  };
  return map;
}

let map: ReturnType<typeof fakeMap>;
const broadcast = vi.fn();

beforeEach(() => {
  vi.useFakeTimers();
  putSetSettings.mockReset().mockResolvedValue('set-a');
  broadcast.mockReset();
  window._broadcast = broadcast;
  map = fakeMap();
  state.map = map as unknown as LeafletMap;
  state.currentSet = 'set-a';
  state.followMap = true;
  state.suppressMapSync = false;
  installMoveHandler(map);
});

afterEach(() => {
  // Let any timer of the case run out so the next case starts with no window open.
  vi.runAllTimers();
  vi.useRealTimers();
  delete window._broadcast;
});

describe('after a move', () => {
  it('stores and sends one view, 500 ms after the last of a series of moves', async () => {
    for (let i = 1; i <= 20; i++) {
      map.move(i, -i, 7);
      await vi.advanceTimersByTimeAsync(300);
    }
    expect(putSetSettings).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(199);
    expect(putSetSettings).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(putSetSettings).toHaveBeenCalledTimes(1);
    expect(putSetSettings).toHaveBeenCalledWith('set-a', { map_center: [20, -20], map_zoom: 7 });
    expect(broadcast).toHaveBeenCalledTimes(1);
    expect(broadcast).toHaveBeenCalledWith('map_view', { center: [20, -20], zoom: 7 });
  });

  it('reads the view when the timer fires, not when the move ended', async () => {
    map.move(1, 1, 4);
    await vi.advanceTimersByTimeAsync(100);
    // The map has moved on (an animation still running) without a new moveend yet.
    Object.assign(map, { getCenter: () => ({ lat: 9, lng: 8 }), getZoom: () => 11 });
    await vi.advanceTimersByTimeAsync(400);
    expect(putSetSettings).toHaveBeenCalledWith('set-a', { map_center: [9, 8], map_zoom: 11 });
  });

  it.each([
    { name: 'following off: stored, not sent', followMap: false, openSet: 'set-a', stored: true, sent: false },
    { name: 'no set open: sent, not stored', followMap: true, openSet: undefined, stored: false, sent: true },
  ])('$name', async ({ followMap, openSet, stored, sent }) => {
    state.followMap = followMap;
    state.currentSet = openSet;
    map.move(5, 6);
    await vi.advanceTimersByTimeAsync(500);
    expect(putSetSettings).toHaveBeenCalledTimes(stored ? 1 : 0);
    expect(broadcast).toHaveBeenCalledTimes(sent ? 1 : 0);
  });

  it('sends nothing when the view could not be stored', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    putSetSettings.mockRejectedValue(new Error('QuotaExceededError'));
    map.move(5, 6);
    await vi.advanceTimersByTimeAsync(500);
    expect(putSetSettings).toHaveBeenCalledTimes(1);
    expect(broadcast).not.toHaveBeenCalled();
    log.mockRestore();
  });
});

describe('applyMapView', () => {
  it('moves the map without storing or sending, then lets moves through again after 600 ms', async () => {
    applyMapView([48.85, 2.35], 12);
    expect(map.getCenter()).toEqual({ lat: 48.85, lng: 2.35 });
    expect(map.getZoom()).toBe(12);
    // A user's move inside the window is swallowed too.
    await vi.advanceTimersByTimeAsync(599);
    map.move(1, 2);
    await vi.advanceTimersByTimeAsync(2000);
    expect(putSetSettings).not.toHaveBeenCalled();
    expect(broadcast).not.toHaveBeenCalled();

    map.move(3, 4);
    await vi.advanceTimersByTimeAsync(500);
    expect(putSetSettings).toHaveBeenCalledWith('set-a', { map_center: [3, 4], map_zoom: 12 });
    expect(broadcast).toHaveBeenCalledWith('map_view', { center: [3, 4], zoom: 12 });
  });

  it('overlapping windows end with the first timer that runs out', async () => {
    applyMapView([1, 1], 5);
    await vi.advanceTimersByTimeAsync(400);
    applyMapView([2, 2], 6);
    await vi.advanceTimersByTimeAsync(200);
    expect(state.suppressMapSync).toBe(false);
    map.move(3, 3);
    await vi.advanceTimersByTimeAsync(500);
    expect(putSetSettings).toHaveBeenCalledTimes(1);
  });

  it('a move inside the window neither cancels nor restarts a timer already waiting', async () => {
    map.move(1, 1, 4);
    await vi.advanceTimersByTimeAsync(200);
    applyMapView([2, 2], 6);
    await vi.advanceTimersByTimeAsync(299);
    expect(putSetSettings).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    // The earlier move's timer fires on schedule and reads the map as it is then.
    expect(putSetSettings).toHaveBeenCalledTimes(1);
    expect(putSetSettings).toHaveBeenCalledWith('set-a', { map_center: [2, 2], map_zoom: 6 });
  });
});
