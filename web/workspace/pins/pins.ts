// Pins of the open set: adding, editing, removing, and drawing them with their popups.
import L from 'leaflet';
import { getPin } from '../../store/database';
import type { AttachmentRecord, PinRecord } from '../../store/records';
import { core, type PinOutput } from '../../shared/core';
import { reportStoreFailure } from '../chrome/store_failure';
import { commitDeletion, commitRecord } from '../record_changes';
import { state } from '../../shared/state';
import { RecordLayer } from '../record_layer';
import { lazyPreview, mediaSummary, readSavedMedia, sameMedia, type MediaSummary } from './attachments';
import { readSavedSeal, sameSeal, sealSummary, type SealSummary } from '../seal_summary';
import { resetPinFade, setPinTexts } from './pin_filter';
import { pinPositions, pinText, readPinPage, releasePreview, validPosition, writePinPage, type DrawnPin } from './pin_copy';
import { pinIcon } from './pin_icon';
import { PinMarker } from './pin_markers';
import { PinView } from './pin_view';
import { pinPopupHtml } from './pin_popup';

// ---- drawing ----

// A pin's saved form in the set's sealed copy: [nonce, length, tail, title, note, lat, lng, color]
// and, with an attachment, its summary.
function readSavedPin(value: unknown): { seal: SealSummary; media?: MediaSummary; payload: PinOutput } | undefined {
  if (!Array.isArray(value) || (value.length !== 8 && value.length !== 9)) return undefined;
  const seal = readSavedSeal(value, 0);
  const media = value.length === 9 ? readSavedMedia(value[8]) : undefined;
  const title: unknown = value[3];
  const note: unknown = value[4];
  const lat: unknown = value[5];
  const lng: unknown = value[6];
  const color: unknown = value[7];
  if (!seal || (value.length === 9 && !media)) return undefined;
  if (typeof title !== 'string' || typeof note !== 'string' || typeof color !== 'string' || !validPosition(lat, lng)) return undefined;
  return { seal, media, payload: { title, note, lat: lat as number, lng: lng as number, color } };
}

const markerIds = new WeakMap<L.Marker, string>();

// Markers only for what is in view; the layer below holds every opened pin.
const view: PinView = new PinView({
  marker: (id) => {
    const pin = layer.entry(id);
    if (!pin) return undefined;
    const marker = new PinMarker([pin.payload.lat, pin.payload.lng], { icon: pinIcon(pin.payload.color) });
    markerIds.set(marker, id);
    marker.on('click keypress', bindPopupOnFirstUse);
    return marker;
  },
});

// A popup is built only when its pin is first opened (a click, or Enter on the focused marker);
// from then on the marker's own popup handlers take over.
function bindPopupOnFirstUse(event: L.LeafletEvent): void {
  const marker = event.target as L.Marker;
  if (marker.getPopup()) return;
  if (event.type === 'keypress' && (event as L.LeafletKeyboardEvent).originalEvent.key !== 'Enter') return;
  const id = markerIds.get(marker);
  if (id === undefined) return;
  marker.bindPopup((source) => pinPopup(id, source));
  L.DomEvent.stop(event);
  marker.openPopup();
}

// Drawn again when its preview has opened, if still open.
function pinPopup(id: string, source: L.Layer): string {
  const pin = layer.entry(id);
  if (!pin) return '';
  const { payload } = pin;
  const preview = pin.preview.get(state.dek, () => {
    if (source.isPopupOpen()) source.getPopup()?.update();
  });
  return pinPopupHtml(id, String(payload.title ?? ''), String(payload.note ?? ''), preview);
}

// The open set's stored attachment of a pin, read when its popup first shows.
async function storedPinMedia(id: string, setId: string | undefined): Promise<AttachmentRecord | undefined> {
  const pin = await getPin(id);
  return setId !== undefined && pin?.team_id === setId ? pin.media : undefined;
}

// Puts an opened pin on the map (in place of `replacing`, when it replaces one).
function place(id: string, payload: PinOutput, seal: SealSummary, media: MediaSummary | undefined, replacing?: DrawnPin): DrawnPin {
  const moved = replacing === undefined || replacing.payload.lat !== payload.lat || replacing.payload.lng !== payload.lng;
  view.put(id, payload.lat, payload.lng, moved);
  // Its search text is made again when the filter next asks.
  state.pinSearchText.delete(id);
  return { seal, media, payload, preview: previewOf(id, media) };
}

// A pin's preview reads its attachment from the set open when the pin was drawn.
function previewOf(id: string, media: MediaSummary | undefined): ReturnType<typeof lazyPreview> {
  const setId = state.currentSet;
  return lazyPreview(media, () => storedPinMedia(id, setId));
}

