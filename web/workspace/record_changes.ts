// This user's own changes to pins and drawings: each is stored as a new revision (or, for a
// deletion, a tombstone) in one transaction with the read of what it replaces, sent to peers, and
// entered in the history with an Undo that stores the previous content as yet another revision,
// so that an undo travels like any edit.
import { mergeIntoSet } from '../store/database';
import type { Tombstone } from '../store/records';
import { emptyPlan, nextRevision, recordIdOf, versionOf, type AnyRecord, type MergeInput, type RecordKind } from '../store/revisions';
import { core } from '../shared/core';
import { addHistory, broadcast } from '../shared/hooks';
import { state } from '../shared/state';

// Random, so that two peers' edits of the same revision are ordered the same way everywhere.
function newTiebreak(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(8));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

const BY_ID = { wholeSet: false };
const idField = (kind: RecordKind): 'pin_id' | 'drawing_id' => (kind === 'pins' ? 'pin_id' : 'drawing_id');

function find<T extends AnyRecord>(kind: RecordKind, input: MergeInput<T>, id: string): { mine?: T; tomb?: Tombstone } {
  return { mine: input.stored.find((r) => recordIdOf(kind, r) === id), tomb: input.tombstones.find((t) => t.id === id) };
}

// What a change left in the store: the record's (or tombstone's) version, and what it replaced.
interface Change<T> {
  kind: RecordKind;
  setId: string;
  id: string;
  revision: number;
  tiebreak: string;
  deleted: boolean;
  previous?: T;
}

async function storeRecord<T extends AnyRecord>(kind: RecordKind, record: T): Promise<{ stored: T; change: Change<T> }> {
  const id = recordIdOf(kind, record);
  let stored: T | undefined;
  let previous: T | undefined;
  await mergeIntoSet<T>(kind, record.team_id, [id], (input) => {
    const { mine, tomb } = find(kind, input, id);
    previous = mine;
    stored = { ...record, revision: nextRevision(mine && versionOf(mine), tomb && versionOf(tomb)), tiebreak: newTiebreak() };
    return { ...emptyPlan<T>(), put: [stored], dropTombstones: tomb ? [id] : [] };
  }, BY_ID);
  return { stored: stored!, change: { kind, setId: record.team_id, id, revision: stored!.revision!, tiebreak: stored!.tiebreak!, deleted: false, previous } };
}

async function storeDeletion<T extends AnyRecord>(kind: RecordKind, setId: string, id: string): Promise<{ tomb: Tombstone; change: Change<T> } | undefined> {
  let tomb: Tombstone | undefined;
  let previous: T | undefined;
  await mergeIntoSet<T>(kind, setId, [id], (input) => {
    const found = find(kind, input, id);
    if (!found.mine) return emptyPlan<T>(); // gone already (a peer deleted it meanwhile)
    previous = found.mine;
    tomb = {
      kind,
      id,
      team_id: setId,
      revision: nextRevision(versionOf(found.mine), found.tomb && versionOf(found.tomb)),
      tiebreak: newTiebreak(),
      deleted_at: Date.now(),
    };
    return { ...emptyPlan<T>(), remove: [id], putTombstones: [tomb] };
  }, BY_ID);
  if (!tomb) return undefined;
  return { tomb, change: { kind, setId, id, revision: tomb.revision, tiebreak: tomb.tiebreak, deleted: true, previous } };
}

const sendRecord = (kind: RecordKind, record: AnyRecord): void => broadcast(kind === 'pins' ? 'new_pin' : 'new_drawing', record as unknown as Record<string, unknown>);
function sendDeletion(kind: RecordKind, tomb: Tombstone): void {
  broadcast(kind === 'pins' ? 'delete_pin' : 'delete_drawing', {
    [idField(kind)]: tomb.id,
    revision: tomb.revision,
    tiebreak: tomb.tiebreak,
    deleted_at: tomb.deleted_at,
  });
}

