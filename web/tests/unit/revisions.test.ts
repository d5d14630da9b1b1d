import { describe, expect, it } from 'vitest';
import type { PinRecord, Tombstone } from '../../store/records';
import {
  adoptedVersion,
  compareVersions,
  hasValidVersionFields,
  MAX_REVISION,
  mergeRecords,
  mergeTombstones,
  nextRevision,
  takesRecord,
  versionOf,
  type MergeInput,
  type Version,
} from '../../store/revisions';

const v = (revision: number, tiebreak = '', nonce = ''): Version => ({ revision, tiebreak, nonce });
const pin = (id: string, revision?: number, tiebreak?: string, extra: Partial<PinRecord> = {}): PinRecord => ({
  pin_id: id,
  team_id: 'S',
  ciphertext: `c-${id}-${revision ?? 0}`,
  nonce: `n-${id}-${revision ?? 0}`,
  ...(revision === undefined ? {} : { revision }),
  ...(tiebreak === undefined ? {} : { tiebreak }),
  ...extra,
});
const tomb = (id: string, revision: number, tiebreak = 't', extra: Partial<Tombstone> = {}): Tombstone => ({
  kind: 'pins',
  id,
  team_id: 'S',
  revision,
  tiebreak,
  deleted_at: 1,
  ...extra,
});
const input = (stored: PinRecord[], tombstones: Tombstone[] = [], elsewhere: string[] = []): MergeInput<PinRecord> => ({
  kind: 'pins',
  setId: 'S',
  stored,
  tombstones,
  elsewhere: new Set(elsewhere),
});

describe('the order of versions', () => {
  it.each([
    ['a higher revision wins whatever the tie-breaks', v(2, 'a'), v(1, 'z'), 1],
    ['a lower revision loses', v(1, 'z', 'z'), v(2), -1],
    ['equal revisions: the tie-break decides', v(3, 'b'), v(3, 'a'), 1],
    ['equal revision and tie-break: the nonce decides', v(3, 'a', 'n2'), v(3, 'a', 'n1'), 1],
    ['the same version', v(3, 'a', 'n'), v(3, 'a', 'n'), 0],
    ['no fields (an older peer) is revision 0', versionOf({}), v(1), -1],
  ])('%s', (_name, a, b, sign) => {
    expect(Math.sign(compareVersions(a, b))).toBe(sign);
    expect(Math.sign(compareVersions(b, a))).toBe(-sign || 0);
  });

  it.each([
    ['new to the store', v(0), undefined, undefined, true],
    ['newer than the stored copy', v(2), v(1), undefined, true],
    ['older than the stored copy', v(1), v(2), undefined, false],
    ['the stored copy again', v(1, 'x', 'n'), v(1, 'x', 'n'), undefined, false],
    ['older than its tombstone', v(1), undefined, v(2), false],
    ['newer than its tombstone (edited after the deletion)', v(3), undefined, v(2), true],
  ])('an incoming record %s: taken = %s', (_name, incoming, stored, tombstone, taken) => {
    expect(takesRecord(incoming, stored, tombstone)).toBe(taken);
  });

  it('a local change goes one past the record and its tombstone', () => {
    expect(nextRevision(undefined, undefined)).toBe(1);
    expect(nextRevision(v(4), undefined)).toBe(5);
    expect(nextRevision(v(4), v(7))).toBe(8);
  });

  it("an older peer's live change counts one past the stored copy, the same on every peer", () => {
    expect(adoptedVersion({ nonce: 'abc' }, v(4, 'q'))).toEqual(v(5, 'abc', 'abc'));
    expect(adoptedVersion({ nonce: 'abc' }, undefined)).toEqual(v(0, '', 'abc'));
  });

  it.each([
    [{}, true],
    [{ revision: 0, tiebreak: '' }, true],
    [{ revision: MAX_REVISION, tiebreak: 'x'.repeat(64) }, true],
    [{ revision: MAX_REVISION + 1 }, false],
    [{ revision: 2 ** 53 }, false],
    [{ revision: -1 }, false],
    [{ revision: 1.5 }, false],
    [{ revision: '3' }, false],
    [{ revision: Number.NaN }, false],
    [{ tiebreak: 'x'.repeat(65) }, false],
    [{ tiebreak: 7 }, false],
  ])('version fields %j are acceptable: %s', (fields, ok) => {
    expect(hasValidVersionFields(fields)).toBe(ok);
  });
});

