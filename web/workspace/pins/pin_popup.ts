// The popup of a drawn pin: title, note, an image or video preview, and the Edit and Delete buttons
// (served by the document-wide click handler).
import { escapeHtml } from '../../shared/escape';
import type { PopupPreview } from './attachments';

// A preview still opening keeps its place without an address; the popup is drawn again when it opens.
export function previewHtml({ kind, url }: PopupPreview): string {
  const src = url === undefined ? '' : ` src="${escapeHtml(url)}"`;
  return kind === 'image' ? `<br><img class="pin-preview"${src} alt="">` : `<br><video class="pin-preview"${src} controls></video>`;
}

export function pinPopupHtml(pinId: string, title: string, note: string, preview?: PopupPreview): string {
  const pid = escapeHtml(pinId);
  return (
    `<b>${escapeHtml(title)}</b><br>${escapeHtml(note)}` +
    (preview ? previewHtml(preview) : '') +
    `<br><button type="button" class="edit-pin-btn" data-pid="${pid}">Edit</button> ` +
    `<button type="button" class="delete-pin-btn" data-pid="${pid}">Delete</button>`
  );
}
