// The New Pin and Edit Pin dialogs: title, note, colour and an optional photo or video.
import type { AttachmentRecord } from '../../store/records';
import { dialogButtonsHtml, openDialog, type Dialog } from '../../shared/dialog';
import { escapeHtml } from '../../shared/escape';
import { state } from '../../shared/state';
import { wireFormSave } from './form_save';
import { DEFAULT_COLOR, paletteHtml, wirePalette } from './palette';
import { addPin, editPin, findOpenedPin } from './pins';

interface PinFormValues {
  title: string;
  note: string;
  color: string;
}

function pinFormHtml(heading: string, prefix: string, values: PinFormValues, fileLabel: string): string {
  const p = escapeHtml(prefix);
  return (
    `<h3>${escapeHtml(heading)}</h3>` +
    `<input type="text" id="${p}-title" placeholder="Title (optional)" value="${escapeHtml(values.title)}">` +
    `<textarea id="${p}-note" class="pin-note-input" placeholder="Description (optional)" rows="3">${escapeHtml(values.note)}</textarea>` +
    `<label class="pin-field-label">Color</label>` +
    paletteHtml(prefix, values.color) +
    `<label class="pin-field-label">${escapeHtml(fileLabel)}</label>` +
    `<input type="file" id="${p}-media" accept="image/*,video/*">` +
    dialogButtonsHtml([
      { id: `${prefix}-cancel`, text: 'Cancel' },
      { id: `${prefix}-save`, text: 'Save', primary: true },
    ])
  );
}

type SaveHandler = (values: PinFormValues, media: AttachmentRecord | undefined) => Promise<void>;

function openPinForm(heading: string, prefix: string, values: PinFormValues, fileLabel: string, storageLabel: string, onSave: SaveHandler): Dialog {
  const dialog = openDialog({ minWidth: 300, html: pinFormHtml(heading, prefix, values, fileLabel) });
  const field = <T extends HTMLElement>(name: string): T => dialog.panel.querySelector<T>(`#${prefix}-${name}`)!;
  wirePalette(dialog.panel, prefix);
  wireFormSave({
    dialog,
    saveButton: field('save'),
    cancelButton: field('cancel'),
    titleInput: field<HTMLInputElement>('title'),
    fileInput: field<HTMLInputElement>('media'),
    storageLabel,
    values: () => ({
      title: field<HTMLInputElement>('title').value.trim() || 'Untitled',
      note: field<HTMLTextAreaElement>('note').value.trim(),
      color: field<HTMLInputElement>('color').value || DEFAULT_COLOR,
    }),
    onSave,
  });
  return dialog;
}

export function showNewPinDialog(lat: number, lng: number): void {
  openPinForm(
    'New Pin',
    'pin',
    { title: '', note: '', color: DEFAULT_COLOR },
    'Photo/Video (max 10MB)',
    'attachment',
    ({ title, note, color }, media) => addPin(lat, lng, title, note, color, media),
  );
}

export async function showEditPinDialog(pinId: string): Promise<void> {
  const found = await findOpenedPin(pinId);
  if (!found) return;
  const { payload } = found;
  openPinForm(
    'Edit Pin',
    'edit-pin',
    { title: String(payload.title ?? ''), note: String(payload.note ?? ''), color: payload.color || DEFAULT_COLOR },
    'Replace Photo/Video (max 10MB)',
    'replacement',
    async ({ title, note, color }, media) => {
      await editPin(pinId, title, note, color, media);
      state.map?.closePopup();
    },
  );
}
