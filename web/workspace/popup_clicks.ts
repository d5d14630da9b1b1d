// One click handler for the whole document serves the links and buttons of every popup (and the
// unit link of the New Drawing dialog's measurements).
import { handleUnitLinkClick } from './drawings/measurements';
import { showEditDrawingDialog } from './drawings/drawing_dialog';
import { removeDrawing } from './drawings/drawings';
import { downloadAttachment } from './pins/attachments';
import { showEditPinDialog } from './pins/pin_dialog';
import { removePin } from './pins/pins';
import { state } from '../shared/state';

// A button asks "Delete?" first; on yes the popup closes and the item goes.
function confirmDelete(remove: () => Promise<void>): void {
  if (!confirm('Delete?')) return;
  state.map?.closePopup();
  void remove();
}

export function installPopupClickHandler(): void {
  document.addEventListener('click', (event) => {
    if (handleUnitLinkClick(event)) return;
    const target = event.target;
    if (!(target instanceof Element)) return;

    const link = target.closest<HTMLElement>('.dwg-attachment');
    if (link && !target.closest('button')) {
      event.preventDefault();
      void downloadAttachment(link.dataset.did ?? '');
      return;
    }
    const handlers: [string, (button: HTMLElement) => void][] = [
      ['.edit-dwg-btn', (b) => void showEditDrawingDialog(b.dataset.did ?? '')],
      ['.delete-dwg-btn', (b) => confirmDelete(() => removeDrawing(b.dataset.did ?? ''))],
      ['.edit-pin-btn', (b) => void showEditPinDialog(b.dataset.pid ?? '')],
      ['.delete-pin-btn', (b) => confirmDelete(() => removePin(b.dataset.pid ?? ''))],
    ];
    for (const [selector, run] of handlers) {
      const button = target.closest<HTMLElement>(selector);
      if (!button) continue;
      event.stopPropagation();
      run(button);
      return;
    }
  });
}
