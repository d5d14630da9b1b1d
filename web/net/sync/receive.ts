// Receiving: the time window, validation, and what each message type does to the local store (the
// map follows the store's announcements of what changed; nothing here draws). Messages of one
// connection are handled one after another, in the order they came (inbox.ts), so a set's `keys`
// are in place before the records pushed after them are checked.
import { getSet, putRotatedSet } from '../../store/database';
import type { DrawingRecord, PinRecord, SetRecord } from '../../store/records';
import { recordIdOf, type AnyRecord, type MergePlan, type RecordKind } from '../../store/revisions';
import { showToast, toastColors } from '../../shared/toast';
import { core } from '../../shared/core';
import { addHistory, applyMapView, names, renderUI } from '../../shared/hooks';
import { viewZoom } from '../../shared/map_values';
import { state } from '../../shared/state';
import { closeConnection, hasConnection } from '../connections';
import { limits, PeerOverLimit } from '../limits';
import { acceptChunk, dropChunksOf } from './chunks';
import { pushFullState, wireTombstone } from './full_state';
import { generationFields, generationOf, isOlder } from '../../shared/key_generations';
import { handleMeshAnswer, handleMeshOffer, handleNewPeerMesh, handlePeerInfo } from './peers';
import { holdsSet, mergeIncomingDeletions, mergeIncomingRecords, mergeIncomingTombstones } from './merge_in';
import { makeInboxes, recordMessage, type RecordMessage } from './inbox';
import { cutOff, isCutOff, mayCreateSet, pushOnRequest } from './connection_limits';
import { giveSet, isGiven, isRemoved, withdrawFrom } from './given_sets';
import { keysBelongTogether, provesCurrentDek, samePair } from '../../shared/key_guard';
import { resealedForNewDek, setDek } from './readable_records';
import { broadcastMessage, sendEnvelope } from './send';
import { inTimeWindow, isValidMessage, type SyncMessage } from './validation';

type Fields = Record<string, unknown>;

// Entry point for the connection manager: queues the message behind the connection's earlier ones
// (record messages in a row go in batches, see inbox.ts); resolves once it was handled.
export const receiveMessage = makeInboxes({
  one: (message, connId) => handleSyncMessage(message, connId),
  batch: (items, connId) => handleRecordBatch(items, connId),
  failed: (error, connId) => {
    if (error instanceof PeerOverLimit) disconnectOverLimit(connId, error.message);
    else console.error('sync message failed:', error);
  },
  cutOff: isCutOff,
  overLimit: (connId, what) => disconnectOverLimit(connId, what),
});

// A peer over one of its caps: one line in the log, and the connection ends; the page goes on.
function disconnectOverLimit(connId: string, what: string): void {
  if (!cutOff(connId)) return;
  console.warn(`peer ${connId} disconnected: ${what}`);
  dropChunksOf(connId);
  closeConnection(connId);
}

export async function handleSyncMessage(m: unknown, connId: string): Promise<void> {
  if (typeof m !== 'object' || m === null || typeof (m as SyncMessage).type !== 'string') return;
  if (!inTimeWindow(m as SyncMessage)) return;
  if (!isValidMessage(m)) return;
  const data = m.data as Fields;
  switch (m.type) {
    case 'peer_info':
      return handlePeerInfo(data, connId);
    case 'new_peer_mesh':
      return handleNewPeerMesh(data, connId);
    case 'mesh_offer':
      return handleMeshOffer({ ...m, data }, connId);
    case 'mesh_answer':
      return handleMeshAnswer({ ...m, data });
    case 'keys':
      return handleKeys(data, connId);
    case 'new_pin':
    case 'new_drawing':
    case 'delete_pin':
    case 'delete_drawing': {
      const item = recordMessage(m);
      return item ? handleRecordBatch([item], connId) : undefined;
    }
    case 'sync_tombstones':
      return handleSyncTombstones(data, connId);
    case 'sync_pins':
      return handleSyncRecords('pins', data, connId);
    case 'sync_drawings':
      return handleSyncRecords('drawings', data, connId);
    case 'sync_request':
      return pushOnRequest(connId, () => void pushFullState().catch((error: unknown) => console.error('push failed:', error)));
    case 'map_view':
      return handleMapView(m, connId);
    case 'chunk':
      return handleChunk(data, connId);
  }
}

