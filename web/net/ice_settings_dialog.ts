// The "ICE / TURN Servers" dialog: the user's own ICE servers (overriding the built-in ones) and
// the relay address used for one-click connections.
import {
  clearStoredIceServers,
  parseTombstoneDays,
  readRelayUrl,
  readTombstoneDays,
  TOMBSTONE_DAYS_MAX,
  writeTombstoneDays,
  readStoredIceServers,
  writeRelayUrl,
  writeStoredIceServers,
  type IceServer,
} from '../store/settings';
import { dialogButtonsHtml, openDialog } from '../shared/dialog';
import { escapeHtml } from '../shared/escape';
import { showToast, toastColors } from '../shared/toast';

const RTC_DOCS_URL = 'https://developer.mozilla.org/en-US/docs/Web/API/WebRTC_API';
const RELAY_PLACEHOLDER = 'wss://relay.example.com';

export interface IceRow {
  url: string;
  username: string;
  credential: string;
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

// A stored entry as the dialog shows it; entries written with a single `url` still read.
export function rowFromServer(server: unknown): IceRow {
  const entry = typeof server === 'object' && server !== null ? (server as Record<string, unknown>) : {};
  const urls = Array.isArray(entry.urls) ? entry.urls.map(text).join(',') : text(entry.urls) || text(entry.url);
  return { url: urls, username: text(entry.username), credential: text(entry.credential) };
}

// The list Save stores: rows without a URL are skipped, the URL field may hold several URLs
// separated by commas, and user name and credential are set only when filled in.
export function serversFromRows(rows: IceRow[]): IceServer[] {
  const servers: IceServer[] = [];
  for (const row of rows) {
    const urls = row.url
      .split(',')
      .map((url) => url.trim())
      .filter((url) => url !== '');
    if (urls.length === 0) continue;
    const server: IceServer = { urls };
    const username = row.username.trim();
    const credential = row.credential.trim();
    if (username !== '') server.username = username;
    if (credential !== '') server.credential = credential;
    servers.push(server);
  }
  return servers;
}

// A damaged stored value must not keep the user from repairing it here: it opens as no rows.
function storedRows(): IceRow[] {
  try {
    return (readStoredIceServers() ?? []).map(rowFromServer);
  } catch {
    return [];
  }
}

const FIELD_STYLE = 'flex:1 1 0;min-width:0';

function rowHtml(row: IceRow): string {
  return (
    `<div class="ice-row" style="display:flex;gap:4px;margin-bottom:6px">` +
    `<input type="text" class="ice-url" placeholder="stun:host:port" value="${escapeHtml(row.url)}" style="flex:2 1 0;min-width:0">` +
    `<input type="text" class="ice-username" placeholder="username" value="${escapeHtml(row.username)}" style="${FIELD_STYLE}">` +
    `<input type="text" class="ice-credential" placeholder="credential" value="${escapeHtml(row.credential)}" style="${FIELD_STYLE}">` +
    `<button type="button" class="ice-remove" title="Remove" style="border:none;background:none;color:#dc2626;font-size:16px;cursor:pointer">×</button>` +
    `</div>`
  );
}

const DIALOG_HTML =
  `<h3>ICE / TURN Servers</h3>` +
  `<p style="margin:0 0 10px;font-size:12px;color:#6b7280">${escapeHtml('Custom servers override the defaults. Leave empty to reset.')} ` +
  `<a id="ice-rtc-link" href="${escapeHtml(RTC_DOCS_URL)}" target="_blank" rel="noopener noreferrer">What is RTC?</a></p>` +
  `<div id="ice-rows"></div>` +
  `<button type="button" id="ice-add-server" style="margin-bottom:12px;padding:4px 10px;border:1px dashed #9ca3af;background:transparent;color:#374151;border-radius:4px;cursor:pointer">+ Add Server</button>` +
  `<div style="margin-bottom:4px;font-size:13px"><label for="relay-url-input">Signal Relay URL</label> ` +
  `<span style="color:#6b7280;font-size:12px">(Enables one click connection)</span></div>` +
  `<input type="text" id="relay-url-input" placeholder="${escapeHtml(RELAY_PLACEHOLDER)}">` +
  `<div style="margin:10px 0 4px;font-size:13px"><label for="tombstone-days-input">Remember deletions for (days)</label> ` +
  `<span style="color:#6b7280;font-size:12px">(A peer offline longer may bring deleted items back)</span></div>` +
  `<input type="number" id="tombstone-days-input" min="1" max="${TOMBSTONE_DAYS_MAX}" step="1">` +
  dialogButtonsHtml([
    { id: 'ice-reset', text: 'Reset' },
    { id: 'ice-cancel', text: 'Cancel' },
    { id: 'ice-save', text: 'Save', primary: true },
  ]);

// Rows are added and removed in place, so text typed into the other fields survives.
function appendRow(container: HTMLElement, row: IceRow): HTMLDivElement {
  container.insertAdjacentHTML('beforeend', rowHtml(row));
  const element = container.lastElementChild as HTMLDivElement;
  element.querySelector('.ice-remove')?.addEventListener('click', () => element.remove());
  return element;
}

function readRows(container: HTMLElement): IceRow[] {
  const value = (row: Element, selector: string): string => row.querySelector<HTMLInputElement>(selector)?.value ?? '';
  return [...container.querySelectorAll('.ice-row')].map((row) => ({
    url: value(row, '.ice-url'),
    username: value(row, '.ice-username'),
    credential: value(row, '.ice-credential'),
  }));
}

export function showIceSettings(onSaved: (servers: IceServer[] | undefined) => void): void {
  const dialog = openDialog({ minWidth: 380, html: DIALOG_HTML, panelStyle: { maxWidth: '90vw' } });
  const panel = dialog.panel;
  const rows = panel.querySelector<HTMLDivElement>('#ice-rows');
  const relayInput = panel.querySelector<HTMLInputElement>('#relay-url-input');
  const daysInput = panel.querySelector<HTMLInputElement>('#tombstone-days-input');
  if (!rows || !relayInput || !daysInput) return;
  for (const row of storedRows()) appendRow(rows, row);
  relayInput.value = readRelayUrl();
  daysInput.value = String(readTombstoneDays());

  panel.querySelector('#ice-add-server')?.addEventListener('click', () => {
    appendRow(rows, { url: 'stun:', username: '', credential: '' });
    const urlFields = rows.querySelectorAll<HTMLInputElement>('.ice-url');
    urlFields[urlFields.length - 1]?.focus();
  });

  // Takes effect for new connections only at the next Save (or the next start).
  panel.querySelector('#ice-reset')?.addEventListener('click', () => {
    clearStoredIceServers();
    rows.replaceChildren();
  });

  panel.querySelector('#ice-cancel')?.addEventListener('click', () => dialog.close());

  panel.querySelector('#ice-save')?.addEventListener('click', () => {
    const days = parseTombstoneDays(daysInput.value);
    if (days === undefined) {
      showToast(`Days must be a whole number from 1 to ${TOMBSTONE_DAYS_MAX}`);
      daysInput.focus();
      return;
    }
    writeTombstoneDays(days);
    const servers = serversFromRows(readRows(rows));
    if (servers.length > 0) writeStoredIceServers(servers);
    else clearStoredIceServers();
    writeRelayUrl(relayInput.value.trim());
    onSaved(servers.length > 0 ? servers : undefined);
    dialog.close();
    showToast(servers.length > 0 ? 'Custom ICE servers saved' : 'Using default servers', toastColors.success);
  });
}
