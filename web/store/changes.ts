// What the store announces after a write has committed: which records of which set changed. The
// map's layers follow these announcements, so that whoever wrote (an edit here, a peer's change, an
// import) never has to know how the map draws.
import type { RecordKind } from './revisions';

export interface StoreChange {
  setId: string;
  kind: RecordKind;
  put: readonly string[]; // ids stored (new or replaced)
  removed: readonly string[]; // ids deleted
  // The set's write count for this kind after the write: consecutive for consecutive writes.
  stamp?: number;
}

type Listener = (change: StoreChange) => void;

const listeners = new Set<Listener>();

// Returns the way to stop listening.
export function onStoreChange(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// A listener that throws is logged; the others still hear of the change.
export function announce(change: StoreChange): void {
  if (change.put.length === 0 && change.removed.length === 0) return;
  for (const listener of [...listeners]) {
    try {
      listener(change);
    } catch (error) {
      console.error('store change listener failed:', error);
    }
  }
}
