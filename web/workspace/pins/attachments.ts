// Attachments of pins and drawings: the size limit, sealing a chosen file, previews and their
// object addresses, the low-storage warning and downloads.
import { getDrawing } from '../../store/database';
import type { AttachmentRecord } from '../../store/records';
import { showToast, toastColors } from '../../shared/toast';
import { core } from '../../shared/core';
import { state } from '../../shared/state';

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

// The preview of one drawn pin or drawing: opened (and given an object address) the first time its
// popup shows, and released when the item leaves the map or is redrawn, so a big set holds
// addresses only for the popups that were opened.
export interface LazyPreview {
  get: (dek: Uint8Array | undefined) => { kind: PreviewKind; url: string } | undefined;
  release: () => void;
}

// The same attachment, sealed the same way.
export const sameMedia = (a: AttachmentRecord | undefined, b: AttachmentRecord | undefined): boolean =>
  a === b || (a !== undefined && b !== undefined && a.ciphertext === b.ciphertext && a.nonce === b.nonce && a.type === b.type && a.name === b.name);

let livePreviews = 0;
// For tests: object addresses held by previews now.
export const livePreviewCount = (): number => livePreviews;

export function lazyPreview(media: AttachmentRecord | undefined): LazyPreview {
  const kind = media ? previewKind(media.type) : undefined;
  let url: string | undefined;
  let failed = false;
  return {
    get: (dek) => {
      if (!media || !kind || failed || !dek) return undefined;
      if (url === undefined) {
        const blob = openAttachment(media, dek);
        if (!blob) {
          failed = true;
          return undefined;
        }
        url = URL.createObjectURL(blob);
        livePreviews += 1;
      }
      return { kind, url };
    },
    release: () => {
      if (url === undefined) return;
      URL.revokeObjectURL(url);
      url = undefined;
      livePreviews -= 1;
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
