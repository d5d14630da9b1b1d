// Opening a set in pages: every record of the open set drawn once, none of another set's, and a
// record removed between the ids' read and the first page's read leaves no later record out.
// Opening from the set's sealed copy: used only while it matches the store exactly.
import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { announce } from '../../store/changes';
import * as database from '../../store/database';
import { closeDatabaseForTests, openDatabase, putPin } from '../../store/database';
import { prefetchSetStart } from '../../store/set_start_prefetch';
import type { PinRecord } from '../../store/records';
import { state } from '../../shared/state';
import { pageSize, RecordLayer, type LayerBinding } from '../../workspace/record_layer';
import * as reader from '../../workspace/set_reader';

vi.mock('../../shared/core', () => import('./real_core'));
import { firstIdAfter } from '../../workspace/set_reader';

const id = (i: number): string => `p${String(i).padStart(5, '0')}`;

async function seed(records: PinRecord[]): Promise<void> {
  const db = await openDatabase();
  const tx = db.transaction('pins', 'readwrite');
  for (const r of records) tx.objectStore('pins').put(r);
  await new Promise((done) => (tx.oncomplete = done));
}

function layer(): { layer: RecordLayer<PinRecord, string>; drawn: string[] } {
  const drawn: string[] = [];
  const l = new RecordLayer<PinRecord, string>({
    kind: 'pins',
    idOf: (r) => r.pin_id,
    unchanged: (r, entry) => r.ciphertext === entry,
    draw: (pinId, r) => (drawn.push(pinId), r.ciphertext),
    erase: () => undefined,
  });
  return { layer: l, drawn };
}

beforeEach(async () => {
  await closeDatabaseForTests();
  globalThis.indexedDB = new IDBFactory();
  state.currentSet = 's1';
  state.dek = new Uint8Array(32);
});
afterEach(() => {
  vi.restoreAllMocks();
  state.currentSet = undefined;
  state.dek = undefined;
});

describe('opening a set in pages', () => {
  // Three pages and a bit of the open set, with another set's records between its ids.
  const COUNT = 6500;
  const records = (): PinRecord[] =>
    Array.from({ length: COUNT }, (_, i) => ({ pin_id: id(i), team_id: i % 3 === 2 ? 's2' : 's1', ciphertext: `c${i}`, nonce: 'n' }));
  const ofSet = (setId: string): string[] => records().filter((r) => r.team_id === setId).map((r) => r.pin_id);

  it("draws each of the set's records once and none of another set's", async () => {
    await seed(records());
    const { layer: l, drawn } = layer();
    await l.load();
    expect(drawn).toEqual(ofSet('s1'));
    expect(l.size).toBe(ofSet('s1').length);
  });

  it('leaves nothing out when a record of the first page goes before the ids are read', async () => {
    await seed(records());
    const gone = id(3);
    const readFirst = reader.readSetFirst;
    vi.spyOn(reader, 'readSetFirst').mockImplementation(async (kind, setId, count) => {
      const db = await openDatabase();
      const tx = db.transaction('pins', 'readwrite');
      tx.objectStore('pins').delete(gone);
      await new Promise((done) => (tx.oncomplete = done));
      announce({ setId: 's1', kind: 'pins', put: [], removed: [gone] });
      return readFirst(kind, setId, count);
    });
    const { layer: l, drawn } = layer();
    await l.load();
    // The ids were read with it, and its removal announced; every record after the first page is
    // drawn all the same.
    expect(drawn).toEqual(ofSet('s1').filter((pinId) => pinId !== gone));
  });
});

