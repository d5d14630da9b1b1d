// Attachments of pins and drawings: the size limit, sealing a chosen file, previews and their
// object addresses, the low-storage warning and downloads.
import { getSetDrawings } from '../../store/database';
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

// The addresses handed out for one layer's previews (pins, drawings). A redraw of that layer
// releases its own addresses, so a long session holds only the current draw's, and one layer's
// redraw never breaks the previews of another.
export interface PreviewUrls {
  add: (blob: Blob) => string;
  release: () => void;
  count: () => number;
}

export function createPreviewUrls(): PreviewUrls {
  const live = new Set<string>();
  return {
    add: (blob) => {
      const url = URL.createObjectURL(blob);
      live.add(url);
      return url;
    },
    release: () => {
      for (const url of live) URL.revokeObjectURL(url);
      live.clear();
    },
    count: () => live.size,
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
    const drawing = (await getSetDrawings(setId)).find((d) => d.drawing_id === drawingId);
    const media = drawing?.media;
    if (!media) return;
    const bytes = core().decrypt_raw_bytes(media.ciphertext, media.nonce, dek);
    const type = typeof media.type === 'string' && media.type ? media.type : 'application/octet-stream';
    const name = typeof media.name === 'string' && media.name ? media.name : 'attachment';
    saveBlob(new Blob([bytes as Uint8Array<ArrayBuffer>], { type }), name);
  } catch {
    // Ends without a message, as every pin and drawing operation does.
  }
}
