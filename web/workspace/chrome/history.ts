// The activity history of the open map: newest first, at most 50 entries, never stored.
import { state } from '../state';
import { escapeHtml } from './escape';

export const HISTORY_LIMIT = 50;

export function addHistory(action: string, detail: string): void {
  state.history.unshift({ action, detail, time: Date.now() });
  if (state.history.length > HISTORY_LIMIT) state.history.length = HISTORY_LIMIT;
  drawHistory();
}

export function clearHistory(): void {
  state.history.length = 0;
  drawHistory();
}

function drawHistory(): void {
  const panel = document.getElementById('history-panel');
  if (!panel) return;
  if (state.history.length === 0) {
    panel.innerHTML = '';
    return;
  }
  panel.innerHTML =
    '<h4>History</h4>' +
    state.history
      .map(
        ({ action, detail, time }) =>
          `<div class="hist-item">${escapeHtml(action)}: ${escapeHtml(detail)}<br>` +
          `<span class="hist-time">${escapeHtml(new Date(time).toLocaleTimeString())}</span></div>`,
      )
      .join('');
  panel.scrollTop = 0;
}
