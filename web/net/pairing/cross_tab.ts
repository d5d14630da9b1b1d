// The cross-tab channel: a joiner that opened an invite link in another tab of this origin posts
// its answer here, and the host tab completes its pending offer without the answer being carried
// back by hand. The channel stays open for the life of the page.
import { renderUI } from '../../shared/hooks';
import { state } from '../../shared/state';
import { applyAnswer } from '../connections';
import { onPeerHandshake } from '../sync';
import { DEFAULT_PEER_NAME, hostGroup } from './host';

export const CROSS_TAB_CHANNEL = 'roamlet-room';

export interface CrossTabAnswer {
  type: 'answer';
  answer: string; // JSON answer code
  connId: string; // the host's offer id, as the answer carries it
  name: string; // the joiner's display name
}

let channel: BroadcastChannel | undefined;

// Opens the channel once; browsers without BroadcastChannel simply have no cross-tab short cut.
export function openCrossTabChannel(): void {
  if (channel || typeof BroadcastChannel === 'undefined') return;
  channel = new BroadcastChannel(CROSS_TAB_CHANNEL);
  channel.addEventListener('message', (event: MessageEvent) => void completeFromOtherTab(event.data));
}

export function postCrossTabAnswer(message: CrossTabAnswer): void {
  channel?.postMessage(message);
}

// Completes the pending manual offer with an answer from another tab. Anything else, including
// answers to other offers, is ignored; the host dialog that may be showing stays open.
export async function completeFromOtherTab(message: unknown): Promise<void> {
  const m = message as Partial<CrossTabAnswer> | null;
  const pending = state.pendingConnId;
  if (m?.type !== 'answer' || pending === undefined || m.connId !== pending || typeof m.answer !== 'string') return;
  const name = typeof m.name === 'string' && m.name !== '' ? m.name : DEFAULT_PEER_NAME;
  try {
    await applyAnswer(pending, m.answer);
  } catch (error) {
    console.error('cross-tab answer failed:', error);
    return;
  }
  onPeerHandshake(name, pending);
  if (state.pendingConnId === pending) state.pendingConnId = undefined;
  renderUI();
  if (confirm(`${name} connected! Add another?`)) void hostGroup();
}
