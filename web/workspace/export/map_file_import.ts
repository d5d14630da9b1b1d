// Map files of other tools (GeoJSON, GPX, KML, KMZ) imported into the open set: read in a worker,
// then each pin and drawing sealed under the set's key and stored in batches, a slice at a time so
// the page keeps drawing, and sent to peers like any new pin. Ends with a summary of what came in
// and what was left out.
import { openDialog } from '../../shared/dialog';
import { escapeHtml } from '../../shared/escape';
import { core } from '../../shared/core';
import { addHistory } from '../../shared/hooks';
import { state } from '../../shared/state';
import { showToast, toastColors } from '../../shared/toast';
import type { DrawingRecord, PinRecord } from '../../store/records';
import { reportStoreFailure } from '../chrome/store_failure';
import type { ExchangeItem, ReadResult } from '../interchange/exchange_items';
import { readMapFileInWorker } from '../interchange/read_client';
import { FILE_TOO_BIG, MAX_IMPORT_BYTES, readFailureMessage, summaryText } from '../interchange/read_map_file';
import { DEFAULT_COLOR } from '../pins/palette';
import { commitNewRecords } from '../record_changes';

// Sealing goes on for this long before the page gets a turn; records are stored this many at a
// time, so that the map (which follows each write) redraws a few times, not hundreds.
const SLICE_MS = 30;
const BATCH = 1000;
export const MAP_CHANGED_DURING_IMPORT = 'Import stopped: another map was opened meanwhile.';

const yieldToPage = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0));

interface ImportProgress {
  set: (text: string, fraction?: number) => void;
  close: () => void;
}

function showImportProgress(fileName: string): ImportProgress {
  const dialog = openDialog({
    minWidth: 320,
    html:
      `<h3>Importing</h3><p style="margin:0 0 8px;font-size:13px;word-break:break-all">${escapeHtml(fileName)}</p>` +
      `<progress id="map-import-progress" style="display:block;width:100%"></progress>` +
      `<p id="map-import-status" style="margin:8px 0 0;font-size:12px;color:#6b7280">Reading the file…</p>`,
  });
  const bar = dialog.panel.querySelector<HTMLProgressElement>('#map-import-progress')!;
  const status = dialog.panel.querySelector<HTMLParagraphElement>('#map-import-status')!;
  return {
    set(text, fraction) {
      status.textContent = text;
      if (fraction === undefined) bar.removeAttribute('value');
      else bar.value = fraction;
    },
    close: dialog.close,
  };
}

function pinRecord(item: Extract<ExchangeItem, { kind: 'pin' }>, setId: string, dek: Uint8Array): PinRecord {
  const c = core();
  const sealed = c.encrypt_pin_data(item.title, item.note, item.lat, item.lng, item.color ?? DEFAULT_COLOR, dek);
  return { pin_id: c.generate_uuid(), team_id: setId, ciphertext: sealed.ciphertext, nonce: sealed.nonce };
}

function drawingRecord(item: Extract<ExchangeItem, { kind: 'drawing' }>, setId: string, dek: Uint8Array): DrawingRecord {
  const c = core();
  const drawingId = c.generate_uuid();
  const feature = { ...item.feature, id: drawingId };
  const sealed = c.encrypt_geojson(JSON.stringify(feature), dek);
  return { drawing_id: drawingId, team_id: setId, encrypted_geojson: sealed.ciphertext, nonce: sealed.nonce };
}

// Seals and stores the items slice by slice; counts what was stored. Stops when the open set
// changes (the key in hand is no longer the open set's); what was stored stays.
async function storeItems(items: ExchangeItem[], setId: string, dek: Uint8Array, progress: ImportProgress, stored: { pins: number; drawings: number }): Promise<void> {
  let pins: PinRecord[] = [];
  let drawings: DrawingRecord[] = [];
  const commit = async (): Promise<void> => {
    if (state.currentSet !== setId) throw new Error(MAP_CHANGED_DURING_IMPORT);
    await commitNewRecords('pins', setId, pins);
    await commitNewRecords('drawings', setId, drawings);
    stored.pins += pins.length;
    stored.drawings += drawings.length;
    pins = [];
    drawings = [];
  };
  let sliceStart = performance.now();
  for (const [i, item] of items.entries()) {
    if (item.kind === 'pin') pins.push(pinRecord(item, setId, dek));
    else drawings.push(drawingRecord(item, setId, dek));
    const last = i === items.length - 1;
    if (!last && performance.now() - sliceStart < SLICE_MS) continue;
    // Stored in few large transactions (the map redraws once per write), sealed in short slices.
    if (last || pins.length + drawings.length >= BATCH) await commit();
    progress.set(`${(i + 1).toLocaleString('en-US')} of ${items.length.toLocaleString('en-US')} sealed`, (i + 1) / items.length);
    await yieldToPage();
    if (state.currentSet !== setId) throw new Error(MAP_CHANGED_DURING_IMPORT);
    sliceStart = performance.now();
  }
}

// The south-west and north-east corners around what came in, to show it; undefined for nothing.
export function itemBounds(items: ExchangeItem[]): [[number, number], [number, number]] | undefined {
  let [south, west, north, east] = [Infinity, Infinity, -Infinity, -Infinity];
  const add = (lat: number, lng: number): void => {
    south = Math.min(south, lat);
    north = Math.max(north, lat);
    west = Math.min(west, lng);
    east = Math.max(east, lng);
  };
  const walk = (value: unknown): void => {
    if (!Array.isArray(value)) return;
    if (typeof value[0] === 'number' && typeof value[1] === 'number') add(value[1], value[0]);
    else for (const part of value) walk(part);
  };
  for (const item of items) {
    if (item.kind === 'pin') add(item.lat, item.lng);
    else walk(item.feature.geometry?.coordinates);
  }
  return Number.isFinite(south) ? [[south, west], [north, east]] : undefined;
}

// True (and the user told) when a file is past what an import takes.
export function refuseTooBig(size: number): boolean {
  if (size <= MAX_IMPORT_BYTES) return false;
  alert(FILE_TOO_BIG);
  return true;
}

// The file's bytes, read already (the caller told the format apart by them).
export async function importMapFile(fileName: string, bytes: ArrayBuffer): Promise<void> {
  const setId = state.currentSet;
  const dek = state.dek;
  if (setId === undefined || !dek || refuseTooBig(bytes.byteLength)) return;
  const progress = showImportProgress(fileName);
  let result: ReadResult;
  try {
    result = await readMapFileInWorker(bytes);
  } catch (error) {
    progress.close();
    alert(readFailureMessage(error));
    return;
  }
  const stored = { pins: 0, drawings: 0 };
  try {
    await storeItems(result.items, setId, dek, progress, stored);
  } catch (error) {
    progress.close();
    if (error instanceof Error && error.message === MAP_CHANGED_DURING_IMPORT) alert(MAP_CHANGED_DURING_IMPORT);
    else reportStoreFailure('save', error);
    return;
  } finally {
    if (stored.pins + stored.drawings > 0) addHistory('Imported', `${fileName}: ${stored.pins} pins, ${stored.drawings} drawings`);
  }
  progress.close();
  // Where the new pins and drawings are, so the user sees what came in.
  const bounds = itemBounds(result.items);
  if (bounds && state.currentSet === setId) state.map?.fitBounds(bounds, { padding: [40, 40], maxZoom: 16, animate: false });
  const summary = summaryText({ ...stored, skipped: result.skipped });
  showToast(summary, stored.pins + stored.drawings > 0 ? toastColors.success : toastColors.warning);
}
