// The map layer of one kind of record (pins or drawings) of the open set, kept equal to the store.
// Opening a set (or a new DEK) reads and draws the set in pages and slices; after that the layer
// follows the store's announcements and touches only the records they name. A record whose sealed
// form has not changed keeps what is drawn for it.
import { onStoreChange } from '../store/changes';
import type { RecordKind } from '../store/revisions';
import { state } from '../shared/state';
import { createChangeBatcher } from './frame_batches';
import { openingProgress, type OpeningProgress } from './opening_progress';
import { firstIdAfter, pageRanges, readSetFirst, readSetIds, readSetRange, readSetRecords } from './set_reader';
import { Slicer } from './slices';

const PAGE_SIZE = 2000;
// Pages asked of the store before the one being opened is done: at most this many are held at once.
const READ_AHEAD = 3;
// From this many ids announced in one frame, reloading the set beats reading them one by one.
const RELOAD_FROM = 1000;

export interface LayerBinding<R extends { team_id: string }, E> {
  kind: RecordKind;
  idOf: (record: R) => string;
  // The record is sealed exactly as when `entry` was drawn from it.
  unchanged: (record: R, entry: E) => boolean;
  // Opens the record and puts it on the map; undefined when it cannot be drawn (another key, damage).
  // A record that replaces a drawn one takes its place among its neighbours (`replacing` is erased
  // right after).
  draw: (id: string, record: R, dek: Uint8Array, replacing?: E) => E | undefined;
  // Takes it off the map and lets go of what it holds; `replaced` when a newly drawn entry of the
  // same id takes its place.
  erase: (id: string, entry: E, replaced?: boolean) => void;
  // After each slice that changed something.
  afterChanges?: () => void;
  // Around opening a whole set (the binding may add to the page in its own steps meanwhile).
  bulk?: { begin: () => void; end: () => void };
}

export class RecordLayer<R extends { team_id: string }, E> {
  private readonly entries = new Map<string, E>();
  // The set and DEK the entries were drawn under.
  private setId?: string;
  private dek?: Uint8Array;
  private loads = 0;
  // Ids announced while a full read runs: those are the announcements' to draw, not the read's.
  private touched?: Set<string>;
  private following = false;
  private queue: Promise<void> = Promise.resolve();

  constructor(private readonly binding: LayerBinding<R, E>) {}

  get size(): number {
    return this.entries.size;
  }

  entry(id: string): E | undefined {
    return this.entries.get(id);
  }

  // Everything off the map; a read or batch in progress stops at its next step.
  clear(): void {
    this.loads += 1;
    this.eraseAll();
    this.setId = undefined;
    this.dek = undefined;
  }

  private eraseAll(): void {
    for (const [id, entry] of this.entries) this.binding.erase(id, entry);
    this.entries.clear();
    this.touched = undefined;
    this.binding.afterChanges?.();
  }

  // Reads the open set whole and makes the layer equal to it. Only a new set or a new DEK clears
  // first; otherwise what is drawn and unchanged stays. A later load overtakes this one.
  async load(): Promise<void> {
    this.follow();
    const setId = state.currentSet;
    const dek = state.dek;
    if (setId === undefined || !dek) return;
    const load = ++this.loads;
    if (this.setId !== setId || this.dek !== dek) {
      this.eraseAll();
      this.setId = setId;
      this.dek = dek;
    }
    const touched = new Set<string>();
    this.touched = touched;
    const live = (): boolean => load === this.loads && state.currentSet === setId && state.dek === dek;
    const progress = openingProgress();
    const { bulk } = this.binding;
    bulk?.begin();
    try {
      const { kind, idOf } = this.binding;
      // The first page comes from the set's index while its ids are read: records show sooner.
      const first = readSetFirst<R>(kind, setId, PAGE_SIZE);
      first.catch(() => undefined); // awaited below
      let ids: string[];
      let firstPage: R[];
      try {
        ids = await readSetIds(kind, setId);
        firstPage = await first;
      } catch {
        return;
      }
      if (!live()) return;
      progress.total(ids.length);
      // The other pages: the ids past the first page's last. A record written between the two reads
      // is announced, and the announcement draws it.
      const last = firstPage.length > 0 ? idOf(firstPage[firstPage.length - 1]!) : undefined;
      const ranges = pageRanges(last === undefined ? ids : ids.slice(firstIdAfter(ids, last)), PAGE_SIZE);
      const read = (i: number): Promise<R[]> => {
        const page = readSetRange<R>(kind, setId, ranges[i]!);
        page.catch(() => undefined); // awaited below; an overtaken read's failure is nobody's
        return page;
      };
      // Pages are read a few ahead of the one being opened, so the store seldom waits for the page.
      const ahead: Promise<R[]>[] = [];
      for (let i = 0; i < Math.min(READ_AHEAD, ranges.length); i += 1) ahead.push(read(i));
      for (let i = -1; i < ranges.length; i += 1) {
        let records: R[];
        if (i < 0) records = firstPage;
        else {
          try {
            records = await ahead.shift()!;
          } catch {
            return;
          }
          if (i + READ_AHEAD < ranges.length) ahead.push(read(i + READ_AHEAD));
        }
        if (!live()) return;
        const fresh = records.filter((r) => !touched.has(idOf(r)));
        if (!(await this.apply(fresh, [], dek, live, progress))) return;
        progress.add(records.length - fresh.length);
      }
      const listed = new Set(ids);
      const gone = [...this.entries.keys()].filter((id) => !listed.has(id) && !touched.has(id));
      await this.apply([], gone, dek, live);
    } finally {
      if (this.touched === touched) this.touched = undefined;
      bulk?.end();
      progress.end();
    }
  }

