// Records and deletions from peers, merged into a set this side holds: by revision, never across
// sets, never a readable record replaced by one that does not open, in one transaction per batch.
import { getSet, mergeIntoSet } from '../../store/database';
import type { Tombstone } from '../../store/records';
import {
  adoptedVersion,
  emptyPlan,
  hasValidVersionFields,
  isVersioned,
  mergeRecords,
  mergeTombstones,
  recordIdOf,
  versionOf,
  type AnyRecord,
  type MergeInput,
  type MergePlan,
  type RecordKind,
} from '../../store/revisions';
import { readableUnder, setDek } from './readable_records';

type Fields = Record<string, unknown>;

export const holdsSet = async (setId: string | undefined): Promise<boolean> => setId !== undefined && setId !== '' && (await getSet(setId)) !== undefined;

// A live change from a peer that does not know revisions is adopted as one past the stored copy.
function adoptLegacy<T extends AnyRecord>(kind: RecordKind, stored: ReadonlyMap<string, T>, record: T): T {
  if (isVersioned(record)) return record;
  const mine = stored.get(recordIdOf(kind, record));
  if (!mine) return record;
  const { revision, tiebreak } = adoptedVersion(record, versionOf(mine));
  return { ...record, revision, tiebreak };
}

const byId = <T extends AnyRecord>(kind: RecordKind, records: readonly T[]): Map<string, T> => new Map(records.map((r) => [recordIdOf(kind, r), r]));

// The plan, and which of the incoming items it refused (by their place in the list): a batch of
// live records relays only those taken or merely older, never one refused.
export type IncomingPlan<T> = MergePlan<T> & { refusedAt: number[] };

// Which items `mergeRecords` refuses: the same test, item by item (of another set, held by another
// set, fields no honest peer sends, or an id already seen in the list).
function refusedItems<T extends AnyRecord>(kind: RecordKind, input: MergeInput<T>, items: readonly T[]): number[] {
  const seen = new Set<string>();
  const refused: number[] = [];
  items.forEach((record, at) => {
    const id = recordIdOf(kind, record);
    if (typeof id !== 'string' || record.team_id !== input.setId || input.elsewhere.has(id) || !hasValidVersionFields(record) || seen.has(id)) refused.push(at);
    else seen.add(id);
  });
  return refused;
}

// `complete`: the sender's whole copy of the set (a full push), answered with what it lacks: that
// needs the whole set read. Without it only the records named are read.
// `live`: changes as they happen (new_pin, new_drawing), which an older peer sends unversioned.
export async function mergeIncomingRecords<T extends AnyRecord>(
  kind: RecordKind,
  setId: string,
  items: T[],
  { complete, live }: { complete: boolean; live: boolean },
): Promise<IncomingPlan<T>> {
  const key = await setDek(setId);
  let refusedAt: number[] = [];
  try {
    const ids = items.map((r) => recordIdOf(kind, r)).filter((id): id is string => typeof id === 'string');
    const plan = await mergeIntoSet<T>(kind, setId, ids, (input) => {
      const stored = live ? byId(kind, input.stored) : undefined;
      const incoming = stored ? items.map((r) => adoptLegacy(kind, stored, r)) : items;
      refusedAt = refusedItems(kind, input, incoming);
      return mergeRecords(input, incoming, complete, readableUnder(kind, key?.dek));
    }, { wholeSet: complete });
    return { ...plan, refusedAt };
  } finally {
    key?.release();
  }
}

// Deletions as `delete_pin` / `delete_drawing` carry them: the id, and from peers that know
// revisions the tombstone's fields. An older peer's deletion is one revision past the stored copy;
// of a record this side does not hold it changes nothing. Any number of them in one transaction;
// the plan's `remove` names those that removed a record here.
export async function mergeIncomingDeletions(kind: RecordKind, setId: string, items: readonly Fields[], now = Date.now()): Promise<MergePlan<AnyRecord>> {
  const idOf = (data: Fields): string => String(kind === 'pins' ? data.pin_id : data.drawing_id);
  return mergeIntoSet<AnyRecord>(kind, setId, items.map(idOf), (input) => {
    const stored = byId(kind, input.stored);
    const tombs: Tombstone[] = [];
    let refused = 0;
    for (const data of items) {
      const id = idOf(data);
      let tomb = tombstoneFrom(kind, setId, { ...data, id }, now);
      if (!tomb) {
        refused += 1;
        continue;
      }
      if (!isVersioned(data)) {
        const mine = stored.get(id);
        if (!mine) continue;
        const { revision, tiebreak } = versionOf(mine);
        tomb = { ...tomb, revision: revision + 1, tiebreak };
      }
      tombs.push(tomb);
    }
    const plan = tombs.length > 0 ? mergeTombstones(input, tombs) : emptyPlan<AnyRecord>();
    plan.refused += refused;
    return plan;
  }, { wholeSet: false });
}

// A full push's tombstones, of both kinds.
export async function mergeIncomingTombstones(setId: string, items: unknown[], now = Date.now()): Promise<Record<RecordKind, MergePlan<AnyRecord>>> {
  const byKind: Record<RecordKind, Tombstone[]> = { pins: [], drawings: [] };
  let refused = 0;
  for (const item of items) {
    const tomb = isFields(item) && (item.kind === 'pins' || item.kind === 'drawings') ? tombstoneFrom(item.kind, setId, item, now) : undefined;
    if (tomb) byKind[tomb.kind].push(tomb);
    else refused += 1;
  }
  const result: Record<RecordKind, MergePlan<AnyRecord>> = { pins: emptyPlan(), drawings: emptyPlan() };
  for (const kind of ['pins', 'drawings'] as const) {
    const tombs = byKind[kind];
    if (tombs.length === 0) continue;
    // Tombstones are weighed id by id: the set's other records play no part.
    result[kind] = await mergeIntoSet<AnyRecord>(kind, setId, tombs.map((t) => t.id), (input) => mergeTombstones(input, tombs), { wholeSet: false });
  }
  result.pins.refused += refused;
  return result;
}

const isFields = (v: unknown): v is Fields => typeof v === 'object' && v !== null && !Array.isArray(v);

// A tombstone from a peer's fields; its set is the one the message names (a differing `team_id`
// makes it another set's, which the merge refuses). A deletion time is never in the future, so
// that a tombstone cannot be made to outlive the purge.
export function tombstoneFrom(kind: RecordKind, setId: string, fields: Fields, now: number): Tombstone | undefined {
  if (typeof fields.id !== 'string' || !hasValidVersionFields(fields)) return undefined;
  const at = fields.deleted_at;
  const { revision, tiebreak } = versionOf(fields);
  return {
    kind,
    id: fields.id,
    team_id: typeof fields.team_id === 'string' && fields.team_id !== '' ? fields.team_id : setId,
    revision,
    tiebreak,
    deleted_at: typeof at === 'number' && Number.isFinite(at) ? Math.min(at, now) : now,
  };
}
