// The New Drawing and Edit Drawing dialogs: title, note, colour, arrow, and for a new drawing an
// attachment of any type (and a circle's measurements).
import type { Dialog } from '../../shared/dialog';
import { dialogButtonsHtml, openDialog } from '../../shared/dialog';
import { escapeHtml } from '../../shared/escape';
import { wireFormSave } from '../pins/form_save';
import { DEFAULT_COLOR, displayColor, paletteHtml, wirePalette } from '../pins/palette';
import { state } from '../../shared/state';
import { addDrawing, editDrawing, findOpenedDrawing, type DrawingEdit } from './drawings';
import { circleRadius, ensureProperties, featureNote, featureTitle, type DrawingFeature } from './feature';
import { measurementBox } from './measurements';

interface FormOptions {
  heading: string;
  prefix: string;
  values: DrawingEdit;
  withFile: boolean;
  metricsHtml?: string;
}

function drawingFormHtml({ heading, prefix, values, withFile, metricsHtml }: FormOptions): string {
  const p = escapeHtml(prefix);
  return (
    `<h3>${escapeHtml(heading)}</h3>` +
    (metricsHtml ? `<div class="dwg-dialog-metrics">${metricsHtml}</div>` : '') +
    `<input type="text" id="${p}-title" placeholder="Title (optional)" value="${escapeHtml(values.title)}">` +
    `<textarea id="${p}-note" class="pin-note-input" placeholder="Description (optional)" rows="3">${escapeHtml(values.note)}</textarea>` +
    `<label class="pin-field-label">Color</label>` +
    paletteHtml(prefix, values.color) +
    `<label class="dwg-arrow-label"><input type="checkbox" id="${p}-arrow"${values.arrow ? ' checked' : ''}> Arrow</label>` +
    (withFile ? `<label class="pin-field-label">Attachment (max 10MB)</label><input type="file" id="${p}-media">` : '') +
    dialogButtonsHtml([
      { id: `${prefix}-cancel`, text: 'Cancel' },
      { id: `${prefix}-save`, text: 'Save', primary: true },
    ])
  );
}

function openDrawingForm(
  options: FormOptions & { minWidth: number; onSave: (values: DrawingEdit, media: Parameters<typeof addDrawing>[1]) => Promise<void> },
): Dialog {
  const { prefix } = options;
  const dialog = openDialog({ minWidth: options.minWidth, html: drawingFormHtml(options) });
  const field = <T extends HTMLElement>(name: string): T => dialog.panel.querySelector<T>(`#${prefix}-${name}`)!;
  wirePalette(dialog.panel, prefix);
  wireFormSave({
    dialog,
    saveButton: field('save'),
    cancelButton: field('cancel'),
    titleInput: field<HTMLInputElement>('title'),
    fileInput: options.withFile ? field<HTMLInputElement>('media') : undefined,
    storageLabel: 'attachment',
    values: () => ({
      title: field<HTMLInputElement>('title').value.trim() || 'Drawing',
      note: field<HTMLTextAreaElement>('note').value.trim(),
      color: field<HTMLInputElement>('color').value || DEFAULT_COLOR,
      arrow: field<HTMLInputElement>('arrow').checked,
    }),
    onSave: options.onSave,
  });
  return dialog;
}

// Cancel or a click beside the dialog drops the shape.
export function showDrawingDialog(feature: DrawingFeature): void {
  openDrawingForm({
    heading: 'New Drawing',
    prefix: 'drawing',
    minWidth: 280,
    values: { title: '', note: '', color: DEFAULT_COLOR, arrow: false },
    withFile: true,
    metricsHtml: circleRadius(feature) !== undefined ? measurementBox(feature) : undefined,
    onSave: async ({ title, note, color, arrow }, media) => {
      Object.assign(ensureProperties(feature), { title, note, arrow, color });
      await addDrawing(feature, media);
    },
  });
}

// The shape and the attachment cannot be changed once saved: only texts, colour and arrow.
export async function showEditDrawingDialog(drawingId: string): Promise<void> {
  if (state.currentSet === undefined || !state.dek) return;
  const found = await findOpenedDrawing(drawingId);
  if (!found) return;
  const { record, feature } = found;
  openDrawingForm({
    heading: 'Edit Drawing',
    prefix: 'edit-dwg',
    minWidth: 300,
    values: {
      title: featureTitle(feature),
      note: featureNote(feature),
      color: displayColor(feature.properties?.color),
      arrow: feature.properties?.arrow === true,
    },
    withFile: false,
    onSave: async (values) => {
      await editDrawing(record, values);
      state.map?.closePopup();
    },
  });
}