// ---- relaying ----

// A copy to every other peer in the table, marked as relayed so that it goes no further. Long
// copies go in chunks like any long message; a peer whose send fails does not stop the others.
function relayOnward(m: SyncMessage, from: string): void {
  if (m._relay) return;
  const setId = (m.data as Fields | undefined)?.team_id as string | undefined;
  for (const key of state.peers.keys()) {
    if (key === from || !hasConnection(key) || !isGiven(key, setId)) continue;
    try {
      sendEnvelope({ type: m.type, data: m.data, _relay: true }, key);
    } catch (error) {
      console.error('relay failed:', error);
    }
  }
}

// ---- keys ----

async function handleKeys(data: Fields, connId: string): Promise<void> {
  const c = core();
  const setId = typeof data.set_id === 'string' && data.set_id !== '' ? data.set_id : c.generate_uuid();
  const name = typeof data.name === 'string' && data.name !== '' ? data.name : setId.slice(0, 8);
  const incoming = generationOf(data);
  const existing = await getSet(setId);

  if (await isRemoved(setId, connId)) return;
  if (!keysBelongTogether(data.public_key as string, data.secret_key as string)) {
    console.warn(`keys from ${connId} refused: the public key is not the secret key's`);
    return;
  }
  if (!existing) {
    if (!mayCreateSet(connId)) {
      console.warn(`keys from ${connId} refused: it has created its share of sets`);
      return;
    }
  } else if (!samePair(data, existing)) {
    // A new key pair only with proof of the current DEK: whoever merely knows the set's id cannot
    // take the set over.
    const current = await setDek(setId);
    const proven = provesCurrentDek(setId, data, current?.dek);
    current?.release();
    if (!proven) {
      console.warn(`keys from ${connId} refused: a new key pair for ${setId} without proof`);
      return;
    }
  }
  // Keys a rotation retired: kept out, and the sender, who holds this key pair, gets this side's
  // current copy of the set.
  if (existing && isOlder(incoming, generationOf(existing))) {
    if (samePair(data, existing)) {
      giveSet(connId, setId);
      await pushFullState(setId, connId);
    }
    return;
  }
  giveSet(connId, setId);
  // Keys that do not open would leave the set unreadable: they replace nothing.
  const newDek = c.unwrap_dek(data.wrapped_dek as string, data.secret_key as string);
  let resealed = 0;
  try {
    const record: SetRecord = {
      team_id: setId,
      name,
      public_key: data.public_key as string,
      secret_key: data.secret_key as string,
      wrapped_dek: data.wrapped_dek as string,
      ...generationFields(incoming),
      ...removedUsersField(existing, data),
    };
    // Records held from before a rotation learnt of late are sealed again under the new DEK, in
    // the same transaction as the new keys.
    let oldDek: Uint8Array | undefined;
    try {
      oldDek = existing ? c.unwrap_dek(existing.wrapped_dek, existing.secret_key) : undefined;
    } catch {
      oldDek = undefined;
    }
    const caughtUp = oldDek && !sameBytes(oldDek, newDek) ? await resealedForNewDek(setId, oldDek, newDek) : { pins: [], drawings: [] };
    oldDek?.fill(0);
    resealed = caughtUp.pins.length + caughtUp.drawings.length;
    await putRotatedSet(record, caughtUp.pins, caughtUp.drawings);
    if (Array.isArray(record.removed_users)) withdrawFrom(setId, record.removed_users as string[]);

    names().set(setId, `${name} (← peer)`);
    window._pendingSet = setId;
    // The open set's DEK changes only when these keys carry another one: a peer repeating the
    // keys this side holds (it does on every switch to the set) must not swap the DEK under work
    // that holds it, such as a rotation under way, nor redraw the whole set for nothing.
    if (setId === state.currentSet && !(state.dek && sameBytes(state.dek, newDek))) {
      state.dek?.fill(0);
      state.dek = newDek;
      await window._loadPins?.();
      await window._loadDrawings?.();
    }
  } finally {
    if (state.dek !== newDek) newDek.fill(0);
  }
  if (window._pendingJoinSet === setId) {
    delete window._pendingJoinSet;
    await window._switchSet?.(setId);
  }
  if (resealed > 0) await pushFullState(setId);
}

