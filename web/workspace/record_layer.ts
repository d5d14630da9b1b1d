// The map layer of one kind of record (pins or drawings) of the open set, kept equal to the store.
// Opening a set (or a new DEK) reads and draws the set in pages and slices; after that the layer
// follows the store's announcements and touches only the records they name. A record whose sealed
// form has not changed keeps what is drawn for it.
import { onStoreChange } from '../store/changes';
import { putSnapshot, type SetStart, type SnapshotPage } from '../store/database';
import { takeSetStart } from '../store/set_start_prefetch';
import type { RecordKind } from '../store/revisions';
import { state } from '../shared/state';
import { createChangeBatcher } from './frame_batches';
import { openingProgress, type OpeningProgress } from './opening_progress';
import { firstIdAfter, readSetFirst, readSetIds, readSetRange, readSetRecords } from './set_reader';
import { isItemPage, itemPage, openSnapshotPage, readItemPage, sealSnapshot, SNAPSHOT_PAGE_SIZE, type SnapshotItem, type SnapshotSlot } from './snapshot_pages';
import { Slicer } from './slices';

// Records per page at most, and at first (the first records show sooner); sealed text per page.
const PAGE_SIZE = 2000;
const FIRST_PAGE = 200;
const PAGE_CHARS = 8 * 1024 * 1024;
// Pages asked of the store before the one being opened is done: at most this many are held at once.
const READ_AHEAD = 3;
// From this many ids announced in one frame, reloading the set beats reading them one by one.
const RELOAD_FROM = 1000;
// Sets of at least this many records get a sealed copy for opening, made this long after the
// last change (a copy costs a pass over the whole set).
const SNAPSHOT_FROM = 1000;
const SNAPSHOT_AFTER_MS = 3000;
// How long after drawing from a copy its ids are checked against the store's.
const CHECK_AFTER_MS = 1000;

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
  // Told how many records the set being opened has, before any of them is drawn.
  sized?: (count: number) => void;
  // The sealed copy of the drawn set: an entry's saved form (JSON), and the entry drawn again from
  // it; undefined when the saved form is not one. A binding with `columns` writes those instead.
  snapshot?: {
    save?: (entry: E) => unknown;
    revive: (id: string, saved: unknown) => E | undefined;
    // Pages in a column form of the binding's own (see copy_columns), written instead of JSON
    // pages: a page's entries (undefined: a record that could not be drawn) and, on the first
    // page, the extra, to plain bytes; and back to ids and entries not on the map yet (undefined
    // when the bytes are not such a page). `place` puts the entries the layer keeps on the map,
    // a page at a time.
    columns?: {
      write: (items: readonly (readonly [string, E | undefined])[], extra: unknown) => Uint8Array;
      read: (page: Uint8Array) => { ids: readonly string[]; entries: readonly (E | undefined)[]; extra?: unknown } | undefined;
      place: (ids: readonly string[], entries: readonly E[]) => void;
    };
    // A value of the binding's own sealed with the copy (the map's first views), and given back
    // once the copy's items are revived, before the layer shows them.
    saveExtra?: () => Promise<unknown>;
    reviveExtra?: (extra: unknown) => void;
  };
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
  // Records of the set that could not be drawn: listed in the sealed copy, so it lists the set.
  private readonly undrawable = new Set<string>();
  // The store's write count for the drawn set: the last one heard of, and the one up to which
  // every write has been drawn. A write not heard of (another tab) stops copies until a reload.
  private heard = 0;
  private drawnTo = -1;
  private gap = true;
  private copiedAt = -1;
  private copyTimer?: ReturnType<typeof setTimeout>;
  private copyFailed = false;

  // Waits (ms) are shortened in tests.
  constructor(
    private readonly binding: LayerBinding<R, E>,
    private readonly waits = { copyAfterMs: SNAPSHOT_AFTER_MS, checkAfterMs: CHECK_AFTER_MS },
  ) {}

  get size(): number {
    return this.entries.size;
  }

  ids(): IterableIterator<string> {
    return this.entries.keys();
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
    this.undrawable.clear();
    this.touched = undefined;
    this.gap = true;
    this.drawnTo = -1;
    this.copiedAt = -1;
    clearTimeout(this.copyTimer);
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
      let start: SetStart;
      // A set drawn from nothing can come from its sealed copy.
      const fromCopy = this.entries.size === 0 && this.binding.snapshot !== undefined;
      try {
        start = await takeSetStart(kind, setId, fromCopy);
      } catch {
        return;
      }
      if (!live()) return;
      const { stamp } = start;
      this.binding.sized?.(start.pages ? start.count : start.ids.length);
      // Every write up to `stamp` is in what is read from here on; later ones are announced.
      this.heard = stamp;
      this.gap = false;
      let ids = start.ids;
      if (start.pages) {
        progress.total(start.count);
        const done = await this.revive(start.pages, start.count, { kind, setId, stamp }, dek, live, touched, progress);
        if (done === undefined) return;
        if (done) {
          this.drawnTo = Math.max(this.drawnTo, stamp);
          this.copiedAt = stamp;
          this.checkCopy(setId, dek);
          return;
        }
        // The copy does not serve: the records are read after all.
        try {
          ids = await readSetIds(kind, setId);
        } catch {
          return;
        }
        if (!live()) return;
      }
      if (ids === undefined) return;
      progress.total(ids.length);
      let firstPage: R[];
      try {
        firstPage = await readSetFirst<R>(kind, setId, FIRST_PAGE);
      } catch {
        return;
      }
      if (!live()) return;
      // The other pages: the ids past the first page's last. A record written between the two reads
      // is announced, and the announcement draws it. Pages hold about PAGE_CHARS of sealed text, so
      // a set with big attachments is never read whole at once.
      const last = firstPage.length > 0 ? idOf(firstPage[firstPage.length - 1]!) : undefined;
      const rest = last === undefined ? ids : ids.slice(firstIdAfter(ids, last));
      let perRecord = averageChars(firstPage);
      let at = 0;
      const read = (): Promise<R[]> => {
        const size = pageSize(perRecord);
        const range: [string, string] = [rest[at]!, rest[Math.min(at + size, rest.length) - 1]!];
        at += size;
        const page = readSetRange<R>(kind, setId, range);
        page.catch(() => undefined); // awaited below; an overtaken read's failure is nobody's
        return page;
      };
      // Pages are read a few ahead of the one being opened, so the store seldom waits for the page.
      const ahead: Promise<R[]>[] = [];
      const refill = (): void => {
        while (ahead.length < READ_AHEAD && at < rest.length) ahead.push(read());
      };
      refill();
      for (let records: R[] | undefined = firstPage; records !== undefined; ) {
        if (!live()) return;
        const fresh = records.filter((r) => !touched.has(idOf(r)));
        if (!(await this.apply(fresh, [], dek, live, progress))) return;
        progress.add(records.length - fresh.length);
        const next = ahead.shift();
        records = undefined;
        if (next === undefined) break;
        try {
          records = await next;
        } catch {
          return;
        }
        if (records.length > 0) perRecord = averageChars(records);
        refill();
      }
      const listed = new Set(ids);
      const gone = [...this.entries.keys()].filter((id) => !listed.has(id) && !touched.has(id));
      for (const id of this.undrawable) if (!listed.has(id) && !touched.has(id)) this.undrawable.delete(id);
      if (!(await this.apply([], gone, dek, live))) return;
      this.drawnTo = Math.max(this.drawnTo, stamp);
      this.copyLater();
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
        // Every write heard of so far is in this batch or an earlier one.
        const upTo = this.heard;
        this.queue = this.queue
          .then(async () => {
            if (await this.applyIds(setId, ids)) {
              this.drawnTo = Math.max(this.drawnTo, upTo);
              this.copyLater();
            }
          })
          .catch((error: unknown) => console.error('map update failed:', error));
      },
    });
    onStoreChange((change) => {
      if (change.kind !== this.binding.kind || change.setId !== state.currentSet) return;
      if (this.touched) for (const id of [...change.put, ...change.removed]) this.touched.add(id);
      if (change.stamp !== undefined && change.setId === this.setId && change.stamp > this.heard) {
        if (change.stamp !== this.heard + 1) this.gap = true;
        this.heard = change.stamp;
      }
      batcher.add(change);
    });
  }

  // Draws the set from its sealed copy. True when drawn; false when the copy does not serve (the
  // records are read instead, and what was drawn from the copy and is unchanged stays); undefined
  // when overtaken.
  private async revive(
    pages: readonly SnapshotPage[],
    count: number,
    slot: SnapshotSlot,
    dek: Uint8Array,
    live: () => boolean,
    touched: Set<string>,
    progress: OpeningProgress,
  ): Promise<boolean | undefined> {
    const { revive, reviveExtra, columns } = this.binding.snapshot!;
    const slicer = new Slicer();
    // Shown once at the end: drawing from the copy is quick, and a view of the first items would
    // only hold up the view of them all.
    let changed = false;
    let listed = 0;
    let extra: unknown;
    // The copy lists each record once; an id announced meanwhile is the announcement's to draw.
    // (The lookups are skipped where they cannot find anything: this runs for every record.)
    const take = (id: string, entry: E | undefined): boolean | undefined => {
      listed += 1;
      if (touched.size > 0 && touched.has(id)) return undefined;
      if (this.undrawable.size > 0 && this.undrawable.has(id)) return false;
      if (entry === undefined) {
        if (this.entries.has(id)) return false;
        this.undrawable.add(id);
      } else {
        const size = this.entries.size;
        // A second entry of an id replaces the first, and the copy is then not used.
        if (this.entries.set(id, entry).size === size) return false;
      }
      return true;
    };
    for (let index = 0; index < pages.length; index += 1) {
      if (slicer.due()) {
        await slicer.next();
        if (!live()) return undefined;
      }
      const bytes = await openSnapshotPage(pages[index]!, dek, slot, index);
      if (!live()) return undefined;
      if (!bytes) return false;
      if (isItemPage(bytes)) {
        const content = readItemPage(bytes, index === 0);
        if (!content) return false;
        if (index === 0) extra = content.extra;
        const { items } = content;
        let counted = 0;
        for (let i = 0; i < items.length; i += 1) {
          // The clock is read every few items: reviving one is quick, reading the clock is not free.
          if ((i & 31) === 0 && slicer.due()) {
            progress.add(i - counted);
            counted = i;
            await slicer.next();
            if (!live()) return undefined;
          }
          const [id, saved] = items[i]!;
          if (touched.has(id)) {
            listed += 1;
            continue;
          }
          const entry = saved === null ? undefined : revive(id, saved);
          if (take(id, entry) === false) return false;
          if (entry !== undefined) changed = true;
        }
        progress.add(items.length - counted);
        continue;
      }
      const page = columns?.read(bytes);
      if (!page || page.ids.length !== page.entries.length) return false;
      if (index === 0) extra = page.extra;
      const ids: string[] = [];
      const kept: E[] = [];
      for (let i = 0; i < page.ids.length; i += 1) {
        const id = page.ids[i]!;
        const entry = page.entries[i];
        const took = take(id, entry);
        if (took === false) {
          // What was taken is on the map, as the records read next expect.
          if (kept.length > 0) columns!.place(ids, kept);
          return false;
        }
        if (took && entry !== undefined) {
          ids.push(id);
          kept.push(entry);
        }
      }
      if (kept.length > 0) {
        columns!.place(ids, kept);
        changed = true;
      }
      progress.add(page.ids.length);
    }
    // A copy that lists fewer or more records than the store holds is not this set's.
    if (listed !== count) return false;
    if (extra !== undefined) reviveExtra?.(extra);
    if (changed) this.binding.afterChanges?.();
    return true;
  }

  // After drawing from the copy: its ids against the store's, away from the opening's path. A copy
  // that matched the store's counter but not its records (written past the store's functions) is
  // replaced: the set is read from its records, and what is drawn and unchanged stays.
  private checkCopy(setId: string, dek: Uint8Array): void {
    const same = (): boolean => this.setId === setId && this.dek === dek && state.currentSet === setId && state.dek === dek;
    // After the first paint: reading every id is slow and needs the page's thread at the end.
    setTimeout(() => this.enqueueCheck(setId, same), this.waits.checkAfterMs);
  }

  private enqueueCheck(setId: string, same: () => boolean): void {
    if (!same()) return;
    this.queue = this.queue
      .then(async () => {
        const ids = await readSetIds(this.binding.kind, setId);
        // Writes not drawn yet would differ for a moment; their own batches follow.
        if (!same() || this.gap || this.drawnTo !== this.heard) return;
        const drawn = this.entries.size + this.undrawable.size;
        if (ids.length === drawn && ids.every((id) => this.entries.has(id) || this.undrawable.has(id))) return;
        console.warn('map copy out of step with the store; reading the records');
        this.copiedAt = -1;
        await this.load();
      })
      .catch((error: unknown) => console.error('map copy check failed:', error));
  }

  // Makes a sealed copy of the drawn set once changes have been quiet for a while, if every write
  // to the set has been drawn and the set is big enough to need one.
  private copyLater(): void {
    clearTimeout(this.copyTimer);
    const { snapshot } = this.binding;
    if (!snapshot || (!snapshot.save && !snapshot.columns) || this.copyFailed || this.gap || this.drawnTo !== this.heard || this.copiedAt === this.drawnTo) return;
    if (this.entries.size + this.undrawable.size < SNAPSHOT_FROM) return;
    this.copyTimer = setTimeout(
      () =>
        void this.copy().catch((error: unknown) => {
          // A platform that cannot seal the copy (no Web Crypto) opens from the records.
          console.error('map copy failed:', error);
          this.copyFailed = true;
        }),
      this.waits.copyAfterMs,
    );
  }

  private async copy(): Promise<void> {
    const setId = this.setId;
    const dek = this.dek;
    const stamp = this.drawnTo;
    // Every write drawn, and none since: checked again after the binding's own wait.
    const current = (): boolean => this.setId === setId && this.dek === dek && !this.gap && this.drawnTo === stamp && stamp === this.heard && !this.touched;
    if (setId === undefined || !dek || !current()) return;
    const { save, saveExtra } = this.binding.snapshot!;
    const extra = await saveExtra?.().catch((error: unknown) => console.error('map copy: no extra:', error));
    // Written meanwhile: the next quiet moment tries again.
    if (!current()) return;
    // The entries as they are now: each is replaced, never changed, when its record changes.
    const items: [string, E | undefined][] = [...this.entries];
    for (const id of this.undrawable) items.push([id, undefined]);
    const live = (): boolean => this.setId === setId && this.dek === dek && state.dek === dek;
    const slicer = new Slicer();
    const plain: Uint8Array[] = [];
    const { columns } = this.binding.snapshot!;
    for (let i = 0; i < Math.max(extra === undefined ? 0 : 1, items.length); i += SNAPSHOT_PAGE_SIZE) {
      if (slicer.due()) {
        await slicer.next();
        if (!live()) return;
      }
      const part = items.slice(i, i + SNAPSHOT_PAGE_SIZE);
      const partExtra = i === 0 ? extra : undefined;
      plain.push(columns ? columns.write(part, partExtra) : itemPage(part.map(([id, entry]): SnapshotItem => [id, entry === undefined || !save ? null : save(entry)]), partExtra));
    }
    const pages = await sealSnapshot(plain, dek, { kind: this.binding.kind, setId, stamp }, slicer, live);
    if (!pages || !live()) return;
    // Not stored when the set was written meanwhile: the next quiet moment tries again.
    if (await putSnapshot(this.binding.kind, setId, stamp, pages, items.length)) this.copiedAt = stamp;
  }

  // One frame's announced ids: read just those and redraw just those. A frame that names many (a
  // peer's full push) is cheaper as one reconciling load, which reads by key range in pages and
  // adds markers in bulk; what is drawn and unchanged stays either way.
  // True when the ids are drawn as stored now (false when overtaken or left to a load).
  private async applyIds(setId: string, ids: string[]): Promise<boolean> {
    const dek = state.dek;
    // Not drawn under the current set and DEK yet: the load that follows reads them.
    if (!dek || state.currentSet !== setId || this.setId !== setId || this.dek !== dek) return false;
    if (ids.length >= RELOAD_FROM) {
      await this.load();
      return false;
    }
    const records = await readSetRecords<R>(this.binding.kind, setId, ids);
    const live = (): boolean => state.currentSet === setId && state.dek === dek && this.setId === setId && this.dek === dek;
    if (!live()) return false;
    const found = new Set(records.map(this.binding.idOf));
    return this.apply(records, ids.filter((id) => !found.has(id)), dek, live);
  }

  // Removes, then adds or replaces, in slices. False when overtaken (`live` turned false).
  private async apply(records: R[], removed: readonly string[], dek: Uint8Array, live: () => boolean, progress?: OpeningProgress): Promise<boolean> {
    const { idOf, unchanged, draw, erase, afterChanges } = this.binding;
    let changed = false;
    for (const id of removed) {
      this.undrawable.delete(id);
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
      if (entry === undefined) this.undrawable.add(id);
      else this.undrawable.delete(id);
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

// The text a record holds, roughly: its strings and those of the objects in it (an attachment).
function recordChars(record: object): number {
  let n = 0;
  for (const value of Object.values(record)) {
    if (typeof value === 'string') n += value.length;
    else if (typeof value === 'object' && value !== null) for (const inner of Object.values(value)) if (typeof inner === 'string') n += inner.length;
  }
  return n;
}

const averageChars = (records: readonly object[]): number =>
  records.length === 0 ? 0 : records.reduce((n, r) => n + recordChars(r), 0) / records.length;

// Records per page for records of about `chars` each: at least 1, at most PAGE_SIZE.
export const pageSize = (chars: number): number => Math.max(1, Math.min(PAGE_SIZE, Math.floor(PAGE_CHARS / Math.max(1, chars))));
