// The popup of a drawing: title, note, measurements, the attachment (a preview or a download link)
// and the Edit and Delete buttons (served by the document-wide click handler).
import { escapeHtml } from '../../shared/escape';
import { previewKind, type PopupPreview } from '../pins/attachments';
import { previewHtml } from '../pins/pin_popup';
import { featureNote, featureTitle, type DrawingFeature } from './feature';
import { measurementBox } from './measurements';

// A previewable attachment shows its preview (none when it did not open); any other type gets a
// link that saves the file.
// What a popup needs of the drawing: its id and its attachment's type and name.
export interface PopupDrawing {
  drawing_id: string;
  media?: { type: unknown; name: unknown };
}

function attachmentHtml(record: PopupDrawing, preview: PopupPreview | undefined): string {
  const media = record.media;
  if (!media) return '';
  if (previewKind(media.type)) return preview ? previewHtml(preview) : '';
  const name = typeof media.name === 'string' && media.name ? media.name : 'Attachment';
  return `<br><a href="#" class="dwg-attachment" data-did="${escapeHtml(record.drawing_id)}">${escapeHtml(name)}</a>`;
}

export function drawingPopup(feature: DrawingFeature, record: PopupDrawing, preview?: PopupPreview): string {
  const did = escapeHtml(record.drawing_id);
  const box = measurementBox(feature);
  return (
    `<b>${escapeHtml(featureTitle(feature) || 'Drawing')}</b><br>${escapeHtml(featureNote(feature))}` +
    (box ? `<div class="dwg-metrics">${box}</div>` : '') +
    attachmentHtml(record, preview) +
    `<br><button type="button" class="edit-dwg-btn" data-did="${did}">Edit</button> ` +
    `<button type="button" class="delete-dwg-btn" data-did="${did}">Delete</button>`
  );
}
