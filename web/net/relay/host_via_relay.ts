// Hosting through a relay room: every member that joins gets its own offer through the relay, and
// its answer comes back the same way, both sealed under the room's key. The socket stays open so
// the room link keeps working.
import { promptPassword } from '../../shared/password_prompts';
import { showToast, toastColors } from '../../shared/toast';
import { renderUI } from '../../shared/hooks';
import { state } from '../../shared/state';
import { applyAnswer, openOffer } from '../connections';
import { DEFAULT_PEER_NAME, showHostDialog } from '../pairing/host';
import { onPeerHandshake } from '../sync';
import { relayIceServers } from './relay_ice_servers';
import { makeRoomSecret, roomLink } from './room_link';
import { openRelaySession, type RelayMessage, type RelaySession } from './relay_socket';
import { AlteredCounter, openFrom, ROOM_ALTERED, roomKeys, sealFor, type RoomKeys } from './sealed_room';

export const HOST_PASSWORD_TITLE = 'Room password (optional)';
export const UNKNOWN_PEER_ANSWER = 'Received answer for unknown peer';

type ClientId = string | number;

// Client ids are the relay's own; text and numbers are both taken as they come.
const clientIdOf = (value: unknown): ClientId | undefined =>
  typeof value === 'string' || typeof value === 'number' ? value : undefined;

interface HostRoom {
  address: string;
  secret: Uint8Array; // goes only into the link
  keys: RoomKeys;
  altered: AlteredCounter;
  // Offers made in this room and not answered yet, by connection id.
  offered: Set<string>;
  // Connection id -> client id, for offers whose joiner is still in the room.
  waiting: Map<string, ClientId>;
  // The TURN servers of the latest welcome, for the offers of this room only.
  iceServers: RTCIceServer[];
  welcomed: boolean;
}

export async function hostViaRelay(address: string): Promise<void> {
  if (!state.currentSet) return;
  const secret = makeRoomSecret();
  const keys = roomKeys(secret, await promptPassword(HOST_PASSWORD_TITLE));
  const altered = new AlteredCounter(() => showToast(ROOM_ALTERED, toastColors.warning));
  const host: HostRoom = { address, secret, keys, altered, offered: new Set(), waiting: new Map(), iceServers: [], welcomed: false };
  openRelaySession(address, {
    cardTitle: 'Host Group',
    cardLine: 'Connecting relay...',
    join: { type: 'join', room: keys.room, pw: keys.token },
    onMessage: (message, session) => handleHostMessage(host, message, session),
    onFailure: (error) => console.error('Relay host error:', error),
    retry: () => void hostViaRelay(address),
  });
}

async function handleHostMessage(host: HostRoom, message: RelayMessage, session: RelaySession): Promise<void> {
  switch (message.type) {
    case 'welcome':
      // Again after a reconnect: the room and its dialog are the same; the TURN servers are new.
      host.iceServers = relayIceServers(message.ice_servers);
      if (!host.welcomed) openRoomDialog(host, session);
      host.welcomed = true;
      return;
    case 'peer_joined': {
      const clientId = clientIdOf(message.clientId);
      if (clientId !== undefined) await offerTo(host, clientId, session);
      return;
    }
    case 'peer_left':
      for (const [connId, clientId] of host.waiting) if (clientId === message.clientId) host.waiting.delete(connId);
      return;
    case 'answer':
      await applyRelayedAnswer(host, message);
      return;
    default:
      return;
  }
}

function openRoomDialog(host: HostRoom, session: RelaySession): void {
  const link = roomLink(host.address, host.secret);
  session.removeCard();
  showHostDialog(`Relay Room ${host.keys.room}`, link, link, {
    onPeerHandshake,
    onRenderUI: renderUI,
    onAddAnother: () => void hostViaRelay(host.address),
  });
}

async function offerTo(host: HostRoom, clientId: ClientId, session: RelaySession): Promise<void> {
  try {
    const offer = await openOffer(state.user.id, state.displayName, state.currentSet, host.iceServers);
    state.hostedConnections.add(offer.connId);
    host.offered.add(offer.connId);
    host.waiting.set(offer.connId, clientId);
    session.send({ type: 'offer', to: clientId, code: sealFor(host.keys, 'offer', { code: offer.code, connId: offer.connId }) });
  } catch (error) {
    console.error('offer failed:', error);
  }
}

// The offer an answer belongs to: named by its connId, or else the one waiting for its sender.
// An id that this room never offered counts as none, so a stray answer cannot complete (or
// invent) some other connection.
function answeredConnId(host: HostRoom, message: Record<string, unknown>): string | undefined {
  if (typeof message.connId === 'string' && host.offered.has(message.connId)) return message.connId;
  const from = clientIdOf(message.from);
  if (from === undefined) return undefined;
  for (const [connId, clientId] of host.waiting) if (clientId === from) return connId;
  return undefined;
}

// Only a sealed answer that opens is read; whatever the relay says beside it is not.
async function applyRelayedAnswer(host: HostRoom, relayed: RelayMessage): Promise<void> {
  const message = openFrom(host.keys, 'answer', relayed.code);
  if (message === undefined) {
    console.warn('relay room: an answer that does not open was dropped');
    host.altered.unopened();
    return;
  }
  host.altered.opened();
  const connId = answeredConnId(host, message);
  if (connId === undefined) {
    showToast(UNKNOWN_PEER_ANSWER, toastColors.warning);
    return;
  }
  if (typeof message.code !== 'string') throw new Error('answer without a code');
  await applyAnswer(connId, message.code);
  const name = typeof message.display_name === 'string' && message.display_name !== '' ? message.display_name : DEFAULT_PEER_NAME;
  onPeerHandshake(name, connId);
  host.offered.delete(connId);
  host.waiting.delete(connId);
  renderUI();
}
