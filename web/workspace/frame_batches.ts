// Store announcements for the open set, gathered per frame: a burst of writes (a peer's push, an
// import, a flood of live edits) becomes one batch of ids, applied once before the next paint.
import type { StoreChange } from '../store/changes';
import type { RecordKind } from '../store/revisions';

export interface ChangeBatcherOptions {
  kind: RecordKind;
  // The set whose changes matter; others are ignored as they arrive.
  openSet: () => string | undefined;
  // One batch: the ids put or removed since the last one, each once, in the order first heard.
  flush: (setId: string, ids: string[]) => void;
  nextFrame?: (run: () => void) => void;
}

export interface ChangeBatcher {
  add: (change: StoreChange) => void;
  // Ids waiting for the next frame.
  pending: () => number;
}

// Before the next paint, or after `fallbackMs` when no frame comes (a hidden page or a web view
// that is not drawing produces none): what is stored must reach the map either way.
export function nextFrameOrSoon(run: () => void, fallbackMs = 250): void {
  let done = false;
  const once = (): void => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    run();
  };
  const timer = setTimeout(once, typeof requestAnimationFrame === 'function' ? fallbackMs : 16);
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(once);
}

const animationFrame = (run: () => void): void => nextFrameOrSoon(run);

export function createChangeBatcher({ kind, openSet, flush, nextFrame = animationFrame }: ChangeBatcherOptions): ChangeBatcher {
  let ids = new Set<string>();
  let batchSet: string | undefined;
  let scheduled = false;

  const run = (): void => {
    scheduled = false;
    const setId = batchSet;
    const batch = [...ids];
    ids = new Set();
    batchSet = undefined;
    // A switch since these were heard: the newly opened set is read whole anyway.
    if (setId === undefined || setId !== openSet() || batch.length === 0) return;
    flush(setId, batch);
  };

  return {
    add(change) {
      if (change.kind !== kind || change.setId !== openSet()) return;
      if (batchSet !== change.setId) {
        ids = new Set();
        batchSet = change.setId;
      }
      for (const id of change.put) ids.add(id);
      for (const id of change.removed) ids.add(id);
      if (scheduled || ids.size === 0) return;
      scheduled = true;
      nextFrame(run);
    },
    pending: () => ids.size,
  };
}
