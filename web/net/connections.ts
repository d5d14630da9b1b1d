// The peer connection manager: one RTCPeerConnection with one data channel "pins" per peer, set up
// by exchanging connection codes (the local description with the candidates gathered so far),
// with later candidates sent over the channel itself once it is open.
import { leanSdp } from './connection_codes';
import { builtInIceServers } from './ice_servers';
import { limits } from './limits';

export interface PeerConnection {
  pc: RTCPeerConnection;
  dc?: RTCDataChannel;
  setId?: string;
}

export interface ParsedCode {
  type: string;
  connId?: string;
  sdp: string;
  user_id?: string;
  display_name?: string;
  set_id?: string | null;
  setId?: string | null;
  [extra: string]: unknown;
}

export interface OfferResult {
  connId: string;
  code: string; // JSON form
  compact: string;
}

export interface AnswerResult {
  connId: string;
  setId?: string;
  code: string; // JSON form
  compact: string;
}

// `size` is the message's length as received, in characters.
export type MessageHandler = (message: unknown, connId: string, size: number) => void;
export type StateHandler = (connId: string, state: 'connected' | 'disconnected') => void;

// A code is made at most this long after negotiation starts; an unreachable STUN server would
// otherwise hold gathering open for tens of seconds. Later candidates go over the channel.
const GATHERING_WAIT_MS = 2000;
const CHANNEL_LABEL = 'pins';
const ICE_MESSAGE = '_ice';

// The connection table: every peer connection from offer or answer until its channel closes.
export const connections = new Map<string, PeerConnection>();

export const connectionCount = (): number => connections.size;
export const hasConnections = (): boolean => connections.size > 0;
export const hasConnection = (connId: string): boolean => connections.has(connId);
export const isChannelOpen = (connId: string): boolean => connections.get(connId)?.dc?.readyState === 'open';

// Ids of offers and answers still gathering: not in the table yet, but no longer free.
const negotiating = new Set<string>();
// Local candidates waiting for their connection's channel to open.
const pendingCandidates = new Map<string, RTCIceCandidateInit[]>();
// Callers waiting for an offer's answer to be in place (see whenDescribed).
const describedWaiters = new Map<string, (() => void)[]>();
let idCounter = 0;
let messageHandler: MessageHandler | undefined;
let stateHandler: StateHandler | undefined;
let iceOverride: RTCIceServer[] | undefined;
let relayOnly = false;

export function onPeerMessage(handler: MessageHandler): void {
  messageHandler = handler;
}

export function onPeerState(handler: StateHandler): void {
  stateHandler = handler;
}

// --- ICE configuration -------------------------------------------------------------------------

// Affects only connections created afterwards.
export function setIceServers(servers: readonly RTCIceServer[] | undefined | null): void {
  iceOverride = servers && servers.length > 0 ? servers.map((server) => ({ ...server })) : undefined;
}

// Only relayed candidates: peers never learn each other's addresses, and every connection goes
// through a TURN server. Affects only connections created afterwards.
export function setRelayOnly(on: boolean): void {
  relayOnly = on;
}

// `pairing`: servers that only this connection uses, in front of the configured ones (the TURN
// credentials a relay handed out for one pairing).
export function iceConfiguration(pairing: readonly RTCIceServer[] = []): RTCConfiguration {
  const servers = [...pairing, ...(iceOverride ?? builtInIceServers)];
  const config: RTCConfiguration = { iceServers: servers.map((server) => ({ ...server })) };
  if (relayOnly) config.iceTransportPolicy = 'relay';
  return config;
}

// --- Connection ids ----------------------------------------------------------------------------

const isTaken = (connId: string): boolean => connections.has(connId) || negotiating.has(connId);

// The counter never goes back; it skips ids that answered offers have already taken.
function nextConnId(): string {
  let connId: string;
  do {
    idCounter += 1;
    connId = String(idCounter);
  } while (isTaken(connId));
  return connId;
}

// --- Connection codes --------------------------------------------------------------------------