describe('merging a full push', () => {
  it('takes what is newer, keeps what is older or the same, and answers with what the sender lacks or has older', () => {
    const stored = [pin('same', 1, 'a'), pin('mine-newer', 3, 'a'), pin('theirs-newer', 1, 'a'), pin('only-mine', 1, 'a'), pin('legacy')];
    const incoming = [pin('same', 1, 'a'), pin('mine-newer', 2, 'a'), pin('theirs-newer', 2, 'b'), pin('only-theirs', 1, 'c'), pin('legacy')];
    const plan = mergeRecords(input(stored), incoming, true);
    expect(plan.put.map((r) => r.pin_id)).toEqual(['theirs-newer', 'only-theirs']);
    expect(plan.replaced).toEqual(['theirs-newer']);
    expect(plan.reply.map((r) => r.pin_id).sort()).toEqual(['mine-newer', 'only-mine']);
    expect(plan.refused).toBe(0);
  });

  it('after one push and its answer both sides hold the same records, whichever side pushed', () => {
    const a = [pin('p1', 2, 'a'), pin('p2', 1, 'a'), pin('p3', 1, 'a')];
    const b = [pin('p1', 1, 'a'), pin('p2', 2, 'x'), pin('p4', 1, 'b')];
    const applied = (mine: PinRecord[], put: PinRecord[]) => {
      const result = new Map(mine.map((r) => [r.pin_id, r]));
      for (const r of put) result.set(r.pin_id, r);
      return [...result.values()].map((r) => `${r.pin_id}@${r.revision}`).sort();
    };
    for (const [sender, receiver] of [
      [a, b],
      [b, a],
    ] as const) {
      const atReceiver = mergeRecords(input(receiver), sender, true);
      const atSender = mergeRecords(input(sender), atReceiver.reply, false);
      expect(applied(receiver, atReceiver.put)).toEqual(['p1@2', 'p2@2', 'p3@1', 'p4@1']);
      expect(applied(sender, atSender.put)).toEqual(['p1@2', 'p2@2', 'p3@1', 'p4@1']);
    }
  });

  it('a record older than its tombstone is not stored again, and the tombstone is answered', () => {
    const plan = mergeRecords(input([], [tomb('gone', 2)]), [pin('gone', 1, 'a')], true);
    expect(plan.put).toEqual([]);
    expect(plan.replyTombstones.map((t) => t.id)).toEqual(['gone']);
  });

  it('a record edited after a deletion outlives the tombstone', () => {
    const plan = mergeRecords(input([], [tomb('back', 2)]), [pin('back', 3, 'a')], true);
    expect(plan.put.map((r) => r.pin_id)).toEqual(['back']);
    expect(plan.dropTombstones).toEqual(['back']);
  });

  it.each([
    ['another set', pin('p', 1, 'a', { team_id: 'T' }), []],
    ['an id another set holds', pin('taken', 1, 'a'), ['taken']],
    ['an out-of-range revision', pin('p', 2 ** 53, 'a'), []],
    ['a tie-break too long', pin('p', 1, 'x'.repeat(65)), []],
  ])('refuses a record naming %s', (_name, record, elsewhere) => {
    const plan = mergeRecords(input([], [], elsewhere), [record], false);
    expect(plan.put).toEqual([]);
    expect(plan.refused).toBe(1);
  });

  describe('copies sealed under different DEKs (a rotation)', () => {
    // Copies whose ciphertext names "old" do not open under the set's DEK.
    const opens = (r: PinRecord) => !r.ciphertext.startsWith('old');
    const sealedUnder = (dek: string, revision: number, nonce: string) => pin('p', revision, 'a', { ciphertext: `${dek}-p`, nonce });

    it.each([
      ['a newer copy that does not open never replaces one that does, which is answered', sealedUnder('new', 1, 'n1'), sealedUnder('old', 2, 'n2'), false, true],
      ['a newer copy that opens replaces one that does not', sealedUnder('old', 1, 'n1'), sealedUnder('new', 2, 'n2'), true, false],
      ['the same version sealed again under the DEK in use replaces the unreadable copy', sealedUnder('old', 1, 'n9'), sealedUnder('new', 1, 'n1'), true, false],
      ['the same version in a copy that does not open leaves the readable one, which is answered', sealedUnder('new', 1, 'n1'), sealedUnder('old', 1, 'n9'), false, true],
    ])('%s', (_name, mine, theirs, taken, answered) => {
      const plan = mergeRecords(input([mine]), [theirs], true, opens);
      expect(plan.put).toEqual(taken ? [theirs] : []);
      expect(plan.reply).toEqual(answered ? [mine] : []);
    });

    it('asks nothing about copies that are the same', () => {
      const asked: string[] = [];
      const same = pin('p', 3, 'a');
      mergeRecords(input([same]), [{ ...same }], true, (r) => (asked.push(r.pin_id), true));
      expect(asked).toEqual([]);
    });
  });

  it('a live change answers nothing', () => {
    const plan = mergeRecords(input([pin('other', 1, 'a'), pin('p', 5, 'a')]), [pin('p', 1, 'a')], false);
    expect(plan.put).toEqual([]);
    expect(plan.reply).toEqual([]);
  });
});

describe('merging tombstones', () => {
  it.each([
    ['retires an older stored copy', [pin('p', 1, 'a')], [], tomb('p', 2), ['p'], ['p']],
    ['leaves a newer stored copy', [pin('p', 3, 'a')], [], tomb('p', 2), [], []],
    ['is kept for an id not held, so that a late copy stays out', [], [], tomb('p', 2), [], ['p']],
    ['replaces an older tombstone', [], [tomb('p', 1)], tomb('p', 2), [], ['p']],
    ['loses to a newer tombstone', [], [tomb('p', 3)], tomb('p', 2), [], []],
  ])('a deletion %s', (_name, stored, tombs, incoming, removed, kept) => {
    const plan = mergeTombstones(input(stored, tombs), [incoming]);
    expect(plan.remove).toEqual(removed);
    expect(plan.putTombstones.map((t) => t.id)).toEqual(kept);
  });

  it.each([
    ['of another set', tomb('p', 2, 't', { team_id: 'T' }), []],
    ['of an id another set holds', tomb('p', 2), ['p']],
    ['of the other kind', tomb('p', 2, 't', { kind: 'drawings' }), []],
    ['with a revision past the bound', tomb('p', MAX_REVISION + 1), []],
  ])('refuses a deletion %s', (_name, incoming, elsewhere) => {
    const plan = mergeTombstones(input([pin('p', 1, 'a')], [], elsewhere), [incoming]);
    expect(plan.remove).toEqual([]);
    expect(plan.refused).toBe(1);
  });
});
