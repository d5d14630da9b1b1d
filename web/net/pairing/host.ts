// Hosting: make an offer, show it as link, QR code and code, and complete it with the answer that
// the joiner sends back (scanned or pasted).
import { dialogButtonsHtml, openDialog } from '../../shared/dialog';
import { escapeHtml } from '../../shared/escape';
import { renderUI } from '../../shared/hooks';
import { state } from '../../shared/state';
import { applyAnswer, openOffer } from '../connections';
import { onPeerHandshake } from '../sync';
import { inviteLink } from './invite_link';
import { copyToClipboard, showPasteDialog, showProgressCard, showScanDialog } from './pairing_dialogs';
import { fillQrBox, qrImageFor } from './qr_box';

export interface HostDialogCallbacks {
  onPeerHandshake: (name: string, connId: string) => void;
  onRenderUI: () => void;
  onAddAnother?: () => void;
}

export const DEFAULT_PEER_NAME = 'Peer';

// Runs the hosting flow for the open set; does nothing while no set is open.
export async function hostGroup(): Promise<void> {
  if (!state.currentSet) return;
  const removeCard = showProgressCard('Host Group', 'Preparing connection...');
  try {
    const offer = await openOffer(state.user.id, state.displayName, state.currentSet);
    state.hostedConnections.add(offer.connId);
    state.pendingConnId = offer.connId;
    const link = inviteLink(offer.compact);
    removeCard();
    showHostDialog(offer.connId, offer.compact, link, {
      onPeerHandshake,
      onRenderUI: renderUI,
      onAddAnother: () => void hostGroup(),
    });
  } catch (error) {
    removeCard();
    alert(`Failed: ${errorMessage(error)}`);
  }
}

function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  const message = (error as { message?: unknown } | null)?.message;
  return String(message ?? error);
}

// The host dialog. `connId` is the connection the answer completes when no manual offer is
// pending; `text` fills the text area and "Copy Code"; `link` is the QR code and "Copy Link".
export function showHostDialog(connId: string, text: string, link: string, callbacks: HostDialogCallbacks): void {
  const reopen = (): void => showHostDialog(connId, text, link, callbacks);
  const dialog = openDialog({
    minWidth: 320,
    html:
      '<h3>Host Group</h3>' +
      '<div id="qr-host-box" class="qr-box"></div>' +
      `<textarea id="qr-host-ct" rows="4" readonly>${escapeHtml(text)}</textarea>` +
      '<div class="pairing-actions">' +
      '<button type="button" id="qr-host-link">Copy Link</button>' +
      '<button type="button" id="qr-host-code">Copy Code</button>' +
      '<button type="button" id="qr-host-scan">Scan Response QR</button>' +
      '</div>' +
      dialogButtonsHtml([
        { id: 'qr-host-paste', text: 'Paste Answer', primary: true },
        { id: 'qr-host-close', text: 'Close' },
      ]),
  });
  const panel = dialog.panel;
  const area = panel.querySelector<HTMLTextAreaElement>('#qr-host-ct')!;
  fillQrBox(panel.querySelector<HTMLElement>('#qr-host-box')!, qrImageFor(link));
  const on = (id: string, action: () => void): void => panel.querySelector(`#${id}`)!.addEventListener('click', action);
  on('qr-host-link', () => copyToClipboard(link));
  on('qr-host-code', () => copyToClipboard(area.value));
  on('qr-host-scan', () => {
    dialog.close();
    showScanDialog("Scan Peer's Response QR", (answer) => void completeWithAnswer(answer, connId, callbacks), reopen);
  });
  on('qr-host-paste', () => {
    dialog.close();
    showPasteDialog("Paste peer's answer:", (answer) => void completeWithAnswer(answer, connId, callbacks));
  });
  on('qr-host-close', dialog.close);
}

// The peer's name from an answer: a JSON answer may name its user; compact answers name nobody.
export function peerNameFromAnswer(text: string): string {
  if (text.startsWith('a|') || text.startsWith('o|')) return DEFAULT_PEER_NAME;
  try {
    const parsed: unknown = JSON.parse(text);
    const name = (parsed as { display_name?: unknown } | null)?.display_name;
    return typeof name === 'string' && name !== '' ? name : DEFAULT_PEER_NAME;
  } catch {
    return DEFAULT_PEER_NAME;
  }
}

// The answer step: apply the answer to the pending manual offer (else to the dialog's own
// connection), hand the connection to the sync protocol, and offer to add another peer.
export async function completeWithAnswer(text: string, connId: string, callbacks: HostDialogCallbacks): Promise<void> {
  const name = peerNameFromAnswer(text);
  const target = state.pendingConnId ?? connId;
  try {
    await applyAnswer(target, text);
  } catch {
    alert('Invalid answer data');
    return;
  }
  callbacks.onPeerHandshake(name, target);
  if (state.pendingConnId === target) state.pendingConnId = undefined;
  callbacks.onRenderUI();
  if (callbacks.onAddAnother && confirm(`${name} connected! Add another peer?`)) callbacks.onAddAnother();
}
