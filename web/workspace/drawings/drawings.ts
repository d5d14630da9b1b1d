// Drawings of the open set: adding, editing, removing, and drawing them with their popups.
import { getDrawing, getSetDrawings } from '../../store/database';
import type { AttachmentRecord, DrawingRecord } from '../../store/records';
import { core } from '../../shared/core';
import { reportStoreFailure } from '../chrome/store_failure';
import { commitDeletion, commitRecord } from '../record_changes';
import { createPreviewUrls, openAttachment, previewKind } from '../pins/attachments';
import { DEFAULT_COLOR } from '../pins/palette';
import { state } from '../../shared/state';
import { drawingLayer } from './drawing_layer';
import { drawingPopup } from './drawing_popup';
import type { PopupPreview } from '../pins/pin_popup';
import { ensureProperties, featureTitle, parseFeature, type DrawingFeature } from './feature';

const previews = createPreviewUrls();

// ---- drawing ----

// Each draw takes a number; a draw that a later one overtook while reading the store stops there.
let drawCount = 0;

export async function loadDrawings(): Promise<void> {
  const setId = state.currentSet;
  const dek = state.dek;
  if (setId === undefined || !dek) return;
  const draw = ++drawCount;
  let records: DrawingRecord[];
  try {
    records = await getSetDrawings(setId);
  } catch {
    return;
  }
  if (draw !== drawCount || state.currentSet !== setId || state.dek !== dek) return;
  drawDrawings(records, dek);
}

// The preview of a previewable attachment, opened for this draw; undefined for other types or when it does not open.
function openPreview(record: DrawingRecord, dek: Uint8Array): PopupPreview | undefined {
  const kind = record.media ? previewKind(record.media.type) : undefined;
  const blob = kind && record.media ? openAttachment(record.media, dek) : undefined;
  return kind && blob ? { kind, url: previews.add(blob) } : undefined;
}

// Synchronous from clearing to the last layer, so the list never holds layers of two draws.
function drawDrawings(records: DrawingRecord[], dek: Uint8Array): void {
  removeDrawingLayers();
  previews.release();
  const map = state.map;
  for (const record of records) {
    try {
      const feature = parseFeature(core().decrypt_geojson(record.encrypted_geojson, record.nonce, dek));
      const layer = drawingLayer(feature);
      layer.bindPopup(drawingPopup(feature, record, openPreview(record, dek)));
      if (map) layer.addTo(map);
      state.drawingLayers.push(layer);
    } catch {
      // Sealed under another key, damaged, or a shape the map refuses: not drawn, no message.
    }
  }
}

// Takes every drawing (with its arrowhead) off the map.
export function removeDrawingLayers(): void {
  for (const layer of state.drawingLayers) layer.remove();
  state.drawingLayers.length = 0;
}

// ---- changes ----

async function saveDrawing(record: DrawingRecord, action: string, title: string): Promise<void> {
  await commitRecord('drawings', record, action, title);
}

export async function addDrawing(feature: DrawingFeature, media?: AttachmentRecord): Promise<void> {
  const setId = state.currentSet;
  const dek = state.dek;
  if (setId === undefined || !dek) return;
  try {
    const c = core();
    const drawingId = c.generate_uuid();
    feature.id = drawingId;
    const sealed = c.encrypt_geojson(JSON.stringify(feature), dek);
    const record: DrawingRecord = { drawing_id: drawingId, team_id: setId, encrypted_geojson: sealed.ciphertext, nonce: sealed.nonce };
    if (media) record.media = media;
    await saveDrawing(record, 'Drawing added', featureTitle(feature) || 'Untitled');
  } catch (error) {
    // Shown and thrown on, so that the dialog keeps what was typed.
    reportStoreFailure('save', error);
    throw error;
  }
}

export interface DrawingEdit {
  title: string;
  note: string;
  color: string;
  arrow: boolean;
}

// Only the texts, colour and arrow change: geometry, id, radius, attachment and any other member stay.
export async function editDrawing(record: DrawingRecord, { title, note, color, arrow }: DrawingEdit): Promise<void> {
  const dek = state.dek;
  if (state.currentSet === undefined || !dek) return;
  try {
    const c = core();
    const feature = parseFeature(c.decrypt_geojson(record.encrypted_geojson, record.nonce, dek));
    Object.assign(ensureProperties(feature), { title, note, color: color || DEFAULT_COLOR, arrow });
    const sealed = c.encrypt_geojson(JSON.stringify(feature), dek);
    await saveDrawing({ ...record, encrypted_geojson: sealed.ciphertext, nonce: sealed.nonce }, 'Drawing edited', title);
  } catch (error) {
    reportStoreFailure('save', error);
    throw error;
  }
}

export async function removeDrawing(drawingId: string): Promise<void> {
  try {
    await commitDeletion('drawings', drawingId, 'Drawing deleted', drawingId.slice(0, 8));
  } catch (error) {
    reportStoreFailure('delete', error);
  }
}

// The open set's drawing with its opened feature, for the Edit dialog; undefined when missing or unopenable.
export async function findOpenedDrawing(drawingId: string): Promise<{ record: DrawingRecord; feature: DrawingFeature } | undefined> {
  const setId = state.currentSet;
  const dek = state.dek;
  if (setId === undefined || !dek) return undefined;
  try {
    const record = await getDrawing(drawingId);
    if (!record || record.team_id !== setId) return undefined;
    return { record, feature: parseFeature(core().decrypt_geojson(record.encrypted_geojson, record.nonce, dek)) };
  } catch {
    return undefined;
  }
}
