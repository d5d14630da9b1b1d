// Joining: answer a host's offer (scanned, pasted, or from an invite link) and show the answer to
// carry back.
import { dialogButtonsHtml, openDialog } from '../../shared/dialog';
import { escapeHtml } from '../../shared/escape';
import { names, renderUI } from '../../shared/hooks';
import { state } from '../../shared/state';
import { answerOffer, parseConnectionCode, type AnswerResult } from '../connections';
import { postCrossTabAnswer } from './cross_tab';
import { codeFromJoinText, decodeBase64Url, joinFragment } from './invite_link';
import { showAnswerDialog, showPasteDialog, showProgressCard, showScanDialog } from './pairing_dialogs';
import { qrImageFor } from './qr_box';

export interface JoinDialogCallbacks {
  onSetReceived: (setId: string) => Promise<void> | void;
  onRenderUI: () => void;
}

export const JOIN_HINT = "Scan the host's QR code or paste their connection code.";

// "Join Peer": a set named by the offer opens when this side already knows it.
export function joinPeer(): void {
  showJoinDialog({
    onSetReceived: async (setId) => {
      if (names().has(setId)) await window._switchSet?.(setId);
    },
    onRenderUI: renderUI,
  });
}

export function showJoinDialog(callbacks: JoinDialogCallbacks): void {
  const dialog = openDialog({
    minWidth: 300,
    html:
      '<h3>Join Peer</h3>' +
      `<p>${escapeHtml(JOIN_HINT)}</p>` +
      '<div class="pairing-actions">' +
      '<button type="button" id="qr-join-scan">Scan Host QR</button>' +
      '<button type="button" id="qr-join-paste">Paste Code</button>' +
      '</div>' +
      dialogButtonsHtml([{ id: 'qr-join-close', text: 'Cancel' }]),
  });
  const on = (id: string, action: () => void): void =>
    dialog.panel.querySelector(`#${id}`)!.addEventListener('click', action);
  on('qr-join-scan', () => {
    dialog.close();
    showScanDialog("Scan Host's QR Code", (text) => void joinWith(text, callbacks), () => showJoinDialog(callbacks));
  });
  on('qr-join-paste', () => {
    dialog.close();
    showPasteDialog("Paste host's offer:", (text) => void joinWith(text, callbacks));
  });
  on('qr-join-close', dialog.close);
}

// The join step: a link, a compact code or a JSON code all lead to the same answer.
export async function joinWith(text: string, callbacks: JoinDialogCallbacks): Promise<void> {
  const code = codeFromJoinText(text);
  const removeCard = showProgressCard('Join Peer', 'Connecting...');
  try {
    const answer = await answerOffer(code, state.user.id, state.displayName);
    state.joinedConnections.add(answer.connId);
    removeCard();
    showAnswerDialog('Send Back', answer.compact, qrImageFor(answer.compact));
    if (answer.setId) await callbacks.onSetReceived(answer.setId);
    callbacks.onRenderUI();
  } catch {
    removeCard();
    alert('Failed to connect');
  }
}

// The id the answer carries back to the host: the offer's, even where this side filed its own
// entry under another id.
export function carriedConnId(answer: AnswerResult): string {
  try {
    return parseConnectionCode(answer.code).connId ?? answer.connId;
  } catch {
    return answer.connId;
  }
}

// Start-up: answers the offer in a "#join=" address. The answer also goes to the other tabs of
// this origin, so a host in one of them completes without the answer being carried back. A
// failure is only logged and leaves the address as it was.
export async function answerInviteLink(): Promise<void> {
  const encoded = joinFragment(window.location.hash);
  if (encoded === undefined) return;
  try {
    const offer = decodeBase64Url(encoded);
    const answer = await answerOffer(offer, state.user.id, state.displayName);
    state.joinedConnections.add(answer.connId);
    if (answer.setId) window._pendingJoinSet = answer.setId;
    postCrossTabAnswer({ type: 'answer', answer: answer.code, connId: carriedConnId(answer), name: state.displayName });
    showAnswerDialog('Connection Ready', answer.compact, qrImageFor(answer.compact));
    // A reload must not answer the same offer again.
    history.replaceState(null, '', window.location.pathname);
  } catch (error) {
    console.error('join error:', error);
  }
}
