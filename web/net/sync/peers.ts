// The peer table's life: connection events, the host's handshake, `peer_info`, and mesh formation
// (a host introduces each newcomer to its other peers, who offer it a direct connection).
import { putKnownPeer } from '../../store/database';
import { showToast, toastColors } from '../../shared/toast';
import { renderPeerList, renderUI } from '../../shared/hooks';
import { isOnline, knownPeerKey, state } from '../../shared/state';
import { comparisonCode } from '../comparison_code';
import { answerOffer, applyAnswer, closeConnection, descriptionsOf, hasConnection, isChannelOpen, openOffer, sendToPeers, whenDescribed } from '../connections';
import { limits } from '../limits';
import { dropChunksOf } from './chunks';
import { claimUserId, connectionOpened, firstPeerInfo, notePeerChunkLength, forgetConnection, meshOfferAnswered, meshOffersPending, trackMeshOffer } from './connection_limits';
import { pushFullState } from './full_state';
import { forgetGiven, giveSet } from './given_sets';

const PUSH_ON_CONNECT_MS = 300;
const PUSH_AFTER_HANDSHAKE_MS = 500;

const peerInfo = () => ({
  type: 'peer_info',
  // max_chunk: the longest chunk slice, in characters, this side takes.
  data: { display_name: state.displayName, set_id: state.currentSet ?? null, user_id: state.user.id, max_chunk: limits.chunkLength },
});

const logged = (prefix: string) => (error: unknown) => console.error(prefix, error);

// A live peer bearing this user id. Offline placeholders do not count: a returning peer is
// introduced and offered mesh connections like a new one.
function livePeerWithUser(userId: string): string | undefined {
  for (const [key, peer] of state.peers) if (isOnline(peer) && peer.userId === userId) return key;
  return undefined;
}

// The comparison code of a live connection, kept for the peer list; false while a description is
// missing.
function keepComparisonCode(connId: string): boolean {
  const { local, remote } = descriptionsOf(connId);
  const code = comparisonCode(local, remote);
  if (code === undefined || !hasConnection(connId)) return false;
  state.comparisonCodes.set(connId, code);
  return true;
}

export function onConnectionState(connId: string, change: 'connected' | 'disconnected'): void {
  if (change === 'connected') {
    connectionOpened(connId);
    meshOfferAnswered(connId);
    if (!keepComparisonCode(connId)) {
      void whenDescribed(connId).then(() => {
        if (keepComparisonCode(connId)) renderPeerList();
      });
    }
    // The set open as the pairing completes is the one this peer is given.
    giveSet(connId, state.currentSet);
    sendToPeers(peerInfo(), connId);
    setTimeout(() => void pushFullState(undefined, connId).catch(logged('push failed:')), PUSH_ON_CONNECT_MS);
    showToast('Peer connected', toastColors.success);
    renderPeerList();
    renderUI();
    return;
  }
  state.hostedConnections.delete(connId);
  state.joinedConnections.delete(connId);
  state.peers.delete(connId);
  state.comparisonCodes.delete(connId);
  dropChunksOf(connId);
  forgetConnection(connId);
  forgetGiven(connId);
  renderPeerList();
  renderUI();
}

// The host's side of a completed pairing. The joiner's own `peer_info` may have arrived first: it
// names the peer with its user id, which the answer does not carry, so it is kept.
export function onPeerHandshake(name: string | undefined, connId: string): void {
  if (state.peers.get(connId)?.userId === undefined) state.peers.set(connId, { name: name || 'Peer', setId: state.currentSet });
  renderPeerList();
  sendToPeers(peerInfo(), connId);
  setTimeout(() => void pushFullState().catch(logged('push failed:')), PUSH_AFTER_HANDSHAKE_MS);
}

