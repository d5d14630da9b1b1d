// The "Saved Maps" dialog: lists the sets, opens, renames, deletes and creates them.
import { openDialog, type Dialog } from '../shared/dialog';
import { escapeHtml } from '../shared/escape';
import { showToast } from '../shared/toast';
import { names } from '../shared/hooks';
import { changeSetName, createSet, removeSet, SetKeysError, switchSet } from './sets';
import { isOnline, state } from '../shared/state';

const NAME_LIMIT = 30;
// A blur may come from a click on another control of the list; give that click time to act first.
const BLUR_REDRAW_MS = 150;

const DIALOG_HTML = `
<div style="display:flex;align-items:center;justify-content:space-between;margin-bottom:12px">
  <h3 style="margin:0">Saved Maps</h3>
  <button id="sets-modal-close" style="border:none;background:none;font-size:18px;color:#9ca3af;cursor:pointer">×</button>
</div>
<div id="sets-list" style="flex:1;min-height:40px;overflow-y:auto;border:1px solid #e5e7eb;border-radius:4px"></div>
<button id="sets-modal-new" style="width:100%;margin-top:12px;padding:8px;border:1px dashed #9ca3af;background:transparent;color:#6b7280;font-size:14px;cursor:pointer">+ New Map</button>`;

// The sets shown: every named set, then the open set if it has no name entry (its keys are still to come).
export function listedSetIds(): string[] {
  const ids = [...names().keys()];
  if (state.currentSet !== undefined && !names().has(state.currentSet)) ids.push(state.currentSet);
  return ids;
}

const shownName = (setId: string): string => names().get(setId) || setId;

function hasOnlinePeer(setId: string): boolean {
  for (const peer of state.peers.values()) if (isOnline(peer) && peer.setId === setId) return true;
  return false;
}

function rowHtml(setId: string): string {
  const open = setId === state.currentSet;
  const sid = escapeHtml(setId);
  const nameStyle = open ? 'font-weight:600;color:#2563eb' : '';
  const dot = hasOnlinePeer(setId) ? ' <span style="color:#16a34a;font-size:10px">●</span>' : '';
  return (
    `<div class="set-row" data-sid="${sid}" style="display:flex;align-items:center;gap:6px;padding:8px 10px;` +
    `border-bottom:1px solid #e5e7eb;cursor:pointer${open ? ';background:#eff6ff' : ''}">` +
    `<span style="flex:1;min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap">` +
    `<span class="set-name-display" style="${nameStyle}">${escapeHtml(shownName(setId).slice(0, NAME_LIMIT))}</span>${dot}</span>` +
    `<button class="set-rename-btn" data-sid="${sid}" title="Rename" style="border:1px solid #9ca3af;background:#fff;` +
    `font-size:11px;border-radius:3px;cursor:pointer">✎</button>` +
    `<button class="set-delete-btn" data-sid="${sid}" title="Delete" style="border:1px solid #dc2626;color:#dc2626;` +
    `background:#fff;font-size:14px;border-radius:3px;cursor:pointer;line-height:1">×</button>` +
    `</div>`
  );
}

// Failures of the flows the user starts here are told as a toast.
function reportFailure(error: unknown): void {
  console.error('saved maps:', error);
  if (error instanceof SetKeysError) showToast("Could not open this map's keys");
  else showToast(error instanceof Error ? error.message : String(error));
}

export function showSetsDialog(): void {
  const dialog = openDialog({
    minWidth: 320,
    html: DIALOG_HTML,
    panelStyle: {
      width: '90%',
      maxWidth: '400px',
      maxHeight: '80vh',
      padding: '16px',
      display: 'flex',
      flexDirection: 'column',
      boxSizing: 'border-box',
    },
  });
  const list = dialog.panel.querySelector<HTMLDivElement>('#sets-list');
  if (!list) return;
  const redraw = (): void => drawList(dialog, list);

  dialog.panel.querySelector('#sets-modal-close')?.addEventListener('click', () => dialog.close());
  dialog.panel.querySelector('#sets-modal-new')?.addEventListener('click', () => {
    const answer = prompt('New map name:');
    const name = answer?.trim();
    if (!name) return;
    createSet(name).then(() => {
      if (dialog.isOpen()) redraw();
    }, reportFailure);
  });
  redraw();
}

function drawList(dialog: Dialog, list: HTMLDivElement): void {
  const redraw = (): void => drawList(dialog, list);
  const ids = listedSetIds();
  if (ids.length === 0) {
    list.innerHTML = '<div style="padding:12px;text-align:center;color:#9ca3af">No saved maps</div>';
    return;
  }
  list.innerHTML = ids.map(rowHtml).join('');

  for (const row of list.querySelectorAll<HTMLDivElement>('.set-row')) {
    const setId = row.dataset.sid ?? '';
    row.addEventListener('click', (event) => {
      if ((event.target as Element).closest('button, input')) return;
      if (setId === state.currentSet) return;
      dialog.close();
      switchSet(setId).catch(reportFailure);
    });
    row.querySelector('.set-rename-btn')?.addEventListener('click', () => startRename(row, setId, redraw));
    row.querySelector('.set-delete-btn')?.addEventListener('click', () => {
      if (!confirm(`Delete "${shownName(setId)}"?`)) return;
      removeSet(setId)
        .catch(reportFailure)
        .then(() => {
          if (names().size === 0) dialog.close();
          else if (dialog.isOpen()) redraw();
        });
    });
  }
}

function startRename(row: HTMLDivElement, setId: string, redraw: () => void): void {
  const display = row.querySelector('.set-name-display');
  if (!display) return;
  const oldName = shownName(setId);
  const input = document.createElement('input');
  input.className = 'rename-input';
  input.value = oldName;
  Object.assign(input.style, { border: '1px solid #2563eb', padding: '2px 4px', width: '100%', boxSizing: 'border-box' });
  display.replaceWith(input);
  input.focus();
  input.select();

  let settled = false;
  input.addEventListener('keydown', (event) => {
    if (settled) return;
    if (event.key === 'Escape') {
      settled = true;
      redraw();
    } else if (event.key === 'Enter') {
      settled = true;
      const name = input.value.trim();
      if (!name || name === oldName) {
        redraw();
        return;
      }
      changeSetName(setId, name).catch(reportFailure).then(redraw);
    }
  });
  input.addEventListener('blur', () => {
    setTimeout(() => {
      if (!settled && input.isConnected) redraw();
    }, BLUR_REDRAW_MS);
  });
}
