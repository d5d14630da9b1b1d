// Changes from peers redraw the open set at most once per frame, however many arrive: a stream of
// cheap messages must not turn into a stream of full redraws.
import type { RecordKind } from '../../store/revisions';

const due = new Set<RecordKind>();
let scheduled = false;
let draws = 0;

const nextFrame = (run: () => void): void => {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(run);
  else setTimeout(run, 16);
};

function drawDue(): void {
  scheduled = false;
  const kinds = [...due];
  due.clear();
  for (const kind of kinds) {
    draws += 1;
    const load = kind === 'pins' ? window._loadPins : window._loadDrawings;
    void load?.().catch((error: unknown) => console.error('redraw failed:', error));
  }
}

export function redrawSoon(kind: RecordKind): void {
  due.add(kind);
  if (scheduled) return;
  scheduled = true;
  nextFrame(drawDue);
}

// For tests and benchmarks: how many redraws were started.
export const redrawCount = (): number => draws;