export function handlePeerInfo(data: Record<string, unknown>, connId: string): void {
  const userId = data.user_id as string;
  const displayName = data.display_name as string;
  // One connection is one person: a second user id on it would only fill the known-peer list.
  if (!claimUserId(connId, userId)) return;
  notePeerChunkLength(connId, data.max_chunk);
  // Ours went out when the channel opened; once more in reply, so that one that got lost on the way
  // (sent in the instant the channel opened) does not leave this side nameless on the other.
  if (firstPeerInfo(connId)) sendToPeers(peerInfo(), connId);
  const known = livePeerWithUser(userId) !== undefined;
  state.peers.set(connId, { name: displayName, setId: typeof data.set_id === 'string' ? data.set_id : undefined, userId });
  void putKnownPeer({ user_id: userId, display_name: displayName, last_seen: Date.now() }).catch(logged('putKnownPeer failed:'));
  state.peers.delete(knownPeerKey(userId));
  if (state.hostedConnections.has(connId) && userId !== '' && !known) {
    for (const key of state.peers.keys()) {
      if (key !== connId) sendToPeers({ type: 'new_peer_mesh', data: { user_id: userId, display_name: displayName } }, key);
    }
  }
  renderPeerList();
}

// Only the host this side joined introduces newcomers, only newcomers not connected already, and
// only while few introductions wait for an answer; an offer nobody answers is ended in time.
export async function handleNewPeerMesh(data: Record<string, unknown>, connId: string): Promise<void> {
  const userId = data.user_id as string;
  if (!state.joinedConnections.has(connId)) return;
  if (userId === state.user.id || livePeerWithUser(userId) !== undefined) return;
  if (meshOffersPending() >= limits.pendingMeshOffers) return;
  try {
    const offer = await openOffer(state.user.id, state.displayName, state.currentSet);
    trackMeshOffer(offer.connId, () => {
      if (!isChannelOpen(offer.connId)) closeConnection(offer.connId);
    });
    sendToPeers({
      type: 'mesh_offer',
      data: { offer: offer.code, from_user: state.user.id, from_name: state.displayName, for_user: userId, connId: offer.connId },
    });
  } catch (error) {
    console.error('offer failed:', error);
  }
}

// Sends a message on to the live peer bearing `userId`; dropped when there is none.
function forwardTo(userId: unknown, message: unknown): void {
  if (typeof userId !== 'string') return;
  const key = livePeerWithUser(userId);
  if (key !== undefined) sendToPeers(message, key);
}

export async function handleMeshOffer(message: { data: Record<string, unknown> }, connId: string): Promise<void> {
  const data = message.data;
  const forUser = data.for_user;
  if (forUser !== state.user.id && typeof forUser === 'string' && forUser !== '') {
    forwardTo(forUser, message);
    return;
  }
  // Answered only when meant for this side, brought by the host it joined, from someone not
  // connected already, and while few introductions wait; the connection ends if its channel does not
  // open in time.
  if (forUser !== state.user.id || !state.joinedConnections.has(connId)) return;
  if (typeof data.from_user !== 'string' || livePeerWithUser(data.from_user) !== undefined) return;
  if (meshOffersPending() >= limits.pendingMeshOffers) return;
  try {
    const answer = await answerOffer(data.offer as string, state.user.id, state.displayName);
    trackMeshOffer(answer.connId, () => {
      if (!isChannelOpen(answer.connId)) closeConnection(answer.connId);
    });
    sendToPeers({ type: 'mesh_answer', data: { answer: answer.code, to_user: data.from_user, offer_connId: data.connId } }, connId);
  } catch (error) {
    console.error('mesh answer failed:', error);
  }
}

export async function handleMeshAnswer(message: { data: Record<string, unknown> }): Promise<void> {
  const data = message.data;
  const toUser = data.to_user;
  if (toUser === state.user.id || toUser === undefined || toUser === '') {
    const connId = data.offer_connId;
    if (typeof connId === 'string' && hasConnection(connId)) await applyAnswer(connId, data.answer as string);
    return;
  }
  forwardTo(toUser, message);
}
