// The top bar: the display name, the peer status and the action buttons.
import { putProfile } from '../../store/database';
import { exportSet } from '../export/export_set';
import { importSet } from '../export/import_set';
import { connectionCount, hostGroup, joinPeer, openConnectionSettings, renderUI } from '../../shared/hooks';
import { rotateSetKeys } from '../key_rotation';
import { state } from '../../shared/state';
import { escapeHtml } from '../../shared/escape';
import { hasInstallPrompt, showInstallPrompt } from './install_prompt';

export const DEFAULT_DISPLAY_NAME = 'Me';

export function peerStatusText(count: number): string {
  if (count === 0) return '○ no peer';
  return count === 1 ? '● 1 peer' : `● ${count} peers`;
}

interface BarButton {
  id: string;
  text: string;
  className?: string;
  onClick?: () => void;
}

function barButtons(count: number): BarButton[] {
  const buttons: BarButton[] = [
    // With a relay address set, hosting opens a relay room instead of showing a code.
    { id: 'host-group', text: 'Host Group', onClick: hostGroup },
    { id: 'join-peer', text: 'Join Peer', onClick: joinPeer },
    { id: 'export-btn', text: 'Export', onClick: () => void exportSet() },
    { id: 'import-btn', text: 'Import', onClick: importSet },
    { id: 'rotate-btn', text: 'Rotate Keys', onClick: () => void rotateSetKeys() },
    { id: 'ice-btn', text: '⚙', onClick: openConnectionSettings },
  ];
  if (count > 0) {
    buttons.push({
      id: 'follow-btn',
      text: state.followMap ? 'Following' : 'Follow',
      className: state.followMap ? 'following' : undefined,
      onClick: toggleFollow,
    });
  }
  if (hasInstallPrompt()) {
    buttons.push({ id: 'install-btn', text: 'Install', onClick: () => void showInstallPrompt() });
  }
  return buttons;
}

function toggleFollow(): void {
  state.followMap = !state.followMap;
  renderUI();
}

// Commits a changed name: blanks become the default. A failed store write keeps the new name in
// memory for this page.
export async function commitDisplayName(value: string): Promise<void> {
  const name = value.trim() || DEFAULT_DISPLAY_NAME;
  state.displayName = name;
  try {
    await putProfile({ user_id: state.user.id, display_name: name });
  } catch (error) {
    console.error('putProfile failed:', error);
  }
}

export function renderTopBar(): void {
  const bar = document.getElementById('top-bar');
  if (!bar) return;
  const count = connectionCount();
  const buttons = barButtons(count);
  const statusClass = count > 0 ? 'connected' : 'alone';
  bar.innerHTML =
    `<input id="name-input" type="text" size="10" value="${escapeHtml(state.displayName)}">` +
    `<span class="peer-status ${statusClass}">${escapeHtml(peerStatusText(count))}</span>` +
    buttons
      .map(
        ({ id, text, className }) =>
          `<button type="button" id="${escapeHtml(id)}"${className ? ` class="${escapeHtml(className)}"` : ''}>${escapeHtml(text)}</button>`,
      )
      .join('');

  const input = bar.querySelector<HTMLInputElement>('#name-input');
  input?.addEventListener('change', () => {
    void commitDisplayName(input.value).then(() => {
      if (input.isConnected) input.value = state.displayName;
    });
  });
  for (const { id, onClick } of buttons) {
    if (onClick) bar.querySelector(`#${id}`)?.addEventListener('click', onClick);
  }
}
