// Records sealed again under a new DEK: key rotation does it to a whole set, and a peer's records
// sealed under the previous key are brought under the current one as they arrive.
import type { AttachmentRecord, DrawingRecord, PinRecord } from '../store/records';
import { core } from './core';

const DEFAULT_PIN_COLOR = '#2563eb';

function resealMedia(media: AttachmentRecord, oldDek: Uint8Array, newDek: Uint8Array): AttachmentRecord {
  const c = core();
  const bytes = c.decrypt_raw_bytes(media.ciphertext, media.nonce, oldDek);
  try {
    const sealed = c.encrypt_raw_bytes(bytes, newDek);
    return { ...media, ciphertext: sealed.ciphertext, nonce: sealed.nonce };
  } finally {
    bytes.fill(0);
  }
}

// The pin sealed under the new DEK; throws when it does not open under the old one.
export function resealPin(pin: PinRecord, oldDek: Uint8Array, newDek: Uint8Array): PinRecord {
  const c = core();
  const p = c.decrypt_pin_data(pin.ciphertext, pin.nonce, oldDek);
  const sealed = c.encrypt_pin_data(p.title, p.note, p.lat, p.lng, p.color || DEFAULT_PIN_COLOR, newDek);
  const media = pin.media ? resealMedia(pin.media, oldDek, newDek) : undefined;
  return { ...pin, ciphertext: sealed.ciphertext, nonce: sealed.nonce, ...(media ? { media } : {}) };
}

export function resealDrawing(drawing: DrawingRecord, oldDek: Uint8Array, newDek: Uint8Array): DrawingRecord {
  const c = core();
  const text = c.decrypt_geojson(drawing.encrypted_geojson, drawing.nonce, oldDek);
  const sealed = c.encrypt_geojson(text, newDek);
  const media = drawing.media ? resealMedia(drawing.media, oldDek, newDek) : undefined;
  return { ...drawing, encrypted_geojson: sealed.ciphertext, nonce: sealed.nonce, ...(media ? { media } : {}) };
}
