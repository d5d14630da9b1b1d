// The tabs row: the open map's name, a green dot while an online peer has it open, and the
// button that opens the Saved Maps dialog.
import { names } from '../../shared/hooks';
import { showSetsDialog } from '../sets_dialog';
import { isOnline, state } from '../../shared/state';
import { escapeHtml } from '../../shared/escape';

const NAME_LIMIT = 40;

// Cut by code points, so that a name is never split inside a character.
const cut = (text: string, limit: number): string => Array.from(text).slice(0, limit).join('');

function openSetShared(): boolean {
  const setId = state.currentSet;
  if (setId === undefined) return false;
  for (const peer of state.peers.values()) if (isOnline(peer) && peer.setId === setId) return true;
  return false;
}

export function renderTabsRow(): void {
  const row = document.getElementById('tabs-row');
  if (!row) return;
  const setId = state.currentSet;
  const name = (setId === undefined ? undefined : names().get(setId)) ?? 'No map';
  const dot = openSetShared() ? ' <span class="set-online-dot">●</span>' : '';
  row.innerHTML =
    '<div class="current-set-bar">' +
    `<span class="current-set-name">${escapeHtml(cut(String(name), NAME_LIMIT))}${dot}</span>` +
    '<button type="button" class="sets-open-btn">🗺 Maps</button>' +
    '</div>';
  row.querySelector('.sets-open-btn')?.addEventListener('click', () => showSetsDialog());
}
