// How the map follows the store: announcements gathered per frame, the pin search index by id, and
// the pages a big set is read in.
import { describe, expect, it, vi } from 'vitest';
import type { StoreChange } from '../../store/changes';
import { createChangeBatcher, nextFrameOrSoon } from '../../workspace/frame_batches';
import { applyPinFilter, onPinFilter, pinFaded, pinFilterMatches, pinSearchText, resetPinFade, setPinTexts } from '../../workspace/pins/pin_filter';
import { state } from '../../shared/state';

// A batcher whose frames the test runs by hand.
function batcher(open: { set?: string }) {
  const frames: (() => void)[] = [];
  const flushed: [string, string[]][] = [];
  const b = createChangeBatcher({
    kind: 'pins',
    openSet: () => open.set,
    flush: (setId, ids) => flushed.push([setId, ids]),
    nextFrame: (run) => frames.push(run),
  });
  const frame = (): void => frames.splice(0).forEach((run) => run());
  return { b, frames, flushed, frame };
}

const change = (setId: string, put: string[], removed: string[] = [], kind: 'pins' | 'drawings' = 'pins'): StoreChange => ({ setId, kind, put, removed });

describe('announcements per frame', () => {
  it('a burst becomes one batch: each id once, in the order first heard, puts and removals together', () => {
    const { b, frames, flushed, frame } = batcher({ set: 'A' });
    b.add(change('A', ['p2', 'p1']));
    b.add(change('A', ['p1', 'p3'], ['p4']));
    b.add(change('A', [], ['p2']));
    expect(frames).toHaveLength(1);
    expect(b.pending()).toBe(4);
    frame();
    expect(flushed).toEqual([['A', ['p2', 'p1', 'p3', 'p4']]]);
    expect(b.pending()).toBe(0);

    // The next burst asks for the next frame.
    b.add(change('A', ['p5']));
    expect(frames).toHaveLength(1);
    frame();
    expect(flushed.at(-1)).toEqual(['A', ['p5']]);
  });

  it.each([
    ['another set', change('B', ['x'])],
    ['the other kind', change('A', ['x'], [], 'drawings')],
  ])('ignores %s without asking for a frame', (_what, ignored) => {
    const { b, frames } = batcher({ set: 'A' });
    b.add(ignored);
    expect([frames.length, b.pending()]).toEqual([0, 0]);
  });

  it('drops what the set closed before the frame had; a set opened meanwhile starts its own batch', () => {
    const open: { set?: string } = { set: 'A' };
    const { b, flushed, frame } = batcher(open);
    b.add(change('A', ['a1']));
    open.set = 'B';
    frame();
    expect(flushed).toEqual([]);

    b.add(change('B', ['b1']));
    open.set = 'A';
    b.add(change('A', ['a2']));
    frame();
    expect(flushed).toEqual([['A', ['a2']]]);
  });
});

describe('the next frame, or soon without one', () => {
  it.each([
    ['a frame comes first (16 ms)', true, 17],
    ['no frame comes (a hidden page)', false, 250],
  ])('runs once when %s', async (_case, frames, at) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame'] });
    try {
      if (!frames) vi.stubGlobal('requestAnimationFrame', () => 0);
      const run = vi.fn();
      nextFrameOrSoon(run);
      await vi.advanceTimersByTimeAsync(at - 1);
      expect(run).toHaveBeenCalledTimes(frames ? 1 : 0);
      await vi.advanceTimersByTimeAsync(1000);
      expect(run).toHaveBeenCalledTimes(1);
    } finally {
      vi.unstubAllGlobals();
      vi.useRealTimers();
    }
  });
});

describe('pin search index by id', () => {
  const index: [string, string][] = [
    ['p1', pinSearchText('Coffee Shop', 'Best beans')],
    ['p2', pinSearchText('Museum', 'old ART')],
    ['p3', pinSearchText(undefined, undefined)],
  ];
  const fadedNow = (): string[] => index.map(([id]) => id).filter(pinFaded);

  it.each<[string, string[]]>([
    // query, faded ids
    ['  ART ', ['p1', 'p3']],
    ['shop best', ['p2', 'p3']],
    ['zzz', ['p1', 'p2', 'p3']],
    ['   ', []],
  ])('%j fades %j', (text, faded) => {
    state.pinSearchText.clear();
    for (const [id, t] of index) state.pinSearchText.set(id, t);
    applyPinFilter(text);
    expect(fadedNow()).toEqual(faded);
  });

  it('an edit replaces one entry and the same query matches by the new text; a redraw clears the query', () => {
    state.pinSearchText.clear();
    for (const [id, t] of index) state.pinSearchText.set(id, t);
    const heard = vi.fn();
    onPinFilter(heard);
    applyPinFilter('bread');
    expect(fadedNow()).toEqual(['p1', 'p2', 'p3']);
    state.pinSearchText.set('p2', pinSearchText('Bakery', 'Bread'));
    expect(fadedNow()).toEqual(['p1', 'p3']);
    resetPinFade();
    expect(fadedNow()).toEqual([]);
    resetPinFade(); // nothing in force: listeners are not called again
    expect(heard).toHaveBeenCalledTimes(2);
  });

  it("makes a pin's text from the pins on the map only once a query needs it, and keeps it until the pin changes", () => {
    const pins = new Map<string, [string, string]>([
      ['a', ['Harbour', 'boats']],
      ['b', ['Mill', 'old stones']],
    ]);
    const asked: string[] = [];
    setPinTexts({ ids: () => pins.keys(), text: (id) => (asked.push(id), pins.get(id)) });
    state.pinSearchText.clear();
    expect(pinFaded('a')).toBe(false); // no query: no text made
    applyPinFilter('OLD');
    expect([pinFilterMatches(), pinFaded('a'), asked]).toEqual([['b'], true, ['a', 'b']]);
    // The pin changes: its kept text goes, and the next look makes it again.
    pins.set('a', ['Old harbour', '']);
    state.pinSearchText.delete('a');
    expect([pinFilterMatches(), asked]).toEqual([['a', 'b'], ['a', 'b', 'a']]);
    resetPinFade();
  });
});