// Stores a new or edited record of the open set, tells peers, and enters it in the history with
// its Undo; the map follows the store's announcement of the write, touching just this record.
// Throws when the store refuses the write: nothing was sent then.
export async function commitRecord<T extends AnyRecord>(kind: RecordKind, record: T, action: string, title: string): Promise<T> {
  const { stored, change } = await storeRecord(kind, record);
  sendRecord(kind, stored);
  addHistory(action, title, () => undoChange(change, action, title));
  return stored;
}

// Stores many new records of one set in one transaction (an import), each as its first revision,
// and tells peers of each; the map follows the store's one announcement. No history entry per
// record: the caller enters one for the whole batch. Throws when the store refuses the write.
export async function commitNewRecords<T extends AnyRecord>(kind: RecordKind, setId: string, records: T[]): Promise<T[]> {
  if (records.length === 0) return [];
  const ids = records.map((r) => recordIdOf(kind, r));
  let stored: T[] = [];
  await mergeIntoSet<T>(kind, setId, ids, () => {
    stored = records.map((record) => ({ ...record, team_id: setId, revision: nextRevision(undefined, undefined), tiebreak: newTiebreak() }));
    return { ...emptyPlan<T>(), put: stored };
  }, BY_ID);
  for (const record of stored) sendRecord(kind, record);
  return stored;
}

// Deletes a record of the open set, leaving a tombstone; false when it was gone already.
export async function commitDeletion(kind: RecordKind, id: string, action: string, detail: string): Promise<boolean> {
  const setId = state.currentSet;
  if (setId === undefined) return false;
  const done = await storeDeletion(kind, setId, id);
  if (!done) return false;
  sendDeletion(kind, done.tomb);
  addHistory(action, detail, () => undoChange(done.change, action, detail));
  return true;
}

export class UndoRefused extends Error {
  override name = 'UndoRefused';
}

// Puts back what a change replaced, as a newer revision: the previous content for an edit or a
// deletion, a deletion for an addition. Refused when the record has changed since (a peer's
// edit would be lost) or when the previous content no longer opens (the keys were rotated).
async function undoChange<T extends AnyRecord>(change: Change<T>, action: string, detail: string): Promise<void> {
  const { kind, setId, id, previous } = change;
  if (setId !== state.currentSet || !state.dek) throw new UndoRefused('Undo not possible: another map is open');
  const dek = state.dek;
  if (previous && !opensUnder(kind, previous, dek)) throw new UndoRefused('Undo not possible: the map\u2019s keys changed since');
  let restored: T | undefined;
  let tomb: Tombstone | undefined;
  await mergeIntoSet<T>(kind, setId, [id], (input) => {
    const { mine, tomb: stone } = find(kind, input, id);
    const now = change.deleted ? stone : mine;
    const unchanged = now !== undefined && (change.deleted ? !mine : true) && versionOf(now).revision === change.revision && versionOf(now).tiebreak === change.tiebreak;
    if (!unchanged) throw new UndoRefused('Undo not possible: changed since');
    const revision = nextRevision(mine && versionOf(mine), stone && versionOf(stone));
    if (previous) {
      restored = { ...previous, revision, tiebreak: newTiebreak() };
      return { ...emptyPlan<T>(), put: [restored], dropTombstones: stone ? [id] : [] };
    }
    tomb = { kind, id, team_id: setId, revision, tiebreak: newTiebreak(), deleted_at: Date.now() };
    return { ...emptyPlan<T>(), remove: [id], putTombstones: [tomb] };
  }, BY_ID);
  if (restored) sendRecord(kind, restored);
  if (tomb) sendDeletion(kind, tomb);
  addHistory('Undone', `${action}: ${detail}`);
}

function opensUnder(kind: RecordKind, record: AnyRecord, dek: Uint8Array): boolean {
  try {
    if (kind === 'pins') core().decrypt_pin_data((record as { ciphertext: string }).ciphertext, record.nonce, dek);
    else core().decrypt_geojson((record as { encrypted_geojson: string }).encrypted_geojson, record.nonce, dek);
    return true;
  } catch {
    return false;
  }
}
