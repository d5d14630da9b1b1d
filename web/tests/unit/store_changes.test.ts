// The store's announcements: one per committed write, naming the set, the kind and the ids; none
// for a write that failed or changed nothing.
import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { onStoreChange, type StoreChange } from '../../store/changes';
import { closeDatabaseForTests, mergeIntoSet, putPin } from '../../store/database';
import type { PinRecord } from '../../store/records';
import { emptyPlan } from '../../store/revisions';

const pin = (id: string, setId = 's1'): PinRecord => ({ pin_id: id, team_id: setId, ciphertext: 'c', nonce: 'n' });
let heard: StoreChange[] = [];
let stop: () => void;

beforeEach(async () => {
  await closeDatabaseForTests();
  globalThis.indexedDB = new IDBFactory();
  heard = [];
  stop = onStoreChange((change) => heard.push(change));
});
afterEach(() => stop());

describe('store changes', () => {
  it('announces what a merge put and removed, after it committed', async () => {
    await putPin(pin('a'));
    await mergeIntoSet<PinRecord>('pins', 's1', ['a', 'b'], () => ({ ...emptyPlan<PinRecord>(), put: [pin('b')], remove: ['a'] }));
    expect(heard).toEqual([
      { setId: 's1', kind: 'pins', put: ['a'], removed: [], stamp: 1 },
      { setId: 's1', kind: 'pins', put: ['b'], removed: ['a'], stamp: 2 },
    ]);
  });

  it('announces nothing for a merge that changed nothing or failed', async () => {
    await mergeIntoSet<PinRecord>('pins', 's1', [], () => emptyPlan<PinRecord>());
    await expect(
      mergeIntoSet<PinRecord>('pins', 's1', ['x'], () => {
        throw new Error('no');
      }),
    ).rejects.toThrow('no');
    expect(heard).toEqual([]);
  });
});
