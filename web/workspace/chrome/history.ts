// The activity history of the open map: newest first, at most 50 entries, never stored. This
// user's own changes carry an Undo, offered until it has been used.
import { state, type HistoryEntry } from '../../shared/state';
import { escapeHtml } from '../../shared/escape';
import { reportStoreFailure } from './store_failure';
import { showToast, toastColors } from '../../shared/toast';

export const HISTORY_LIMIT = 50;

let nextEntryId = 1;

export function addHistory(action: string, detail: string, undo?: () => Promise<void>): void {
  state.history.unshift({ id: nextEntryId++, action, detail, time: Date.now(), undo });
  if (state.history.length > HISTORY_LIMIT) state.history.length = HISTORY_LIMIT;
  drawHistory();
}

export function clearHistory(): void {
  state.history.length = 0;
  drawHistory();
}

const undoButton = (entry: HistoryEntry): string =>
  entry.undo ? ` <button type="button" class="hist-undo" data-entry="${entry.id}" title="Undo this change">Undo</button>` : '';

function drawHistory(): void {
  const panel = document.getElementById('history-panel');
  if (!panel) return;
  wireUndo(panel);
  if (state.history.length === 0) {
    panel.innerHTML = '';
    return;
  }
  panel.innerHTML =
    '<h4>History</h4>' +
    state.history
      .map(
        (entry) =>
          `<div class="hist-item">${escapeHtml(entry.action)}: ${escapeHtml(entry.detail)}${undoButton(entry)}<br>` +
          `<span class="hist-time">${escapeHtml(new Date(entry.time).toLocaleTimeString())}</span></div>`,
      )
      .join('');
  panel.scrollTop = 0;
}

const wired = new WeakSet<HTMLElement>();

// One listener per panel: the buttons are drawn anew with every entry.
function wireUndo(panel: HTMLElement): void {
  if (wired.has(panel)) return;
  wired.add(panel);
  panel.addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest<HTMLButtonElement>('.hist-undo') : null;
    if (!button) return;
    const entry = state.history.find((e) => String(e.id) === button.dataset.entry);
    const undo = entry?.undo;
    if (!entry || !undo) return;
    // Used once, whatever the outcome: a refused undo would be refused again.
    entry.undo = undefined;
    button.disabled = true;
    undo().then(
      () => drawHistory(),
      (error: unknown) => {
        drawHistory();
        if (error instanceof Error && error.name === 'UndoRefused') showToast(error.message, toastColors.warning);
        else reportStoreFailure('undo', error);
      },
    );
  });
}
