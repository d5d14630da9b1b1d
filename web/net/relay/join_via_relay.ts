// Joining a relay room: wait for the host's offer, answer it through the relay, and leave the
// room. The connection then comes up directly between the two. In a room of today's links the
// offer and the answer are sealed under the room's key: an offer that does not open is never
// answered, and a room whose messages keep failing to open is left with a warning.
import { dialogButtonsHtml } from '../../shared/dialog';
import { escapeHtml } from '../../shared/escape';
import { promptPassword } from '../../shared/password_prompts';
import { showToast, toastColors } from '../../shared/toast';
import { renderUI } from '../../shared/hooks';
import { state } from '../../shared/state';
import { answerOffer } from '../connections';
import { carriedConnId } from '../pairing/join';
import { relayIceServers } from './relay_ice_servers';
import { readRoomLink } from './room_link';
import { joinMessage, openRelaySession, type RelayMessage, type RelaySession } from './relay_socket';
import { AlteredCounter, openFrom, ROOM_ALTERED, roomKeys, sealFor, type RoomKeys } from './sealed_room';

export const JOIN_PASSWORD_TITLE = 'Room password (leave blank if none)';
export const CONNECTED_VIA_RELAY = 'Connected via relay';
export const ROOM_ALTERED_DETAIL = 'Someone between you and the host changed what was sent. Nothing was connected; ask the host for a new link.';
export const OLD_ROOM_LINK = 'This is an older room link: the relay can read and change this pairing.';

interface JoinRoom {
  keys?: RoomKeys; // absent in a room of an older link, whose messages travel as they are
  ownClientId: unknown; // from `welcome`; null until one came
  iceServers: RTCIceServer[]; // TURN servers from `welcome`, for this pairing only
  answering: boolean;
  altered?: AlteredCounter;
}

// `room` is the room secret of today's links, or the room name of an older link.
export async function joinViaRelay(address: string, room: Uint8Array | string): Promise<void> {
  const password = await promptPassword(JOIN_PASSWORD_TITLE);
  const sealed = typeof room !== 'string';
  const keys = sealed ? roomKeys(room, password) : undefined;
  const joiner: JoinRoom = { keys, ownClientId: null, iceServers: [], answering: false };
  if (!sealed) console.warn('relay room: an older link; the relay can read this pairing');
  const session = openRelaySession(address, {
    cardTitle: 'Join Peer',
    cardLine: 'Joining via relay...',
    join: keys ? { type: 'join', room: keys.room, pw: keys.token } : joinMessage(room as string, password),
    ...(sealed ? {} : { warning: OLD_ROOM_LINK }),
    onMessage: (message, session) => handleJoinMessage(joiner, message, session),
    onFailure: (error, session) => {
      console.error('Relay join error:', error);
      joiner.altered?.stop();
      session.close();
      session.removeCard();
    },
    retry: () => void joinViaRelay(address, room),
  });
  if (session && keys) joiner.altered = new AlteredCounter(() => showAltered(session));
}

// The card says what happened and stays until closed; the socket is closed at once.
function showAltered(session: RelaySession): void {
  session.close();
  const panel = session.panel();
  if (!panel) return;
  panel.innerHTML =
    `<h3>${escapeHtml(ROOM_ALTERED)}</h3><p>${escapeHtml(ROOM_ALTERED_DETAIL)}</p>` + dialogButtonsHtml([{ id: 'relay-close', text: 'Close', primary: true }]);
  panel.querySelector('#relay-close')!.addEventListener('click', session.removeCard);
}

// The offer's code: opened from its seal in a sealed room, as it came in an older one.
function offerCode(joiner: JoinRoom, message: RelayMessage): string | undefined {
  if (!joiner.keys) return typeof message.code === 'string' ? message.code : undefined;
  const fields = openFrom(joiner.keys, 'offer', message.code);
  if (fields === undefined || typeof fields.code !== 'string') {
    console.warn('relay room: an offer that does not open was dropped');
    joiner.altered?.unopened();
    return undefined;
  }
  joiner.altered?.opened();
  return fields.code;
}

async function handleJoinMessage(joiner: JoinRoom, message: RelayMessage, session: RelaySession): Promise<void> {
  if (message.type === 'welcome') {
    joiner.ownClientId = message.clientId ?? null;
    joiner.iceServers = relayIceServers(message.ice_servers);
    return;
  }
  // One offer is answered; the socket is closing after it anyway.
  if (message.type !== 'offer' || joiner.answering) return;
  const code = offerCode(joiner, message);
  if (code === undefined) return;
  joiner.answering = true;
  joiner.altered?.stop();
  const answer = await answerOffer(code, state.user.id, state.displayName, joiner.iceServers);
  state.joinedConnections.add(answer.connId);
  const fields = { code: answer.code, connId: carriedConnId(answer), from: joiner.ownClientId, display_name: state.displayName };
  session.send(joiner.keys ? { type: 'answer', code: sealFor(joiner.keys, 'answer', fields) } : { type: 'answer', ...fields });
  // The host's set opens at once and fills as its keys and records arrive.
  if (answer.setId) await window._switchSet?.(answer.setId);
  renderUI();
  session.close();
  session.removeCard();
  showToast(CONNECTED_VIA_RELAY, toastColors.success);
}

// Start-up: a "#relay=" address joins its room. The address is cleaned first, so a reload does not
// join again; a link without a usable room is left alone.
export async function joinRoomLinkAtStartup(): Promise<void> {
  try {
    const link = readRoomLink(window.location.hash);
    if (!link) return;
    history.replaceState(null, '', window.location.pathname);
    await joinViaRelay(link.relay, 'secret' in link ? link.secret : link.room);
  } catch (error) {
    console.error('relay join error:', error);
  }
}
