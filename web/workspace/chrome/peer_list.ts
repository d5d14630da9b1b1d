// The peer list: connected peers with the map each has open, then known peers that are offline,
// each with a button to forget it.
import { deleteKnownPeer } from '../../store/database';
import { names } from '../hooks';
import { isOnline, knownPeerKey, state, type PeerEntry } from '../state';
import { escapeHtml } from './escape';

// The map a peer has open: its name, else the start of its id, else "?".
function peerSetLabel(setId: string | undefined): string {
  if (setId === undefined || setId === '') return '?';
  return names().get(setId) ?? String(setId).slice(0, 8);
}

const onlineRow = (peer: PeerEntry): string =>
  `<div class="peer-row"><span class="peer-dot online"></span>${escapeHtml(peer.name)} — ${escapeHtml(peerSetLabel(peer.setId))}</div>`;

const knownRow = (peer: PeerEntry): string =>
  `<div class="peer-row"><span class="peer-dot offline"></span>${escapeHtml(peer.name)} ` +
  '<span class="peer-offline">(offline)</span> ' +
  `<button type="button" class="forget-peer" data-uid="${escapeHtml(peer.userId)}">×</button></div>`;

export function renderPeerList(): void {
  const panel = document.getElementById('peer-list');
  if (!panel) return;
  const online: PeerEntry[] = [];
  const known: PeerEntry[] = [];
  for (const peer of state.peers.values()) (isOnline(peer) ? online : known).push(peer);

  if (online.length === 0 && known.length === 0) {
    panel.className = '';
    panel.innerHTML = '';
    return;
  }
  panel.className = 'visible';
  let html = `<h4>Peers (${online.length})</h4>` + online.map(onlineRow).join('');
  if (known.length > 0) {
    html += `<h4 class="known-heading">Known (${known.length})</h4>` + known.map(knownRow).join('');
  }
  panel.innerHTML = html;
  panel.querySelectorAll<HTMLButtonElement>('.forget-peer').forEach((button) => {
    button.addEventListener('click', () => void forgetPeer(button.dataset.uid ?? ''));
  });
}

// Deletes a known peer and drops it from the list; if the store refuses, it stays listed.
export async function forgetPeer(userId: string): Promise<void> {
  if (userId === '') return;
  try {
    await deleteKnownPeer(userId);
  } catch (error) {
    console.error('forget peer failed:', error);
    return;
  }
  state.peers.delete(knownPeerKey(userId));
  renderPeerList();
}
