// Drawings of the open set: adding, editing, removing, and drawing them with their popups.
import L, { LayerGroup, Path } from 'leaflet';
import { getDrawing } from '../../store/database';
import type { AttachmentRecord, DrawingRecord } from '../../store/records';
import { core } from '../../shared/core';
import { reportStoreFailure } from '../chrome/store_failure';
import { commitDeletion, commitRecord } from '../record_changes';
import { lazyPreview, mediaSummary, readSavedMedia, sameMedia, savedMedia, type LazyPreview, type MediaSummary } from '../pins/attachments';
import { readSavedSeal, sameSeal, savedSeal, sealSummary, type SealSummary } from '../seal_summary';
import { DEFAULT_COLOR } from '../pins/palette';
import { state } from '../../shared/state';
import { drawingLayer } from './drawing_layer';
import { drawingPopup } from './drawing_popup';
import { placeBefore, RecordLayer } from '../record_layer';
import { ensureProperties, featureTitle, parseFeature, readFeature, type DrawingFeature } from './feature';

// ---- drawing ----

interface DrawnDrawing {
  layer: L.Layer;
  feature: DrawingFeature;
  seal: SealSummary;
  media?: MediaSummary;
  preview: LazyPreview;
}

// The SVG elements of a drawing's shapes (not its arrowhead), in drawing order.
function shapeElements(layer: L.Layer): (Element | undefined)[] {
  if (layer instanceof Path) return [layer.getElement()];
  if (layer instanceof LayerGroup) return layer.getLayers().flatMap(shapeElements);
  return [];
}

// Sets of this many drawings or more are drawn on one canvas: thousands of SVG elements make the
// opening and every move of the map slow. Smaller sets keep an SVG element per shape. Lines are
// simplified for the zoom either way (the map library's own simplification).
const CANVAS_FROM = 1000;
let canvas: L.Canvas | undefined;
let renderer: L.Renderer | undefined;

// Puts an opened drawing on the map, in the place of the one it replaces. The popup is built each
// time it opens, the attachment's preview the first time. Undefined for a shape the map refuses.
function place(id: string, feature: DrawingFeature, seal: SealSummary, media: MediaSummary | undefined, replacing?: DrawnDrawing): DrawnDrawing | undefined {
  try {
    const layer = drawingLayer(feature, renderer);
    const setId = state.currentSet;
    const preview = lazyPreview(media, () => storedDrawingMedia(id, setId));
    // Drawn again when its preview has opened, if still open.
    const redraw = (): void => {
      if (layer.isPopupOpen()) layer.getPopup()?.update();
    };
    layer.bindPopup(() => drawingPopup(feature, { drawing_id: id, media }, preview.get(state.dek, redraw)));
    if (state.map) layer.addTo(state.map);
    if (replacing) placeBefore(shapeElements(layer), shapeElements(replacing.layer));
    state.drawingLayers.set(id, layer);
    return { layer, feature, seal, media, preview };
  } catch {
    return undefined;
  }
}

const layers = new RecordLayer<DrawingRecord, DrawnDrawing>({
  kind: 'drawings',
  idOf: (record) => record.drawing_id,
  unchanged: (record, drawn) => sameSeal(record.encrypted_geojson, record.nonce, drawn.seal) && sameMedia(record.media, drawn.media),
  draw: (id, record, dek, replacing) => {
    let feature: DrawingFeature;
    try {
      feature = parseFeature(core().decrypt_geojson(record.encrypted_geojson, record.nonce, dek));
    } catch {
      // Sealed under another key or damaged: not drawn, no message.
      return undefined;
    }
    return place(id, feature, sealSummary(record.encrypted_geojson, record.nonce), mediaSummary(record.media), replacing);
  },
  sized: (count) => {
    renderer = count >= CANVAS_FROM ? (canvas ??= L.canvas({ padding: 0.25 })) : undefined;
  },
  erase: (id, drawn) => {
    drawn.layer.remove();
    drawn.preview.release();
    if (state.drawingLayers.get(id) === drawn.layer) state.drawingLayers.delete(id);
  },
  snapshot: {
    // [nonce, length, tail, feature] and, with an attachment, its summary.
    save: ({ seal, media, feature }) => (media ? [...savedSeal(seal), feature, savedMedia(media)] : [...savedSeal(seal), feature]),
    revive: (id, saved) => {
      if (!Array.isArray(saved) || (saved.length !== 4 && saved.length !== 5)) return undefined;
      const seal = readSavedSeal(saved, 0);
      const media = saved.length === 5 ? readSavedMedia(saved[4]) : undefined;
      if (!seal || (saved.length === 5 && !media)) return undefined;
      let feature: DrawingFeature;
      try {
        feature = readFeature(saved[3]);
      } catch {
        return undefined;
      }
      return place(id, feature, seal, media);
    },
  },
});

// The open set's stored attachment of a drawing, read when its popup first shows.
async function storedDrawingMedia(id: string, setId: string | undefined): Promise<AttachmentRecord | undefined> {
  const drawing = await getDrawing(id);
  return setId !== undefined && drawing?.team_id === setId ? drawing.media : undefined;
}

// Opens the set's drawings (a switch, a new DEK); later changes arrive through the store's announcements.
export const loadDrawings = (): Promise<void> => layers.load();

export const drawnDrawings = (): number => layers.size;

// Takes every drawing (with its arrowhead) off the map and releases their previews.
export function removeDrawingLayers(): void {
  layers.clear();
  for (const layer of state.drawingLayers.values()) layer.remove();
  state.drawingLayers.clear();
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