describe('opening from the sealed copy', () => {
  const COUNT = 1200;
  const records = (): PinRecord[] =>
    Array.from({ length: COUNT }, (_, i) => ({ pin_id: id(i), team_id: 's1', ciphertext: i === 7 ? 'bad' : `c${i}`, nonce: 'n' }));

  // Entries are the records' texts; 'bad' cannot be drawn. The copy is made as soon as all is quiet.
  function copyLayer(snapshot: LayerBinding<PinRecord, string>['snapshot']): { layer: RecordLayer<PinRecord, string>; drawn: string[] } {
    const drawn: string[] = [];
    const l = new RecordLayer<PinRecord, string>(
      {
        kind: 'pins',
        idOf: (r) => r.pin_id,
        unchanged: (r, entry) => r.ciphertext === entry,
        draw: (pinId, r) => (r.ciphertext === 'bad' ? undefined : (drawn.push(pinId), r.ciphertext)),
        erase: () => undefined,
        snapshot,
      },
      { copyAfterMs: 0, checkAfterMs: 0 },
    );
    return { layer: l, drawn };
  }
  function copyingLayer(extra?: { save: () => Promise<unknown>; revive: (extra: unknown) => void }): { layer: RecordLayer<PinRecord, string>; drawn: string[]; revived: string[] } {
    const revived: string[] = [];
    const made = copyLayer({
      save: (entry) => entry,
      revive: (pinId, saved) => (typeof saved === 'string' ? (revived.push(pinId), saved) : undefined),
      saveExtra: extra?.save,
      reviveExtra: extra?.revive,
    });
    return { ...made, revived };
  }
  const copied = async (): Promise<number> => {
    const db = await openDatabase();
    const tx = db.transaction('open_snapshots', 'readonly');
    const keys = tx.objectStore('open_snapshots').getAllKeys();
    await new Promise((done) => (tx.oncomplete = done));
    return (keys.result as unknown[][]).filter((k) => k[0] === 'page').length;
  };
  const quiet = (): Promise<void> => new Promise((done) => setTimeout(done, 200));

  it('draws the next opening from the copy, and from the records once the set was written', async () => {
    await seed(records());
    const first = copyingLayer();
    await first.layer.load();
    expect(first.drawn).toHaveLength(COUNT - 1);
    await vi.waitFor(async () => expect(await copied()).toBe(1));

    const second = copyingLayer();
    await second.layer.load();
    expect([second.drawn.length, second.revived.length, second.layer.size]).toEqual([0, COUNT - 1, COUNT - 1]);
    second.layer.clear();

    // A write through the store moves its counter: the copy no longer serves.
    await putPin({ pin_id: id(1), team_id: 's1', ciphertext: 'changed', nonce: 'n' });
    const third = copyingLayer();
    await third.layer.load();
    expect([third.drawn.length, third.revived.length, third.layer.entry(id(1))]).toEqual([COUNT - 1, 0, 'changed']);
  });

  it('reads the records when a record came in without a write count, and copies again after a write it followed', async () => {
    await seed(records());
    const first = copyingLayer();
    await first.layer.load();
    await vi.waitFor(async () => expect(await copied()).toBe(1));
    // Written past the store's functions: the copy's ids no longer match.
    await seed([{ pin_id: id(COUNT), team_id: 's1', ciphertext: 'late', nonce: 'n' }]);
    first.layer.clear();
    const second = copyingLayer();
    await second.layer.load();
    expect([second.drawn.length, second.revived.length]).toEqual([COUNT, 0]);

    // An edit the layer hears of is drawn, and the next copy includes it.
    await putPin({ pin_id: id(2), team_id: 's1', ciphertext: 'edited', nonce: 'n' });
    await vi.waitFor(() => expect(second.layer.entry(id(2))).toBe('edited'));
    await quiet();
    second.layer.clear();
    const third = copyingLayer();
    await third.layer.load();
    expect([third.drawn.length, third.revived.length, third.layer.entry(id(2))]).toEqual([0, COUNT, 'edited']);
  });

  it('draws from a copy whose count matches but whose ids do not, then reads the records and mends it', async () => {
    await seed(records());
    const first = copyingLayer();
    await first.layer.load();
    await vi.waitFor(async () => expect(await copied()).toBe(1));
    first.layer.clear();
    // One record swapped for another past the store's functions: same count, same write count.
    const db = await openDatabase();
    const tx = db.transaction('pins', 'readwrite');
    tx.objectStore('pins').delete(id(3));
    tx.objectStore('pins').put({ pin_id: id(COUNT), team_id: 's1', ciphertext: 'swapped', nonce: 'n' });
    await new Promise((done) => (tx.oncomplete = done));

    const second = copyingLayer();
    await second.layer.load();
    expect(second.revived).toHaveLength(COUNT - 1);
    await vi.waitFor(() => expect([second.layer.entry(id(3)), second.layer.entry(id(COUNT))]).toEqual([undefined, 'swapped']));
    // Only the new record was drawn from its record; the others stayed as they were.
    expect(second.drawn).toEqual([id(COUNT)]);
  });

  it("keeps the binding's own value with the copy and gives it back once the items are revived", async () => {
    await seed(records());
    const first = copyingLayer({ save: async () => ({ views: ['first view'] }), revive: () => undefined });
    await first.layer.load();
    await vi.waitFor(async () => expect(await copied()).toBe(1));
    first.layer.clear();
    const given: [unknown, number][] = [];
    const second = copyingLayer({ save: async () => undefined, revive: (extra) => given.push([extra, second.layer.size]) });
    await second.layer.load();
    expect(given).toEqual([[{ views: ['first view'] }, COUNT - 1]]);
    // A copy without one (as copies were made before) opens as well, and gives nothing.
    second.layer.clear();
    await putPin({ pin_id: id(2), team_id: 's1', ciphertext: 'edited', nonce: 'n' });
    const plain = copyingLayer();
    await plain.layer.load();
    await vi.waitFor(async () => expect(await copied()).toBe(1));
    await quiet();
    plain.layer.clear();
    const third = copyingLayer({ save: async () => undefined, revive: (extra) => given.push([extra, 0]) });
    await third.layer.load();
    expect([third.revived.length, given.length]).toEqual([COUNT - 1, 1]);
  });

  it('opens from what was read while the page started, unless the set was written since', async () => {
    await seed(records());
    const first = copyingLayer();
    await first.layer.load();
    await vi.waitFor(async () => expect(await copied()).toBe(1));
    first.layer.clear();
    const reads = vi.spyOn(database, 'readSetStart');
    prefetchSetStart(['pins'], 's1');
    const second = copyingLayer();
    await second.layer.load();
    expect([second.revived.length, reads.mock.calls.length]).toEqual([COUNT - 1, 1]);
    second.layer.clear();

    prefetchSetStart(['pins'], 's1');
    await putPin({ pin_id: id(1), team_id: 's1', ciphertext: 'changed', nonce: 'n' });
    const third = copyingLayer();
    await third.layer.load();
    expect([third.layer.entry(id(1)), third.revived.length, reads.mock.calls.length]).toEqual(['changed', 0, 3]);
    // Another set's early read is not this one's.
    third.layer.clear();
    prefetchSetStart(['pins'], 's2');
    const fourth = copyingLayer();
    await fourth.layer.load();
    expect([fourth.layer.size, reads.mock.calls.length]).toEqual([COUNT - 1, 5]);
  });

  // A layer that keeps its copy in a column form of its own: here a zero byte and the JSON of
  // [ids, entries]; `broken` makes its pages unreadable.
  function columnLayer(broken: false | 'unreadable' | 'an id twice' = false): { layer: RecordLayer<PinRecord, string>; drawn: string[]; placed: number[] } {
    const placed: number[] = [];
    const made = copyLayer({
      revive: (_pinId, saved) => (typeof saved === 'string' ? saved : undefined),
      columns: {
        write: (items) => new TextEncoder().encode(`\0${JSON.stringify([items.map(([i]) => i), items.map(([, e]) => e ?? null)])}`),
        read: (bytes) => {
          if (broken === 'unreadable') return undefined;
          const [ids, entries] = JSON.parse(new TextDecoder().decode(bytes.subarray(1))) as [string[], (string | null)[]];
          if (broken === 'an id twice') (ids.push(ids[0]!), entries.push(entries[0]!));
          return { ids, entries: entries.map((e) => e ?? undefined) };
        },
        place: (_ids, entries) => placed.push(entries.length),
      },
    });
    return { ...made, placed };
  }

  it("opens from a copy in the binding's own columns, from a JSON copy made before, and from the records when its pages do not read", async () => {
    await seed(records());
    // A copy made by a layer that wrote JSON pages still opens.
    const json = copyingLayer();
    await json.layer.load();
    await vi.waitFor(async () => expect(await copied()).toBe(1));
    json.layer.clear();
    const fromJson = columnLayer();
    await fromJson.layer.load();
    expect([fromJson.drawn.length, fromJson.layer.size, fromJson.placed]).toEqual([0, COUNT - 1, []]);

    // Written meanwhile: the next copy is in columns, and the opening after it places each page at once.
    await putPin({ pin_id: id(2), team_id: 's1', ciphertext: 'edited', nonce: 'n' });
    await vi.waitFor(() => expect(fromJson.layer.entry(id(2))).toBe('edited'));
    await quiet();
    fromJson.layer.clear();
    const fromColumns = columnLayer();
    await fromColumns.layer.load();
    expect([fromColumns.drawn.length, fromColumns.placed, fromColumns.layer.entry(id(2)), fromColumns.layer.entry(id(7))]).toEqual([0, [COUNT - 1], 'edited', undefined]);
    fromColumns.layer.clear();

    const unreadable = columnLayer('unreadable');
    await unreadable.layer.load();
    expect([unreadable.drawn.length, unreadable.layer.size]).toEqual([COUNT - 1, COUNT - 1]);
    unreadable.layer.clear();

    // A copy that lists an id twice is not used, but what it placed before the second stays on the
    // map: the records read next find those unchanged and draw nothing again.
    const twice = columnLayer('an id twice');
    await twice.layer.load();
    expect([twice.placed, twice.drawn.length, twice.layer.size]).toEqual([[COUNT - 1], 0, COUNT - 1]);
  });

  it('makes no copy of a small set, or under another DEK than the one it opens with', async () => {
    await seed(records().slice(0, 10));
    const small = copyingLayer();
    await small.layer.load();
    await quiet();
    expect(await copied()).toBe(0);
    small.layer.clear();

    await seed(records());
    const first = copyingLayer();
    await first.layer.load();
    await vi.waitFor(async () => expect(await copied()).toBe(1));
    first.layer.clear();
    state.dek = new Uint8Array(32).fill(1);
    const other = copyingLayer();
    await other.layer.load();
    expect([other.drawn.length, other.revived.length]).toEqual([COUNT - 1, 0]);
  });
});

describe('records per page', () => {
  // Pages hold about 8 MiB of sealed text: small records fill the largest page, attachments shrink it.
  it.each<[string, number, number]>([
    ['nothing known yet', 0, 2000],
    ['small pins', 300, 2000],
    ['pins with 100 KiB attachments', 200 * 1024, 40],
    ['one 10 MiB attachment each', 20 * 1024 * 1024, 1],
  ])('%s', (_name, chars, size) => expect(pageSize(chars)).toBe(size));
});

describe('the first id past a page', () => {
  it.each<[string[], string, number]>([
    [[], 'a', 0],
    [['a', 'b', 'c'], 'b', 2],
    [['a', 'c'], 'b', 1],
    [['a', 'b'], 'z', 2],
    [['b', 'c'], 'a', 0],
    // Upper case sorts before lower case, as in the store.
    [['B', 'a'], 'B', 1],
  ])('%j past %s', (ids, after, at) => {
    expect(firstIdAfter(ids, after)).toBe(at);
  });
});
