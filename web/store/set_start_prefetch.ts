// The active set's start, read while the page is still starting (the map, the set list and the key
// come first), so that opening the set finds it read. It is used once, by the first opening of that
// set and kind; a write to them in this page before then makes it stale, and it is dropped.
import { onStoreChange } from './changes';
import { readSetStart, type SetStart } from './database';
import type { RecordKind } from './revisions';

// Unused reads are let go of after this long: a copy can be several MiB.
const KEEP_MS = 30_000;

const early = new Map<RecordKind, { setId: string; start: Promise<SetStart>; timer: ReturnType<typeof setTimeout> }>();
let following = false;

function drop(kind: RecordKind): void {
  const held = early.get(kind);
  if (!held) return;
  clearTimeout(held.timer);
  early.delete(kind);
}

export function prefetchSetStart(kinds: readonly RecordKind[], setId: string): void {
  if (!following) {
    following = true;
    onStoreChange((change) => {
      if (early.get(change.kind)?.setId === change.setId) drop(change.kind);
    });
  }
  for (const kind of kinds) {
    drop(kind);
    const start = readSetStart(kind, setId, true);
    start.catch(() => undefined); // the opening that takes it reads again
    early.set(kind, { setId, start, timer: setTimeout(() => drop(kind), KEEP_MS) });
  }
}

// What opening starts from: the early read when it is of this set and still current, else a read now.
export async function takeSetStart(kind: RecordKind, setId: string, withCopy: boolean): Promise<SetStart> {
  const held = early.get(kind);
  drop(kind);
  if (held && held.setId === setId) {
    try {
      const start = await held.start;
      // A copy is no use to a layer that cannot draw from it; ids come with every other start.
      if (withCopy || start.pages === undefined) return start;
    } catch {
      // read again below
    }
  }
  return readSetStart(kind, setId, withCopy);
}
