// Opening a set in pages: every record of the open set drawn once, none of another set's, and a
// record removed between the first page's read and the ids' read leaves no later record out.
import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { announce } from '../../store/changes';
import { closeDatabaseForTests, openDatabase } from '../../store/database';
import type { PinRecord } from '../../store/records';
import { state } from '../../shared/state';
import { RecordLayer } from '../../workspace/record_layer';
import * as reader from '../../workspace/set_reader';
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
    const readIds = reader.readSetIds;
    vi.spyOn(reader, 'readSetIds').mockImplementation(async (kind, setId) => {
      const db = await openDatabase();
      const tx = db.transaction('pins', 'readwrite');
      tx.objectStore('pins').delete(gone);
      await new Promise((done) => (tx.oncomplete = done));
      announce({ setId: 's1', kind: 'pins', put: [], removed: [gone] });
      return readIds(kind, setId);
    });
    const { layer: l, drawn } = layer();
    await l.load();
    // The first page was read with it, and its removal announced; every record after that page is
    // drawn all the same.
    expect(drawn).toEqual(ofSet('s1').filter((pinId) => pinId !== gone));
  });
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
