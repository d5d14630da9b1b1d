// The peer list: connected peers with the map each has open, then known peers that are offline,
// each with a button to forget it.
import { deleteKnownPeer } from '../../store/database';
import { names } from '../../shared/hooks';
import { isOnline, knownPeerKey, state, type PeerEntry } from '../../shared/state';
import { escapeHtml } from '../../shared/escape';
import { removeFromMap } from '../key_rotation';

// The map a peer has open: its name, else the start of its id, else "?".
function peerSetLabel(setId: string | undefined): string {
  if (setId === undefined || setId === '') return '?';
  return names().get(setId) ?? String(setId).slice(0, 8);
}

// The maps this peer has been given, by name.
function givenLabel(connId: string): string {
  const sets = state.givenSets.get(connId);
  if (!sets || sets.size === 0) return '';
  return `<div class="peer-sets">Has: ${escapeHtml([...sets].map(peerSetLabel).join(', '))}</div>`;
}

// Offered for anyone with a known user id while a map is open.
const removeButton = (peer: PeerEntry): string =>
  peer.userId && state.currentSet !== undefined
    ? ` <button type="button" class="remove-peer" data-uid="${escapeHtml(peer.userId)}" data-name="${escapeHtml(peer.name)}">Remove from this map</button>`
    : '';

// The digits to compare with the same row on the peer's screen: equal digits mean the channel
// runs between the two of them and nobody else.
const COMPARE_HINT = 'Compare with the code on their screen: the same digits mean nobody stands between you';
function comparisonLabel(connId: string): string {
  const code = state.comparisonCodes.get(connId);
  return code === undefined ? '' : `<div class="peer-check" title="${escapeHtml(COMPARE_HINT)}">Code ${escapeHtml(code)}</div>`;
}

const onlineRow = (connId: string, peer: PeerEntry): string =>
  `<div class="peer-row" data-conn="${escapeHtml(connId)}"><span class="peer-dot online"></span>${escapeHtml(peer.name)} — ${escapeHtml(peerSetLabel(peer.setId))}` +
  `${removeButton(peer)}${givenLabel(connId)}${comparisonLabel(connId)}</div>`;

const knownRow = (peer: PeerEntry): string =>
  `<div class="peer-row"><span class="peer-dot offline"></span>${escapeHtml(peer.name)} ` +
  '<span class="peer-offline">(offline)</span> ' +
  `<button type="button" class="forget-peer" data-uid="${escapeHtml(peer.userId)}">×</button>${removeButton(peer)}</div>`;

export function renderPeerList(): void {
  const panel = document.getElementById('peer-list');
  if (!panel) return;
  const online: [string, PeerEntry][] = [];
  const known: PeerEntry[] = [];
  for (const [key, peer] of state.peers) {
    if (isOnline(peer)) online.push([key, peer]);
    else known.push(peer);
  }

  if (online.length === 0 && known.length === 0) {
    panel.className = '';
    panel.innerHTML = '';
    return;
  }
  panel.className = 'visible';
  let html = `<h4>Peers (${online.length})</h4>` + online.map(([key, peer]) => onlineRow(key, peer)).join('');
  if (known.length > 0) {
    html += `<h4 class="known-heading">Known (${known.length})</h4>` + known.map(knownRow).join('');
  }
  panel.innerHTML = html;
  panel.querySelectorAll<HTMLButtonElement>('.forget-peer').forEach((button) => {
    button.addEventListener('click', () => void forgetPeer(button.dataset.uid ?? ''));
  });
  panel.querySelectorAll<HTMLButtonElement>('.remove-peer').forEach((button) => {
    button.addEventListener('click', () => void removeFromMap(button.dataset.uid ?? '', button.dataset.name ?? ''));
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
