// Receiving: the time window, validation, and what each message type does to the local store and
// the screen. Messages of one connection are handled one after another, in the order they came,
// so a set's `keys` are in place before the records pushed after them are checked.
import { getSet, putRotatedSet } from '../../store/database';
import type { DrawingRecord, PinRecord, SetRecord } from '../../store/records';
import type { AnyRecord, MergePlan, RecordKind } from '../../store/revisions';
import { showToast, toastColors } from '../../shared/toast';
import { core } from '../../shared/core';
import { addHistory, applyMapView, names, renderUI } from '../../shared/hooks';
import { viewZoom } from '../../shared/map_values';
import { state } from '../../shared/state';
import { closeConnection, hasConnection } from '../connections';
import { limits, PeerOverLimit } from '../limits';
import { acceptChunk, dropChunksOf } from './chunks';
import { redrawSoon } from './redraw';
import { pushFullState, wireTombstone } from './full_state';
import { generationFields, generationOf, isOlder } from '../../shared/key_generations';
import { handleMeshAnswer, handleMeshOffer, handleNewPeerMesh, handlePeerInfo } from './peers';
import { holdsSet, mergeIncomingDeletion, mergeIncomingRecords, mergeIncomingTombstones } from './merge_in';
import { cutOff, isCutOff, mayCreateSet, pushOnRequest } from './connection_limits';
import { giveSet, isGiven, isRemoved, withdrawFrom } from './given_sets';
import { keysBelongTogether, provesCurrentDek, samePair } from '../../shared/key_guard';
import { resealedForNewDek, setDek } from './readable_records';
import { broadcastMessage, sendEnvelope } from './send';
import { inTimeWindow, isValidMessage, type SyncMessage } from './validation';

type Fields = Record<string, unknown>;

const queues = new Map<string, Promise<void>>();

// What waits in a connection's queue, by count and characters.
interface Waiting {
  messages: number;
  chars: number;
}
const waiting = new Map<string, Waiting>();

// Entry point for the connection manager: queues the message behind the connection's earlier ones.
export function receiveMessage(message: unknown, connId: string, size = 0): Promise<void> {
  if (isCutOff(connId)) return Promise.resolve();
  let counts = waiting.get(connId);
  if (!counts) waiting.set(connId, (counts = { messages: 0, chars: 0 }));
  const entry = counts;
  if (entry.messages + 1 > limits.messagesWaitingPerConnection || entry.chars + size > limits.charsWaitingPerConnection) {
    disconnectOverLimit(connId, 'too many messages waiting');
    return queues.get(connId) ?? Promise.resolve();
  }
  entry.messages += 1;
  entry.chars += size;
  const previous = queues.get(connId) ?? Promise.resolve();
  const next = previous
    .then(() => (isCutOff(connId) ? undefined : handleSyncMessage(message, connId)))
    .catch((error: unknown) => {
      if (error instanceof PeerOverLimit) disconnectOverLimit(connId, error.message);
      else console.error('sync message failed:', error);
    })
    .finally(() => {
      entry.messages -= 1;
      entry.chars -= size;
    });
  queues.set(connId, next);
  void next.then(() => {
    if (queues.get(connId) !== next) return;
    queues.delete(connId);
    if (waiting.get(connId) === entry) waiting.delete(connId);
  });
  return next;
}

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
      return handleNewRecord('pins', m, connId);
    case 'new_drawing':
      return handleNewRecord('drawings', m, connId);
    case 'delete_pin':
      return handleDelete('pins', m, connId);
    case 'delete_drawing':
      return handleDelete('drawings', m, connId);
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
    if (setId === state.currentSet) {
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

const recordId = (kind: RecordKind, d: Fields): string => String(kind === 'pins' ? d.pin_id : d.drawing_id);
const noun = (kind: RecordKind): string => (kind === 'pins' ? 'Pin' : 'Drawing');

// The set a live change belongs to: the one its stamp names (a record's own `team_id` is the
// stamp's), or the set whose keys came last when the stamp names none.
const liveSetOf = (data: Fields): string | undefined => (data.team_id as string) || window._pendingSet;

async function handleNewRecord(kind: RecordKind, m: SyncMessage, connId: string): Promise<void> {
  const data = m.data as Fields;
  const setId = liveSetOf(data);
  if (await isRemoved(setId, connId)) return;
  let refused = false;
  if (await holdsSet(setId)) {
    const record = { ...data, team_id: setId } as PinRecord | DrawingRecord;
    const plan = await mergeIncomingRecords(kind, setId!, [record], { complete: false, live: true });
    refused = plan.refused > 0;
    if (plan.put.length > 0 && setId === state.currentSet) {
      redrawSoon(kind);
      addHistory(`${noun(kind)} ${plan.replaced.length > 0 ? 'edited' : 'added'} (peer)`, recordId(kind, data).slice(0, 8));
    }
  }
  // A record that names another set's id, or carries fields no honest peer sends, goes no further.
  if (!refused) relayOnward(m, connId);
}

// A deletion applies only within the set its stamp names, and only when newer than the stored
// copy. One that removed nothing here (an unknown id, an older deletion) costs nothing more.
async function handleDelete(kind: RecordKind, m: SyncMessage, connId: string): Promise<void> {
  const data = m.data as Fields;
  const setId = liveSetOf(data);
  if (!(await holdsSet(setId)) || (await isRemoved(setId, connId))) return;
  const plan = await mergeIncomingDeletion(kind, setId!, data);
  if (plan.remove.length === 0) return;
  if (setId === state.currentSet) {
    redrawSoon(kind);
    addHistory(`${noun(kind)} deleted (peer)`, recordId(kind, data).slice(0, 8));
  }
  relayOnward(m, connId);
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
    const plan = await mergeIncomingRecords(kind, setId!, records, { complete: true, live: false });
    written = plan.put.length;
    if (data.reply !== true && isGiven(connId, setId)) sendReply(kind, setId!, plan, connId);
  }
  if (kind === 'pins') {
    delete window._pendingSet;
    await window._loadSetList?.();
  }
  if (written > 0 && setId === state.currentSet) redrawSoon(kind);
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
  const plans = await mergeIncomingTombstones(setId!, data.data as unknown[]);
  if (setId !== state.currentSet) return;
  if (plans.pins.remove.length > 0) redrawSoon('pins');
  if (plans.drawings.remove.length > 0) redrawSoon('drawings');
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
