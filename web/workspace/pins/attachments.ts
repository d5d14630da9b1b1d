// Attachments of pins and drawings: the size limit, sealing a chosen file, previews and their
// object addresses, the low-storage warning and downloads.
import { getDrawing } from '../../store/database';
import type { AttachmentRecord } from '../../store/records';
import { showToast, toastColors } from '../../shared/toast';
import { core } from '../../shared/core';
import { state } from '../../shared/state';
import { readSavedSeal, sameSeal, savedSeal, sealSummary, type SealSummary } from '../seal_summary';

export const MAX_ATTACHMENT_BYTES = 10 * 1024 * 1024;

const IMAGE_TYPES = new Set(['image/png', 'image/jpeg', 'image/gif', 'image/webp']);
const VIDEO_TYPES = new Set(['video/mp4', 'video/webm']);

export type PreviewKind = 'image' | 'video';
export function previewKind(type: unknown): PreviewKind | undefined {
  if (typeof type !== 'string') return undefined;
  if (IMAGE_TYPES.has(type)) return 'image';
  if (VIDEO_TYPES.has(type)) return 'video';
  return undefined;
}

export const isTooLarge = (file: File): boolean => file.size > MAX_ATTACHMENT_BYTES;

const MIB = 1024 * 1024;

// Only warns: the save goes on whatever the estimate says.
export async function warnLowStorage(size: number, label: string): Promise<void> {
  try {
    const estimate = await navigator.storage?.estimate?.();
    if (!estimate || estimate.quota === undefined || estimate.usage === undefined) return;
    const free = estimate.quota - estimate.usage;
    if (size > 0.9 * free) {
      showToast(`Low storage: ${Math.round(size / MIB)}MB ${label}, only ${Math.round(free / MIB)}MB free`, toastColors.warning);
    }
  } catch {
    // No estimate: nothing to warn about.
  }
}

// Seals a chosen file under the DEK. The caller has checked the size.
export async function sealAttachment(file: File, dek: Uint8Array, label: string): Promise<AttachmentRecord> {
  await warnLowStorage(file.size, label);
  const bytes = new Uint8Array(await file.arrayBuffer());
  const sealed = core().encrypt_raw_bytes(bytes, dek);
  return { type: file.type, name: file.name, ciphertext: sealed.ciphertext, nonce: sealed.nonce };
}

// ---- preview object addresses ----

// What a drawn pin or drawing remembers of its attachment: enough to tell a resealed or replaced
// attachment from the same one, and to label it, but not the sealed bytes. A set's attachments can
// run to hundreds of MiB; they stay in the store until a popup asks for one.
export interface MediaSummary extends SealSummary {
  type: unknown;
  name: unknown;
}

export function mediaSummary(media: AttachmentRecord | undefined): MediaSummary | undefined {
  if (!media) return undefined;
  return { type: media.type, name: media.name, ...sealSummary(media.ciphertext, media.nonce) };
}

// The same attachment, sealed the same way.
export const sameMedia = (media: AttachmentRecord | undefined, summary: MediaSummary | undefined): boolean => {
  if (media === undefined || summary === undefined) return media === undefined && summary === undefined;
  return media.type === summary.type && media.name === summary.name && sameSeal(media.ciphertext, media.nonce, summary);
};

// The summary as values for a stored copy, and read back from one (undefined: not one).
export const savedMedia = (media: MediaSummary): unknown[] => [media.type, media.name, ...savedSeal(media)];

export function readSavedMedia(value: unknown): MediaSummary | undefined {
  if (!Array.isArray(value) || value.length !== 5) return undefined;
  const seal = readSavedSeal(value, 2);
  return seal && { type: value[0] as unknown, name: value[1] as unknown, ...seal };
}

// What a popup shows of a previewable attachment: its address once opened, none while it opens.
export interface PopupPreview {
  kind: PreviewKind;
  url?: string;
}

// The preview of one drawn pin or drawing: read from the store and opened (and given an object
// address) the first time its popup shows, and released when the item leaves the map or is redrawn,
// so a big set holds addresses only for the popups that were opened.
export interface LazyPreview {
  // The preview as it stands (undefined: nothing to show). The first call starts opening it and
  // `ready` runs when it is opened or has failed, so the popup can be drawn again.
  get: (dek: Uint8Array | undefined, ready: () => void) => PopupPreview | undefined;
  release: () => void;
}

let livePreviews = 0;
// For tests: object addresses held by previews now.
export const livePreviewCount = (): number => livePreviews;

const NO_PREVIEW: LazyPreview = { get: () => undefined, release: () => undefined };

// `read` fetches the stored attachment; one that is not the summarised one any more (replaced
// since) is not shown: the redraw of its item follows.
export function lazyPreview(summary: MediaSummary | undefined, read: () => Promise<AttachmentRecord | undefined>): LazyPreview {
  const kind = summary ? previewKind(summary.type) : undefined;
  // Most items have nothing to preview: they share one answer.
  if (!kind) return NO_PREVIEW;
  let url: string | undefined;
  let state: 'idle' | 'opening' | 'open' | 'failed' | 'released' = 'idle';
  const open = async (dek: Uint8Array, ready: () => void): Promise<void> => {
    let blob: Blob | undefined;
    try {
      const media = await read();
      if (media && sameMedia(media, summary)) blob = openAttachment(media, dek);
    } catch {
      blob = undefined;
    }
    if (state !== 'opening') return; // released meanwhile
    if (!blob) {
      state = 'failed';
    } else {
      url = URL.createObjectURL(blob);
      livePreviews += 1;
      state = 'open';
    }
    ready();
  };
  return {
    get: (dek, ready) => {
      if (!kind || !dek || state === 'failed' || state === 'released') return undefined;
      if (state === 'idle') {
        state = 'opening';
        void open(dek, ready);
      }
      return { kind, url };
    },
    release: () => {
      if (url !== undefined) {
        URL.revokeObjectURL(url);
        livePreviews -= 1;
      }
      url = undefined;
      state = 'released';
    },
  };
}

// Opens an attachment's bytes as a Blob of its type; undefined when it does not open.
export function openAttachment(media: AttachmentRecord, dek: Uint8Array): Blob | undefined {
  try {
    const bytes = core().decrypt_raw_bytes(media.ciphertext, media.nonce, dek);
    return new Blob([bytes as Uint8Array<ArrayBuffer>], { type: typeof media.type === 'string' ? media.type : '' });
  } catch {
    return undefined;
  }
}

// ---- downloads ----

export function saveBlob(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.style.display = 'none';
  document.body.appendChild(link);
  try {
    link.click();
  } finally {
    link.remove();
    // The download has started with the click; the address is not needed after this turn.
    setTimeout(() => URL.revokeObjectURL(url), 0);
  }
}

export async function downloadAttachment(drawingId: string): Promise<void> {
  try {
    const dek = state.dek;
    const setId = state.currentSet;
    if (!dek || setId === undefined) return;
    const drawing = await getDrawing(drawingId);
    const media = drawing?.team_id === setId ? drawing.media : undefined;
    if (!media) return;
    const bytes = core().decrypt_raw_bytes(media.ciphertext, media.nonce, dek);
    const type = typeof media.type === 'string' && media.type ? media.type : 'application/octet-stream';
    const name = typeof media.name === 'string' && media.name ? media.name : 'attachment';
    saveBlob(new Blob([bytes as Uint8Array<ArrayBuffer>], { type }), name);
  } catch {
    // Ends without a message, as every pin and drawing operation does.
  }
}
