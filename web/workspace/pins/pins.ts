// Pins of the open set: adding, editing, removing, and drawing them with their popups.
import L from 'leaflet';
import { getPin, getSetPins } from '../../store/database';
import type { AttachmentRecord, PinRecord } from '../../store/records';
import { core, type PinOutput } from '../../shared/core';
import { reportStoreFailure } from '../chrome/store_failure';
import { commitDeletion, commitRecord } from '../record_changes';
import { state } from '../../shared/state';
import { createPreviewUrls, openAttachment, previewKind } from './attachments';
import { pinIcon } from './pin_icon';
import { pinPopupHtml, type PopupPreview } from './pin_popup';

// ---- what a redraw may reuse ----

// Opening is the costly part of a redraw: a record whose sealed text is unchanged since the last
// draw under the same DEK gives the same payload and attachment, so those are kept between draws.
// Entries of records that are gone are dropped at each draw; a new DEK (switch, rotation) drops all.
interface Opened {
  ciphertext: string;
  nonce: string;
  payload: PinOutput;
  media?: { ciphertext: string; nonce: string; type: string; blob?: Blob };
}
let opened = new Map<string, Opened>();
let openedUnder: Uint8Array | undefined;
const previews = createPreviewUrls();

function openPayload(pin: PinRecord, dek: Uint8Array, previous: Opened | undefined): PinOutput {
  if (previous && previous.ciphertext === pin.ciphertext && previous.nonce === pin.nonce) return previous.payload;
  return core().decrypt_pin_data(pin.ciphertext, pin.nonce, dek);
}

function openPreview(media: AttachmentRecord, dek: Uint8Array, previous: Opened['media']): Opened['media'] {
  if (previous && previous.ciphertext === media.ciphertext && previous.nonce === media.nonce && previous.type === media.type) {
    return previous;
  }
  return { ciphertext: media.ciphertext, nonce: media.nonce, type: media.type, blob: openAttachment(media, dek) };
}

// ---- drawing ----

// Each draw takes a number; a draw that a later one overtook while reading the store stops there.
let drawCount = 0;

export async function loadPins(): Promise<void> {
  const setId = state.currentSet;
  const dek = state.dek;
  if (setId === undefined || !dek) return;
  const draw = ++drawCount;
  let pins: PinRecord[];
  try {
    pins = await getSetPins(setId);
  } catch {
    return;
  }
  if (draw !== drawCount || state.currentSet !== setId || state.dek !== dek) return;
  drawPins(pins, dek);
}

// Synchronous from clearing to the last marker, so markers and search texts never come from two draws.
function drawPins(pins: PinRecord[], dek: Uint8Array): void {
  for (const marker of state.markers) marker.remove();
  state.markers.length = 0;
  state.pinSearchText.length = 0;
  previews.release();

  const map = state.map;
  const previous = openedUnder === dek ? opened : new Map<string, Opened>();
  const next = new Map<string, Opened>();
  for (const pin of pins) {
    try {
      const before = previous.get(pin.pin_id);
      const payload = openPayload(pin, dek, before);
      const entry: Opened = { ciphertext: pin.ciphertext, nonce: pin.nonce, payload };
      next.set(pin.pin_id, entry);

      const marker = L.marker([payload.lat, payload.lng], { icon: pinIcon(payload.color) });
      let preview: PopupPreview | undefined;
      const kind = pin.media ? previewKind(pin.media.type) : undefined;
      if (pin.media && kind) {
        entry.media = openPreview(pin.media, dek, before?.media);
        if (entry.media?.blob) preview = { kind, url: previews.add(entry.media.blob) };
      }
      marker.bindPopup(pinPopupHtml(pin.pin_id, String(payload.title ?? ''), String(payload.note ?? ''), preview));
      if (map) marker.addTo(map);
      state.markers.push(marker);
      state.pinSearchText.push(`${payload.title ?? ''} ${payload.note ?? ''}`.toLowerCase());
    } catch {
      // Sealed under another key, damaged, or with a position the map refuses: not drawn, no message.
    }
  }
  opened = next;
  openedUnder = dek;
}

// ---- changes ----

// Stores a freshly sealed pin as a new revision, tells peers, redraws and records it in the history.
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
