// Sending: stamping for `_broadcast`, and cutting long messages into chunks that go out through
// each channel's queue.
import { core } from '../../shared/core';
import { state } from '../../shared/state';
import { connections } from '../connections';
import { CHUNK_FROM, splitIntoChunks, splitIntoLongChunks } from './chunks';
import { takesLongChunks } from './connection_limits';
import { isGiven } from './given_sets';
import { sendQueued, type Outgoing } from './outbox';

export interface Envelope {
  type: string;
  data?: unknown;
  _relay?: boolean;
}

// The texts of an envelope: itself below 16000 characters, else its chunks (long ones for peers that
// take them), each stamped with the time it is actually sent.
function outgoingOf(text: string, long: boolean): Outgoing[] {
  if (text.length < CHUNK_FROM) return [text];
  const id = core().generate_uuid();
  const { total, parts } = long ? splitIntoLongChunks(text, id) : splitIntoChunks(text, id);
  return parts.map((chunk, index) => ({
    size: chunk.length,
    make: () => JSON.stringify({ type: 'chunk', data: { id, index, total, chunk, ts: Date.now() } }),
  }));
}

// Sends an envelope to one connection, or to every connection whose channel is open (and that
// `admits`, when given).
export function sendEnvelope(envelope: Envelope, connId?: string, admits?: (connId: string) => boolean): void {
  let text: string | undefined;
  // Cut once for each kind of peer.
  const cut = new Map<boolean, Outgoing[]>();
  for (const [id, entry] of connections) {
    if (connId !== undefined && id !== connId) continue;
    if (admits && !admits(id)) continue;
    const dc = entry.dc;
    if (!dc || dc.readyState !== 'open') continue;
    text ??= JSON.stringify(envelope);
    const long = takesLongChunks(id);
    let items = cut.get(long);
    if (!items) cut.set(long, (items = outgoingOf(text, long)));
    sendQueued(dc, items);
  }
}

// The `_broadcast` hook: the caller's fields stamped with the open set and the time. What a message
// carries of a set goes only to connections given that set (`about`, the open set unless said);
// a `sync_request` only asks, and goes to everyone.
export function broadcastMessage(type: string, data?: Record<string, unknown>, connId?: string, about: string | undefined = state.currentSet): void {
  const setId = state.currentSet;
  if (setId === undefined) return;
  const admits = type === 'sync_request' ? undefined : (id: string) => isGiven(id, about);
  sendEnvelope({ type, data: { ...(data ?? {}), team_id: setId, ts: Date.now() } }, connId, admits);
}

// Runs `done` once everything queued so far for these connections (one, or all that `admits`)
// has been handed to their channels.
export function afterQueued(done: () => void, connId?: string, admits?: (connId: string) => boolean): void {
  let waiting = 1;
  const passed = (): void => {
    waiting -= 1;
    if (waiting === 0) done();
  };
  for (const [id, entry] of connections) {
    if (connId !== undefined && id !== connId) continue;
    if (admits && !admits(id)) continue;
    const dc = entry.dc;
    if (!dc || dc.readyState !== 'open') continue;
    waiting += 1;
    sendQueued(dc, [{ after: passed }]);
  }
  passed();
}
