// One click handler for the whole document serves the buttons of every popup.
import { state } from '../state';
import { showEditPinDialog } from './pin_dialog';
import { removePin } from './pins';

export function installPopupClickHandler(): void {
  document.addEventListener('click', (event) => {
    const target = event.target;
    if (!(target instanceof Element)) return;
    const edit = target.closest<HTMLElement>('.edit-pin-btn');
    if (edit) {
      event.stopPropagation();
      void showEditPinDialog(edit.dataset.pid ?? '');
      return;
    }
    const remove = target.closest<HTMLElement>('.delete-pin-btn');
    if (remove) {
      event.stopPropagation();
      if (!confirm('Delete?')) return;
      state.map?.closePopup();
      void removePin(remove.dataset.pid ?? '');
    }
  });
}
