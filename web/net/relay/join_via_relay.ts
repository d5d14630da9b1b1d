// Joining a relay room: wait for the host's offer, answer it through the relay, and leave the
// room. The connection then comes up directly between the two.
import { promptPassword } from '../../workspace/chrome/password_prompts';
import { showToast, toastColors } from '../../workspace/chrome/toast';
import { renderUI } from '../../workspace/hooks';
import { state } from '../../workspace/state';
import { answerOffer } from '../connections';
import { carriedConnId } from '../pairing/join';
import { readRoomLink } from './room_link';
import { openRelaySession, type RelayMessage, type RelaySession } from './relay_socket';

export const JOIN_PASSWORD_TITLE = 'Room password (leave blank if none)';
export const CONNECTED_VIA_RELAY = 'Connected via relay';

interface JoinRoom {
  ownClientId: unknown; // from `welcome`; null until one came
  answering: boolean;
}

export async function joinViaRelay(address: string, room: string): Promise<void> {
  const password = await promptPassword(JOIN_PASSWORD_TITLE);
  const joiner: JoinRoom = { ownClientId: null, answering: false };
  openRelaySession(address, {
    cardTitle: 'Join Peer',
    cardLine: 'Joining via relay...',
    room,
    password,
    onMessage: (message, session) => handleJoinMessage(joiner, message, session),
    onFailure: (error, session) => {
      console.error('Relay join error:', error);
      session.close();
      session.removeCard();
    },
    retry: () => void joinViaRelay(address, room),
  });
}

async function handleJoinMessage(joiner: JoinRoom, message: RelayMessage, session: RelaySession): Promise<void> {
  if (message.type === 'welcome') {
    joiner.ownClientId = message.clientId ?? null;
    return;
  }
  // One offer is answered; the socket is closing after it anyway.
  if (message.type !== 'offer' || typeof message.code !== 'string' || joiner.answering) return;
  joiner.answering = true;
  const answer = await answerOffer(message.code, state.user.id, state.displayName);
  state.joinedConnections.add(answer.connId);
  session.send({
    type: 'answer',
    code: answer.code,
    connId: carriedConnId(answer),
    from: joiner.ownClientId,
    display_name: state.displayName,
  });
  // The host's set opens at once and fills as its keys and records arrive.
  if (answer.setId) await window._switchSet?.(answer.setId);
  renderUI();
  session.close();
  session.removeCard();
  showToast(CONNECTED_VIA_RELAY, toastColors.success);
}

// Start-up: a "#relay=" address joins its room. The address is cleaned first, so a reload does not
// join again; a link without both parts is left alone.
export async function joinRoomLinkAtStartup(): Promise<void> {
  try {
    const link = readRoomLink(window.location.hash);
    if (!link) return;
    history.replaceState(null, '', window.location.pathname);
    await joinViaRelay(link.relay, link.room);
  } catch (error) {
    console.error('relay join error:', error);
  }
}
