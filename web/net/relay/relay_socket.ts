// One WebSocket to a relay, shared by hosting and joining: the progress card while connecting,
// `join` on opening and on every `hello`, and the ways the socket can end.
import { dialogButtonsHtml } from '../../shared/dialog';
import { escapeHtml } from '../../shared/escape';
import { openProgressCard } from '../pairing/pairing_dialogs';
import { reconnectDelay } from './reconnect';

export type RelayMessage = { type: string } & Record<string, unknown>;

export interface RelayFlow {
  cardTitle: string;
  cardLine: string;
  join: Record<string, unknown>; // sent on opening and on every `hello`
  warning?: string; // shown on the card under its line
  // Every message but `hello`. A rejection is handed to onFailure.
  onMessage: (message: RelayMessage, session: RelaySession) => Promise<void> | void;
  onFailure: (error: unknown, session: RelaySession) => void;
  // "Retry" in the "Relay unreachable" dialog: the same flow from its start.
  retry: () => void;
}

export interface RelaySession {
  send: (message: Record<string, unknown>) => void;
  // A closing by this side: the socket's own close event then does nothing more.
  close: () => void;
  removeCard: () => void;
  // The card's panel while it shows, for flows that turn it into a message of their own.
  panel: () => HTMLDivElement | undefined;
}

export const INVALID_RELAY_URL = 'Invalid relay URL';
export const RELAY_UNREACHABLE = 'Relay unreachable';
export const RELAY_FULL = 'Relay full';

// The socket address: the configured one with one trailing "/" removed.
export function relaySocketUrl(address: string): string {
  return address.endsWith('/') ? address.slice(0, -1) : address;
}

export function joinMessage(room: string, password: string): Record<string, unknown> {
  return password === '' ? { type: 'join', room } : { type: 'join', room, pw: password };
}

// JSON objects with a text `type`; anything else from the relay is not a message of ours.
export function parseRelayMessage(data: unknown): RelayMessage | undefined {
  if (typeof data !== 'string') return undefined;
  try {
    const parsed: unknown = JSON.parse(data);
    if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return undefined;
    return typeof (parsed as { type?: unknown }).type === 'string' ? (parsed as RelayMessage) : undefined;
  } catch {
    return undefined;
  }
}

// Opens the socket under a progress card. Returns undefined when the address is refused at once
// (the card is gone and the user was told). Once in its room (welcomed), a socket that ends
// without our asking is opened again on the same address, after reconnectDelay, and joins again:
// the flow then gets a new `welcome`.
export function openRelaySession(address: string, flow: RelayFlow): RelaySession | undefined {
  const card = openProgressCard(flow.cardTitle, flow.cardLine);
  if (flow.warning !== undefined) {
    const warning = document.createElement('p');
    warning.className = 'relay-warning';
    warning.textContent = flow.warning;
    card.panel.appendChild(warning);
  }
  const url = relaySocketUrl(address);
  let socket: WebSocket;
  try {
    socket = new WebSocket(url);
  } catch {
    card.remove();
    alert(INVALID_RELAY_URL);
    return undefined;
  }

  let closedByUs = false;
  let unreachableShowing = false;
  let welcomed = false; // in the room at least once: an unasked end is then reconnected
  let attempt = 0;
  let retryTimer: ReturnType<typeof setTimeout> | undefined;
  const session: RelaySession = {
    send: (message) => {
      if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
    },
    close: () => {
      closedByUs = true;
      clearTimeout(retryTimer);
      socket.close();
    },
    removeCard: card.remove,
    panel: () => (card.isShowing() ? card.panel : undefined),
  };
  const sendJoin = (): void => session.send(flow.join);

  // The card becomes a dialog with Retry and Close; it stays when the socket then closes.
  const showUnreachable = (title = RELAY_UNREACHABLE): void => {
    unreachableShowing = true;
    card.panel.innerHTML =
      `<h3>${escapeHtml(title)}</h3>` +
      dialogButtonsHtml([
        { id: 'relay-close', text: 'Close' },
        { id: 'relay-retry', text: 'Retry', primary: true },
      ]);
    const leave = (): void => {
      session.close();
      card.remove();
    };
    card.panel.querySelector('#relay-retry')!.addEventListener('click', () => {
      leave();
      flow.retry();
    });
    card.panel.querySelector('#relay-close')!.addEventListener('click', leave);
  };

  const reconnect = (): void => {
    retryTimer = setTimeout(() => {
      if (closedByUs) return;
      try {
        socket = new WebSocket(url);
      } catch {
        return; // the address was taken before: it is not refused now
      }
      listen(socket);
    }, reconnectDelay(attempt++));
  };

  // Events of a socket that has been replaced by a newer one are not ours any more.
  const listen = (own: WebSocket): void => {
    own.addEventListener('open', () => {
      if (own === socket) sendJoin();
    });
    own.addEventListener('message', (event: MessageEvent) => {
      if (own === socket) onMessage(event);
    });
    own.addEventListener('error', () => {
      if (own === socket && !welcomed) onError();
    });
    own.addEventListener('close', () => {
      if (own !== socket || closedByUs || unreachableShowing) return;
      if (welcomed) return reconnect();
      card.remove();
    });
  };

  const onMessage = (event: MessageEvent): void => {
    const message = parseRelayMessage(event.data);
    if (!message) return;
    if (message.type === 'welcome') {
      welcomed = true;
      attempt = 0;
    }
    if (message.type === 'hello') {
      sendJoin();
      return;
    }
    // The relay turned the join away for want of room. Its own words are not shown: only ours.
    if (message.type === 'error' && message.message === RELAY_FULL) {
      // Coming back into its room, the client asks again later (the relay may be catching up).
      if (welcomed) {
        clearTimeout(retryTimer);
        retryTimer = setTimeout(() => !closedByUs && sendJoin(), reconnectDelay(attempt++));
        return;
      }
      if (card.isShowing() && !card.panel.querySelector('button')) showUnreachable(RELAY_FULL);
      return;
    }
    Promise.resolve()
      .then(() => flow.onMessage(message, session))
      .catch((error: unknown) => flow.onFailure(error, session));
  };
  const onError = (): void => {
    if (closedByUs || !card.isShowing() || card.panel.querySelector('button')) return;
    showUnreachable();
  };
  listen(socket);
  return session;
}