// Who was removed from the set: this side's list and the sender's, together (a removal is never
// undone by keys that do not know of it).
function removedUsersField(existing: SetRecord | undefined, data: Fields): { removed_users?: string[] } {
  const ids = new Set<string>();
  for (const list of [existing?.removed_users, data.removed_users]) {
    if (!Array.isArray(list)) continue;
    for (const id of list.slice(0, limits.removedUsers)) if (typeof id === 'string' && id.length <= 64) ids.add(id);
  }
  return ids.size > 0 ? { removed_users: [...ids] } : {};
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  return a.length === b.length && a.every((byte, i) => byte === b[i]);
}

// ---- records ----

const noun = (kind: RecordKind): string => (kind === 'pins' ? 'Pin' : 'Drawing');
const plural = (kind: RecordKind, n: number): string => `${n} ${noun(kind).toLowerCase()}${n === 1 ? '' : 's'}`;
// A history entry's detail: the ids of the first few records, shortened.
const shortIds = (ids: readonly string[]): string => ids.slice(0, 3).map((id) => id.slice(0, 8)).join(', ') + (ids.length > 3 ? ', …' : '');

// One entry for a batch; a single change reads as it always did.
function changedAction(kind: RecordKind, added: number, edited: number): string {
  if (added + edited === 1) return `${noun(kind)} ${edited > 0 ? 'edited' : 'added'} (peer)`;
  if (edited === 0) return `${plural(kind, added)} added (peer)`;
  if (added === 0) return `${plural(kind, edited)} edited (peer)`;
  return `${plural(kind, added)} added, ${edited} edited (peer)`;
}

// The set a live change belongs to: the one its stamp names (a record's own `team_id` is the
// stamp's), or the set whose keys came last when the stamp names none.
const liveSetOf = (data: Fields): string | undefined => (data.team_id as string) || window._pendingSet;

// Record messages of one connection and one kind, all changes or all deletions, with distinct ids:
// each checked on its own (time window, the set it names), then merged set by set in one
// transaction. Changes to distinct records do not depend on one another, so one transaction for
// all leaves the store as they would one after another. Should a batch's write fail, its messages
// are tried one at a time, so that one bad message costs only itself.
async function handleRecordBatch(items: RecordMessage[], connId: string): Promise<void> {
  const bySet = new Map<string | undefined, RecordMessage[]>();
  for (const item of items) {
    if (!inTimeWindow(item.message)) continue;
    const setId = liveSetOf(item.message.data);
    const group = bySet.get(setId);
    if (group) group.push(item);
    else bySet.set(setId, [item]);
  }
  for (const [setId, group] of bySet) {
    const handle = (part: RecordMessage[]): Promise<void> => (part[0]!.deletion ? handleDeletions(setId, part, connId) : handleRecords(setId, part, connId));
    try {
      await handle(group);
    } catch (error) {
      if (group.length === 1 || error instanceof PeerOverLimit) throw error;
      console.error(`a batch of ${group.length} changes failed, trying them one by one:`, error);
      for (const item of group) {
        try {
          await handle([item]);
        } catch (single) {
          console.error('sync message failed:', single);
        }
      }
    }
  }
}

// New or edited records. Those of a set this side does not hold are only relayed; a record that
// names another set's id, or carries fields no honest peer sends, goes no further.
async function handleRecords(setId: string | undefined, items: RecordMessage[], connId: string): Promise<void> {
  if (await isRemoved(setId, connId)) return;
  const kind = items[0]!.kind;
  let refused = new Set<number>();
  if (await holdsSet(setId)) {
    const records = items.map(({ message }) => ({ ...message.data, team_id: setId }) as PinRecord | DrawingRecord);
    const plan = await mergeIncomingRecords(kind, setId!, records, { complete: false, live: true });
    refused = new Set(plan.refusedAt);
    if (plan.put.length > 0 && setId === state.currentSet) {
      const ids = plan.put.map((r) => recordIdOf(kind, r));
      const edited = plan.replaced.length;
      addHistory(changedAction(kind, plan.put.length - edited, edited), shortIds(ids));
    }
  }
  items.forEach((item, at) => refused.has(at) || relayOnward(item.message, connId));
}