const layer = new RecordLayer<PinRecord, DrawnPin>({
  kind: 'pins',
  idOf: (pin) => pin.pin_id,
  unchanged: (pin, drawn) => sameSeal(pin.ciphertext, pin.nonce, drawn.seal) && sameMedia(pin.media, drawn.media),
  draw: (id, pin, dek, replacing) => {
    try {
      const payload = core().decrypt_pin_data(pin.ciphertext, pin.nonce, dek);
      // A position the map cannot place is not drawn.
      if (!validPosition(payload.lat, payload.lng)) return undefined;
      return place(id, payload, sealSummary(pin.ciphertext, pin.nonce), mediaSummary(pin.media), replacing);
    } catch {
      // Sealed under another key or damaged: not drawn, no message.
      return undefined;
    }
  },
  snapshot: {
    // Copies made before pins were kept in columns.
    revive: (id, saved) => {
      const pin = readSavedPin(saved);
      return pin && place(id, pin.payload, pin.seal, pin.media);
    },
    columns: {
      write: writePinPage,
      read: (bytes) => readPinPage(bytes, previewOf),
      place: (ids, pins) => {
        const { lats, lngs } = pinPositions(pins);
        view.putMany(ids, lats, lngs);
      },
    },
    saveExtra: (): Promise<unknown> => view.savedViews(),
    reviveExtra: (saved): void => view.showSaved(saved),
  },
  erase: (id, drawn, replaced) => {
    releasePreview(drawn);
    if (replaced) return;
    view.remove(id);
    state.pinSearchText.delete(id);
  },
  afterChanges: () => {
    resetPinFade();
    view.refresh();
  },
  bulk: { begin: () => view.beginBulk(), end: () => view.endBulk() },
});

// The filter reads the pins' texts from the layer, and only once a query is typed.
setPinTexts({
  ids: () => layer.ids(),
  text: (id) => {
    const pin = layer.entry(id);
    return pin && pinText(pin);
  },
});

// Opens the set's pins (a switch, a new DEK); later changes arrive through the store's announcements.
export const loadPins = (): Promise<void> => layer.load();

export const drawnPins = (): number => layer.size;

// Every pin off the map, its previews released (the set is closing).
export function clearPins(): void {
  layer.clear();
  view.clear();
  for (const marker of state.markers.values()) marker.remove();
  state.markers.clear();
  state.pinSearchText.clear();
}

// ---- changes ----

// Stores a freshly sealed pin as a new revision, tells peers and records it in the history (the
// store's announcement redraws it).
async function savePin(
  pinId: string,
  setId: string,
  sealed: { ciphertext: string; nonce: string },
  media: AttachmentRecord | undefined,
  action: string,
  title: string,
): Promise<void> {
  const record: PinRecord = { pin_id: pinId, team_id: setId, ciphertext: sealed.ciphertext, nonce: sealed.nonce };
  if (media) record.media = media;
  await commitRecord('pins', record, action, title);
}

// A failure to store is shown and thrown on, so that the dialog keeps what was typed.
export async function addPin(
  lat: number,
  lng: number,
  title: string,
  note: string,
  color: string,
  media?: AttachmentRecord,
): Promise<void> {
  const setId = state.currentSet;
  const dek = state.dek;
  if (setId === undefined || !dek) return;
  try {
    const c = core();
    const sealed = c.encrypt_pin_data(title, note, lat, lng, color, dek);
    await savePin(c.generate_uuid(), setId, sealed, media, 'Pin added', title);
  } catch (error) {
    reportStoreFailure('save', error);
    throw error;
  }
}

// Position stays; the attachment stays unless a new one is given.
export async function editPin(
  pinId: string,
  title: string,
  note: string,
  color: string,
  media?: AttachmentRecord,
): Promise<void> {
  const setId = state.currentSet;
  const dek = state.dek;
  if (setId === undefined || !dek) return;
  try {
    const old = await getPin(pinId);
    if (!old || old.team_id !== setId) return;
    const c = core();
    const payload = c.decrypt_pin_data(old.ciphertext, old.nonce, dek);
    const sealed = c.encrypt_pin_data(title, note, payload.lat, payload.lng, color, dek);
    await savePin(pinId, setId, sealed, media ?? old.media, 'Pin edited', title);
  } catch (error) {
    reportStoreFailure('save', error);
    throw error;
  }
}

export async function removePin(pinId: string): Promise<void> {
  try {
    await commitDeletion('pins', pinId, 'Pin deleted', pinId.slice(0, 8));
  } catch (error) {
    reportStoreFailure('delete', error);
  }
}

// The open set's pin with its opened payload, for the Edit dialog; undefined when missing or unopenable.
export async function findOpenedPin(pinId: string): Promise<{ record: PinRecord; payload: PinOutput } | undefined> {
  const setId = state.currentSet;
  const dek = state.dek;
  if (setId === undefined || !dek) return undefined;
  try {
    const record = await getPin(pinId);
    if (!record || record.team_id !== setId) return undefined;
    return { record, payload: core().decrypt_pin_data(record.ciphertext, record.nonce, dek) };
  } catch {
    return undefined;
  }
}