  // Starts following the store's announcements (once).
  private follow(): void {
    if (this.following) return;
    this.following = true;
    const batcher = createChangeBatcher({
      kind: this.binding.kind,
      openSet: () => state.currentSet,
      flush: (setId, ids) => {
        this.queue = this.queue.then(() => this.applyIds(setId, ids)).catch((error: unknown) => console.error('map update failed:', error));
      },
    });
    onStoreChange((change) => {
      if (change.kind !== this.binding.kind || change.setId !== state.currentSet) return;
      if (this.touched) for (const id of [...change.put, ...change.removed]) this.touched.add(id);
      batcher.add(change);
    });
  }

  // One frame's announced ids: read just those and redraw just those. A frame that names many (a
  // peer's full push) is cheaper as one reconciling load, which reads by key range in pages and
  // adds markers in bulk; what is drawn and unchanged stays either way.
  private async applyIds(setId: string, ids: string[]): Promise<void> {
    const dek = state.dek;
    // Not drawn under the current set and DEK yet: the load that follows reads them.
    if (!dek || state.currentSet !== setId || this.setId !== setId || this.dek !== dek) return;
    if (ids.length >= RELOAD_FROM) return this.load();
    const records = await readSetRecords<R>(this.binding.kind, setId, ids);
    const live = (): boolean => state.currentSet === setId && state.dek === dek && this.setId === setId && this.dek === dek;
    if (!live()) return;
    const found = new Set(records.map(this.binding.idOf));
    await this.apply(records, ids.filter((id) => !found.has(id)), dek, live);
  }

  // Removes, then adds or replaces, in slices. False when overtaken (`live` turned false).
  private async apply(records: R[], removed: readonly string[], dek: Uint8Array, live: () => boolean, progress?: OpeningProgress): Promise<boolean> {
    const { idOf, unchanged, draw, erase, afterChanges } = this.binding;
    let changed = false;
    for (const id of removed) {
      const entry = this.entries.get(id);
      if (entry === undefined) continue;
      this.entries.delete(id);
      erase(id, entry);
      changed = true;
    }
    const slicer = new Slicer();
    let counted = 0;
    for (let i = 0; i < records.length; i += 1) {
      if (slicer.due()) {
        if (changed) afterChanges?.();
        changed = false;
        progress?.add(i - counted);
        counted = i;
        await slicer.next();
        if (!live()) return false;
      }
      const record = records[i]!;
      const id = idOf(record);
      const before = this.entries.get(id);
      if (before !== undefined && unchanged(record, before)) continue;
      const entry = draw(id, record, dek, before);
      if (before !== undefined) {
        this.entries.delete(id);
        erase(id, before, entry !== undefined);
        changed = true;
      }
      if (entry !== undefined) {
        this.entries.set(id, entry);
        changed = true;
      }
    }
    progress?.add(records.length - counted);
    if (changed) afterChanges?.();
    return true;
  }
}

// Moves the elements of a redrawn item to where the item's old elements are, so an edit neither
// lifts it above its neighbours nor changes the order in which the map lists them.
export function placeBefore(moved: readonly (Element | undefined)[], old: readonly (Element | undefined)[]): void {
  const anchor = old.find((el) => el?.parentNode);
  if (!anchor?.parentNode) return;
  for (const el of moved) if (el && el.parentNode === anchor.parentNode) anchor.parentNode.insertBefore(el, anchor);
}