function encodeBase64(text: string): string {
  let binary = '';
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

function decodeBase64(encoded: string): string {
  const binary = atob(encoded);
  return new TextDecoder().decode(Uint8Array.from(binary, (c) => c.charCodeAt(0)));
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

function parseJson(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

// JSON form or compact form ("o|<id>|<base64 SDP>"; any letter but "o" reads as an answer).
export function parseConnectionCode(text: string): ParsedCode {
  const trimmed = text.trim();
  const json = parseJson(trimmed);
  if (json.ok) {
    const value = json.value;
    if (!isRecord(value) || typeof value.type !== 'string' || typeof value.sdp !== 'string') {
      throw new Error('Invalid connection code');
    }
    const { connId, ...rest } = value;
    const code: ParsedCode = { ...rest, type: value.type, sdp: value.sdp };
    if ((typeof connId === 'string' && connId !== '') || typeof connId === 'number') code.connId = String(connId);
    return code;
  }
  const parts = trimmed.split('|');
  if (parts.length !== 3) throw new Error('Invalid connection code');
  const [letter, connId, sdp] = parts as [string, string, string];
  const code: ParsedCode = { type: letter === 'o' ? 'offer' : 'answer', sdp };
  if (connId !== '') code.connId = connId;
  return code;
}

// The code's sdp is base64 of either the JSON of a whole description or of bare SDP text.
export function descriptionFromCode(code: ParsedCode): RTCSessionDescriptionInit {
  const decoded = decodeBase64(code.sdp);
  const json = parseJson(decoded);
  if (json.ok && isRecord(json.value) && 'type' in json.value && 'sdp' in json.value) {
    return { type: json.value.type as RTCSdpType, sdp: json.value.sdp as string };
  }
  return { type: code.type as RTCSdpType, sdp: decoded };
}

// The compact form goes into QR codes and links, where every character counts: its SDP leaves out
// the lines a data channel does not use. The JSON form keeps the description whole.
export function compactCode(type: 'offer' | 'answer', connId: string, sdp: string): string {
  return `${type === 'offer' ? 'o' : 'a'}|${connId}|${encodeBase64(leanSdp(sdp))}`;
}

const descriptionBase64 = (description: RTCSessionDescriptionInit): string =>
  encodeBase64(JSON.stringify({ type: description.type, sdp: description.sdp }));

function offerSetId(code: ParsedCode): string | undefined {
  const setId = code.set_id ?? code.setId;
  return typeof setId === 'string' && setId !== '' ? setId : undefined;
}

// --- Negotiation -------------------------------------------------------------------------------

function waitForGathering(pc: RTCPeerConnection): Promise<void> {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    const finish = (): void => {
      clearTimeout(timer);
      pc.removeEventListener('icegatheringstatechange', onChange);
      resolve();
    };
    const onChange = (): void => {
      if (pc.iceGatheringState === 'complete') finish();
    };
    const timer = setTimeout(finish, GATHERING_WAIT_MS);
    pc.addEventListener('icegatheringstatechange', onChange);
  });
}

const iceMessage = (candidates: RTCIceCandidateInit[]): string => JSON.stringify({ type: ICE_MESSAGE, data: candidates });

// A candidate goes out at once while the channel is open, else waits for the channel to open.
// Candidates of a connection that has ended (or whose id now belongs to another) are dropped.
function routeCandidates(connId: string, pc: RTCPeerConnection): void {
  pc.addEventListener('icecandidate', (event) => {
    if (!event.candidate) return; // end of gathering
    const candidate = event.candidate.toJSON();
    const entry = connections.get(connId);
    if (entry ? entry.pc !== pc : !negotiating.has(connId)) return;
    if (entry?.dc?.readyState === 'open') {
      entry.dc.send(iceMessage([candidate]));
      return;
    }
    const queue = pendingCandidates.get(connId) ?? [];
    queue.push(candidate);
    pendingCandidates.set(connId, queue);
  });
}

// A peer whose page or network went away without a word (its closing packets lost) leaves the
// channel open for good; the browser only reports the connection failed once its consent checks go
// unanswered. Such a connection ends as if its channel closed. "disconnected" is left alone: it
// recovers by itself when packets flow again.
function endOnFailure(connId: string, pc: RTCPeerConnection): void {
  pc.addEventListener('connectionstatechange', () => {
    if (pc.connectionState === 'failed' && connections.get(connId)?.pc === pc) closeConnection(connId);
  });
}

function isIceMessage(message: unknown): message is { type: string; data: unknown[] } {
  return isRecord(message) && message.type === ICE_MESSAGE && Array.isArray(message.data);
}

function attachChannel(connId: string, pc: RTCPeerConnection, dc: RTCDataChannel): void {
  const entry = connections.get(connId);
  if (entry && entry.pc === pc) entry.dc = dc;

  dc.addEventListener('open', () => {
    const queued = pendingCandidates.get(connId);
    if (queued && queued.length > 0) {
      pendingCandidates.delete(connId);
      dc.send(iceMessage(queued));
    }
    stateHandler?.(connId, 'connected');
  });

  // Only the channel the entry holds ends it: a late close of an older channel must not take a
  // newer connection filed under the same id out of the table.
  dc.addEventListener('close', () => {
    if (connections.get(connId)?.dc !== dc) return;
    connections.delete(connId);
    pendingCandidates.delete(connId);
    releaseDescribed(connId);
    stateHandler?.(connId, 'disconnected');
  });

  dc.addEventListener('message', (event: MessageEvent) => {
    if (typeof event.data !== 'string') return;
    const parsed = parseJson(event.data);
    if (!parsed.ok) return;
    const message = parsed.value;
    if (isIceMessage(message)) {
      // The candidates belong to this channel's own connection; one that cannot be added is dropped.
      for (const candidate of message.data) {
        try {
          pc.addIceCandidate(candidate as RTCIceCandidateInit).catch(() => {});
        } catch {
          // a malformed candidate throws before the promise exists
        }
      }
      return;
    }
    messageHandler?.(message, connId, event.data.length);
  });
}

// A failed negotiation leaves nothing behind: its id is released and its connection closed.
function abandon(connId: string, pc: RTCPeerConnection | undefined): void {
  pendingCandidates.delete(connId);
  pc?.close();
}

// Each connection costs the browser (and the desktop window) threads and descriptors: past the
// cap a new one is refused, as a browser refuses one, and nothing is set up.
function refuseOverCap(): void {
  if (connections.size + negotiating.size >= limits.liveConnections) {
    throw new DOMException('Too many peer connections', 'OperationError');
  }
}

// Ends a connection from this side (a peer over its caps): out of the table at once, and the
// state handler told, since a closed peer connection raises no event on its channel.
export function closeConnection(connId: string): void {
  const entry = connections.get(connId);
  if (!entry) return;
  connections.delete(connId);
  pendingCandidates.delete(connId);
  releaseDescribed(connId);
  try {
    entry.dc?.close();
    entry.pc.close();
  } catch {
    // Already closed.
  }
  stateHandler?.(connId, 'disconnected');
}

export async function openOffer(
  userId: string,
  displayName: string,
  setId: string | undefined,
  pairingIceServers: readonly RTCIceServer[] = [],
): Promise<OfferResult> {
  refuseOverCap();
  const connId = nextConnId();
  negotiating.add(connId);
  let pc: RTCPeerConnection | undefined;
  try {
    pc = new RTCPeerConnection(iceConfiguration(pairingIceServers));
    routeCandidates(connId, pc);
    endOnFailure(connId, pc);
    const dc = pc.createDataChannel(CHANNEL_LABEL);
    attachChannel(connId, pc, dc);
    await pc.setLocalDescription(await pc.createOffer());
    await waitForGathering(pc);
    // Read after the wait, so that the code carries the candidates gathered so far.
    const local = pc.localDescription;
    if (!local) throw new Error('No local description');
    connections.set(connId, { pc, dc, setId });
    const code = JSON.stringify({
      type: 'offer',
      connId,
      sdp: descriptionBase64(local),
      user_id: userId,
      display_name: displayName,
      set_id: setId ?? null,
    });
    return { connId, code, compact: compactCode('offer', connId, local.sdp) };
  } catch (error) {
    abandon(connId, pc);
    throw error;
  } finally {
    negotiating.delete(connId);
  }
}

// The answer always carries the offer's id back (the offerer finds its entry by it), but this side
// files the connection under that id only while it is free here; otherwise under a fresh id, so
// that no live connection is pushed out of the table. The result's connId is the id filed under.
export async function answerOffer(
  text: string,
  userId: string,
  displayName: string,
  pairingIceServers: readonly RTCIceServer[] = [],
): Promise<AnswerResult> {
  refuseOverCap();
  const code = parseConnectionCode(text);
  const remote = descriptionFromCode(code);
  const connId = code.connId !== undefined && !isTaken(code.connId) ? code.connId : nextConnId();
  const answerConnId = code.connId ?? connId;
  const setId = offerSetId(code);
  negotiating.add(connId);
  let pc: RTCPeerConnection | undefined;
  try {
    const answering = new RTCPeerConnection(iceConfiguration(pairingIceServers));
    pc = answering;
    routeCandidates(connId, answering);
    endOnFailure(connId, answering);
    let channel: RTCDataChannel | undefined;
    answering.addEventListener('datachannel', (event) => {
      channel = event.channel;
      attachChannel(connId, answering, event.channel);
    });
    await answering.setRemoteDescription(remote);
    await answering.setLocalDescription(await answering.createAnswer());
    await waitForGathering(answering);
    const local = answering.localDescription;
    if (!local) throw new Error('No local description');
    connections.set(connId, { pc: answering, dc: channel, setId });
    const answerCode = JSON.stringify({
      type: 'answer',
      connId: answerConnId,
      sdp: descriptionBase64(local),
      user_id: userId,
      display_name: displayName,
    });
    return { connId, setId, code: answerCode, compact: compactCode('answer', answerConnId, local.sdp) };
  } catch (error) {
    abandon(connId, pc);
    throw error;
  } finally {
    negotiating.delete(connId);
  }
}

// Completes the offering side. Unknown ids (never offered, or already closed) are ignored; an
// entry that already has its remote description is refused, as the browser refuses a second answer.
export async function applyAnswer(connId: string, text: string): Promise<void> {
  const code = parseConnectionCode(text);
  const entry = connections.get(connId);
  if (!entry) return;
  if (entry.pc.remoteDescription) {
    throw new DOMException(`Connection ${connId} already has its answer`, 'InvalidStateError');
  }
  await entry.pc.setRemoteDescription(descriptionFromCode(code));
  if (connections.get(connId) === entry) releaseDescribed(connId);
}

function releaseDescribed(connId: string): void {
  const waiters = describedWaiters.get(connId);
  describedWaiters.delete(connId);
  for (const resolve of waiters ?? []) resolve();
}

// Resolves once the connection has both descriptions, or has ended. The offering side's channel can
// report open a moment before its answer is in place (seen on a loaded machine), and what needs the
// peer's description (the comparison code) waits for it here.
export function whenDescribed(connId: string): Promise<void> {
  const pc = connections.get(connId)?.pc;
  if (!pc || pc.remoteDescription) return Promise.resolve();
  return new Promise((resolve) => {
    describedWaiters.set(connId, [...(describedWaiters.get(connId) ?? []), resolve]);
  });
}

// --- Sending -----------------------------------------------------------------------------------

// Sends to every open channel, or to the one given. Channels not open yet are skipped: the message
// is lost for them. A send that throws (a message above the channel's size limit) propagates, and
// the entries after it are not served; the sync layer cuts large messages into chunks first.
export function sendToPeers(message: unknown, connId?: string): void {
  for (const [id, entry] of connections) {
    if (connId !== undefined && id !== connId) continue;
    if (entry.dc?.readyState === 'open') entry.dc.send(JSON.stringify(message));
  }
}

// --- Comparison codes --------------------------------------------------------------------------

// Both session descriptions of a connection, for the digits both ends compare.
export function descriptionsOf(connId: string): { local?: string; remote?: string } {
  const pc = connections.get(connId)?.pc;
  return { local: pc?.localDescription?.sdp, remote: pc?.remoteDescription?.sdp };
}
