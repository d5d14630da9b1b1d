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
function adoptLegacy<T extends AnyRecord>(kind: RecordKind, input: MergeInput<T>, record: T): T {
  if (isVersioned(record)) return record;
  const mine = input.stored.find((r) => recordIdOf(kind, r) === recordIdOf(kind, record));
  if (!mine) return record;
  const { revision, tiebreak } = adoptedVersion(record, versionOf(mine));
  return { ...record, revision, tiebreak };
}

// `complete`: the sender's whole copy of the set (a full push), so what it lacks is answered.
// `live`: a change as it happens (new_pin, new_drawing), which an older peer sends unversioned.
export async function mergeIncomingRecords<T extends AnyRecord>(
  kind: RecordKind,
  setId: string,
  items: T[],
  { complete, live }: { complete: boolean; live: boolean },
): Promise<MergePlan<T>> {
  const key = await setDek(setId);
  try {
    const ids = items.map((r) => recordIdOf(kind, r)).filter((id): id is string => typeof id === 'string');
    return await mergeIntoSet<T>(kind, setId, ids, (input) => {
      const incoming = live ? items.map((r) => adoptLegacy(kind, input, r)) : items;
      return mergeRecords(input, incoming, complete, readableUnder(kind, key?.dek));
    }, { wholeSet: complete });
  } finally {
    key?.release();
  }
}

// A deletion as `delete_pin` / `delete_drawing` carry it: the id, and from peers that know
// revisions the tombstone's fields. An older peer's deletion is one revision past the stored copy;
// of a record this side does not hold it changes nothing.
export async function mergeIncomingDeletion(kind: RecordKind, setId: string, data: Fields, now = Date.now()): Promise<MergePlan<AnyRecord>> {
  const id = String(kind === 'pins' ? data.pin_id : data.drawing_id);
  return mergeIntoSet<AnyRecord>(kind, setId, [id], (input) => {
    let tomb = tombstoneFrom(kind, setId, { ...data, id }, now);
    if (tomb && !isVersioned(data)) {
      const mine = input.stored.find((r) => recordIdOf(kind, r) === id);
      if (!mine) return emptyPlan();
      const { revision, tiebreak } = versionOf(mine);
      tomb = { ...tomb, revision: revision + 1, tiebreak };
    }
    return tomb ? mergeTombstones(input, [tomb]) : { ...emptyPlan(), refused: 1 };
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
    result[kind] = await mergeIntoSet<AnyRecord>(kind, setId, tombs.map((t) => t.id), (input) => mergeTombstones(input, tombs));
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
