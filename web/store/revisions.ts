// Which copy of a pin or drawing wins when two meet. Every record carries a revision counter and a
// random tie-break beside its sealed part; a deletion leaves a tombstone with its own revision.
// The order below is total and the same on every peer, so peers that exchanged their copies hold
// the same records whatever the order the copies travelled in. Pure: no store, no page.
import type { DrawingRecord, PinRecord, Tombstone } from './records';

export type RecordKind = 'pins' | 'drawings';
export type AnyRecord = PinRecord | DrawingRecord;

// Revisions grow by one per change; anything near this bound is not an honest peer's.
export const MAX_REVISION = 1_000_000_000;
export const MAX_TIEBREAK_LENGTH = 64;

export interface Version {
  revision: number;
  tiebreak: string;
  // Last resort between copies of equal revision and tie-break (two peers that both hold an old
  // copy without revisions): the sealing's random nonce. A tombstone has none.
  nonce: string;
}

export const recordIdOf = (kind: RecordKind, record: AnyRecord): string =>
  kind === 'pins' ? (record as PinRecord).pin_id : (record as DrawingRecord).drawing_id;

// Records and tombstones without the fields (older peers, older stores) count as revision 0.
export function versionOf(item: { revision?: unknown; tiebreak?: unknown; nonce?: unknown }): Version {
  return {
    revision: typeof item.revision === 'number' ? item.revision : 0,
    tiebreak: typeof item.tiebreak === 'string' ? item.tiebreak : '',
    nonce: typeof item.nonce === 'string' ? item.nonce : '',
  };
}

// Fields a peer sent that no honest peer sends: a record or deletion carrying them is refused.
export function hasValidVersionFields(item: { revision?: unknown; tiebreak?: unknown }): boolean {
  const { revision, tiebreak } = item;
  if (revision !== undefined && !(Number.isSafeInteger(revision) && (revision as number) >= 0 && (revision as number) <= MAX_REVISION)) return false;
  if (tiebreak !== undefined && !(typeof tiebreak === 'string' && tiebreak.length <= MAX_TIEBREAK_LENGTH)) return false;
  return true;
}

const order = (a: string, b: string): number => (a < b ? -1 : a > b ? 1 : 0);

// Positive when a is newer than b, negative when older, 0 for the same version.
export function compareVersions(a: Version, b: Version): number {
  if (a.revision !== b.revision) return a.revision < b.revision ? -1 : 1;
  return order(a.tiebreak, b.tiebreak) || order(a.nonce, b.nonce);
}

const newer = (a: Version, b: Version | undefined): boolean => b === undefined || compareVersions(a, b) > 0;

// An incoming record is taken only when it is newer than both the stored copy and the tombstone.
export function takesRecord(incoming: Version, stored: Version | undefined, tombstone: Version | undefined): boolean {
  return newer(incoming, stored) && newer(incoming, tombstone);
}

// An incoming deletion removes the stored copy only when newer than it; it is kept as a tombstone
// when newer than the stored tombstone and than the stored copy.
export function takesTombstone(incoming: Version, stored: Version | undefined, tombstone: Version | undefined): boolean {
  return newer(incoming, stored) && newer(incoming, tombstone);
}

// The version a local change gets: one past everything this side has seen of the record.
export function nextRevision(stored: Version | undefined, tombstone: Version | undefined): number {
  return Math.max(stored?.revision ?? 0, tombstone?.revision ?? 0) + 1;
}

// A change from a peer that does not know revisions arrives live without them. It is a change its
// user just made, so it counts as one revision past the stored copy; its nonce serves as the
// tie-break, so every peer that adopts the same change gives it the same version. A copy of a
// record this side does not hold stays at revision 0 (a tombstone still beats it).
export function adoptedVersion(incoming: { nonce?: unknown }, stored: Version | undefined): Version {
  const nonce = typeof incoming.nonce === 'string' ? incoming.nonce : '';
  return stored ? { revision: stored.revision + 1, tiebreak: nonce, nonce } : { revision: 0, tiebreak: '', nonce };
}

export const isVersioned = (item: { revision?: unknown }): boolean => item.revision !== undefined;

export interface MergePlan<T> {
  put: T[]; // records to store: new or newer than what is stored
  replaced: string[]; // ids among `put` of which a stored copy existed
  remove: string[]; // stored records that incoming tombstones retire
  putTombstones: Tombstone[];
  dropTombstones: string[]; // ids whose tombstone a newer record outlived
  reply: T[]; // stored records newer than, or missing from, the sender's copy
  replyTombstones: Tombstone[]; // stored tombstones newer than a record the sender sent
  refused: number; // records of another set, or with fields no honest peer sends
}