// A deletion applies only within the set its stamp names, and only when newer than the stored
// copy. One that removed nothing here (an unknown id, an older deletion) costs nothing more: no
// history, no relay.
async function handleDeletions(setId: string | undefined, items: RecordMessage[], connId: string): Promise<void> {
  if (!(await holdsSet(setId)) || (await isRemoved(setId, connId))) return;
  const kind = items[0]!.kind;
  const plan = await mergeIncomingDeletions(kind, setId!, items.map((item) => item.message.data));
  if (plan.remove.length === 0) return;
  if (setId === state.currentSet) {
    const action = plan.remove.length === 1 ? `${noun(kind)} deleted (peer)` : `${plural(kind, plan.remove.length)} deleted (peer)`;
    addHistory(action, shortIds(plan.remove));
  }
  const removed = new Set(plan.remove);
  for (const item of items) if (removed.has(item.id)) relayOnward(item.message, connId);
}

const isRecordObject = (item: unknown): item is Fields => typeof item === 'object' && item !== null && !Array.isArray(item);

// A full push: merged record by record, and answered on the same channel with what this side
// holds newer (or the sender lacks), so that one exchange leaves both with the same records. An
// answer is marked as one and not answered again.
async function handleSyncRecords(kind: RecordKind, data: Fields, connId: string): Promise<void> {
  const items = data.data as unknown[];
  const setId = (data.set_id as string) || window._pendingSet;
  let written = 0;
  if ((await holdsSet(setId)) && !(await isRemoved(setId, connId))) {
    // Items without a set are the named set's; items naming another set are refused by the merge.
    const records = items.filter(isRecordObject).map((item) => ({ team_id: setId, ...item }) as PinRecord | DrawingRecord);
    // Only a push that is answered needs the whole set read; an answer, or a push from a
    // connection not given the set, is merged by the records it holds.
    const answering = data.reply !== true && isGiven(connId, setId);
    const plan = await mergeIncomingRecords(kind, setId!, records, { complete: answering, live: false });
    written = plan.put.length;
    if (answering && isGiven(connId, setId)) sendReply(kind, setId!, plan, connId);
  }
  if (kind === 'pins') {
    delete window._pendingSet;
    await window._loadSetList?.();
  }
  renderUI();
  if (written > 0) showToast(`Synced ${written} ${kind}`, toastColors.success);
}

function sendReply(kind: RecordKind, setId: string, plan: MergePlan<AnyRecord>, connId: string): void {
  if (plan.replyTombstones.length > 0) broadcastMessage('sync_tombstones', { set_id: setId, data: plan.replyTombstones.map(wireTombstone), reply: true }, connId, setId);
  if (plan.reply.length > 0) broadcastMessage(kind === 'pins' ? 'sync_pins' : 'sync_drawings', { set_id: setId, data: plan.reply, reply: true }, connId, setId);
}

async function handleSyncTombstones(data: Fields, connId: string): Promise<void> {
  const setId = (data.set_id as string) || window._pendingSet;
  if (!(await holdsSet(setId)) || (await isRemoved(setId, connId))) return;
  await mergeIncomingTombstones(setId!, data.data as unknown[]);
}

// ---- map view ----

function handleMapView(m: SyncMessage, connId: string): void {
  const data = m.data as Fields;
  const center = data.center as [number, number];
  const zoom = viewZoom(data.zoom);
  if (state.map) {
    const setId = data.team_id;
    if (setId === state.currentSet || setId === window._pendingSet || setId === window._pendingJoinSet) applyMapView(center, zoom);
    else window._pendingMapView = { center, zoom };
  }
  relayOnward(m, connId);
}

// ---- chunks ----

async function handleChunk(data: Fields, connId: string): Promise<void> {
  const text = acceptChunk(data.id as string, data.index as number, data.total as number, data.chunk as string, Date.now(), connId);
  if (text === undefined) return;
  let whole: unknown;
  try {
    whole = JSON.parse(text);
  } catch {
    return;
  }
  await handleSyncMessage(whole, connId);
}
