// The Save step that the pin and drawing dialogs share: the size check of a chosen file, sealing it
// under the open set's DEK, and nothing saved when the dialog was closed (or the set changed) while
// a large file was still being sealed. Save cannot run twice at once; the dialog closes once the
// change is stored.
import type { AttachmentRecord } from '../../store/records';
import type { Dialog } from '../../shared/dialog';
import { state } from '../../shared/state';
import { isTooLarge, sealAttachment } from './attachments';

export interface FormSave<T> {
  dialog: Dialog;
  saveButton: HTMLElement;
  cancelButton: HTMLElement;
  titleInput: HTMLInputElement; // focused; Enter in it presses Save
  fileInput?: HTMLInputElement;
  storageLabel: string; // names the file in the low-storage warning
  values: () => T; // read when Save goes ahead
  onSave: (values: T, media: AttachmentRecord | undefined) => Promise<void>;
}

export function wireFormSave<T>({ dialog, saveButton, cancelButton, titleInput, fileInput, storageLabel, values, onSave }: FormSave<T>): void {
  let saving = false;
  const save = async (): Promise<void> => {
    if (saving) return;
    const file = fileInput?.files?.[0];
    if (file && isTooLarge(file)) {
      alert('File too large');
      return;
    }
    const dek = state.dek;
    if (!dek) return;
    saving = true;
    try {
      const media = file ? await sealAttachment(file, dek, storageLabel) : undefined;
      if (!dialog.isOpen() || state.dek !== dek) return;
      // The dialog closes only once the change is stored: a refused write (said in a toast)
      // leaves it open with everything typed, for another try.
      await onSave(values(), media);
      dialog.close();
    } catch {
      // A file that could not be read or sealed, or a write the store refused: nothing is stored,
      // the dialog stays for another try.
    } finally {
      saving = false;
    }
  };

  cancelButton.addEventListener('click', () => dialog.close());
  saveButton.addEventListener('click', () => void save());
  titleInput.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      void save();
    }
  });
  titleInput.focus();
}