export interface MergeInput<T> {
  kind: RecordKind;
  setId: string;
  stored: T[]; // this set's stored records
  tombstones: Tombstone[]; // this set's tombstones of this kind
  elsewhere: ReadonlySet<string>; // ids of incoming records that another set holds
}

export function emptyPlan<T>(): MergePlan<T> {
  return { put: [], replaced: [], remove: [], putTombstones: [], dropTombstones: [], reply: [], replyTombstones: [], refused: 0 };
}

// One peer's full copy of a set's records of one kind, merged with this side's. `complete` is true
// for a full push (whatever the sender lacks is answered); false for single live records.
//
// `readable` tells whether a copy opens under the set's DEK. The version decides, with two
// exceptions after a rotation, when copies of one version are sealed under different DEKs: a
// readable copy is never replaced by one that does not open (the readable one is answered
// instead), and an unreadable copy gives way to a readable one of the same revision and tie-break
// (the same content, sealed again). It is asked only about copies that differ.
export function mergeRecords<T extends AnyRecord>(
  input: MergeInput<T>,
  incoming: T[],
  complete: boolean,
  readable: (record: T) => boolean = () => true,
): MergePlan<T> {
  const { kind, setId } = input;
  const plan = emptyPlan<T>();
  const stored = new Map(input.stored.map((r) => [recordIdOf(kind, r), r]));
  const tombs = new Map(input.tombstones.map((t) => [t.id, t]));
  const seen = new Set<string>();
  const put = (record: T, id: string, mine: T | undefined, tomb: Tombstone | undefined): void => {
    plan.put.push(record);
    if (mine) plan.replaced.push(id);
    if (tomb) plan.dropTombstones.push(id);
  };
  for (const record of incoming) {
    const id = recordIdOf(kind, record);
    if (typeof id !== 'string' || record.team_id !== setId || input.elsewhere.has(id) || !hasValidVersionFields(record) || seen.has(id)) {
      plan.refused += 1;
      continue;
    }
    seen.add(id);
    const mine = stored.get(id);
    const tomb = tombs.get(id);
    const theirs = versionOf(record);
    const mineVersion = mine ? versionOf(mine) : undefined;
    const tombVersion = tomb ? versionOf(tomb) : undefined;
    if (takesRecord(theirs, mineVersion, tombVersion)) {
      if (mine && !readable(record) && readable(mine)) {
        if (complete) plan.reply.push(mine);
      } else {
        put(record, id, mine, tomb);
      }
      continue;
    }
    const resealed = mine && mineVersion!.revision === theirs.revision && mineVersion!.tiebreak === theirs.tiebreak && mineVersion!.nonce !== theirs.nonce;
    if (resealed && !readable(mine) && readable(record)) {
      put(record, id, mine, tomb);
    } else if (complete) {
      if (mine && compareVersions(mineVersion!, theirs) > 0) plan.reply.push(mine);
      else if (tomb && !mine && compareVersions(tombVersion!, theirs) > 0) plan.replyTombstones.push(tomb);
    }
  }
  if (complete) for (const [id, mine] of stored) if (!seen.has(id)) plan.reply.push(mine);
  return plan;
}

// Incoming tombstones of one kind against this set's stored records and tombstones.
export function mergeTombstones<T extends AnyRecord>(input: MergeInput<T>, incoming: Tombstone[]): MergePlan<T> {
  const { kind, setId } = input;
  const plan = emptyPlan<T>();
  const stored = new Map(input.stored.map((r) => [recordIdOf(kind, r), r]));
  const tombs = new Map(input.tombstones.map((t) => [t.id, t]));
  const seen = new Set<string>();
  for (const tomb of incoming) {
    if (tomb.team_id !== setId || tomb.kind !== kind || input.elsewhere.has(tomb.id) || !hasValidVersionFields(tomb) || seen.has(tomb.id)) {
      plan.refused += 1;
      continue;
    }
    seen.add(tomb.id);
    const mine = stored.get(tomb.id);
    const mineVersion = mine ? versionOf(mine) : undefined;
    const tombVersion = tombs.has(tomb.id) ? versionOf(tombs.get(tomb.id)!) : undefined;
    if (!takesTombstone(versionOf(tomb), mineVersion, tombVersion)) continue;
    plan.putTombstones.push(tomb);
    if (mine) plan.remove.push(tomb.id);
  }
  return plan;
}
