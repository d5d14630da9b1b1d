import { escapeHtml } from './escape';

// The standard dialog: an overlay over the whole window centring one white panel. A click on the
// overlay outside the panel closes it as Cancel does.
export interface Dialog {
  overlay: HTMLDivElement;
  panel: HTMLDivElement;
  close: () => void;
  isOpen: () => boolean;
}

export interface DialogOptions {
  minWidth: number; // px
  html: string; // panel content; every text in it already escaped
  panelStyle?: Partial<CSSStyleDeclaration>;
  onCancel?: () => void; // overlay click
}

export function openDialog({ minWidth, html, panelStyle, onCancel }: DialogOptions): Dialog {
  const overlay = document.createElement('div');
  overlay.className = 'dialog-overlay';
  const panel = document.createElement('div');
  panel.className = 'dialog-panel';
  panel.style.minWidth = `${minWidth}px`;
  if (panelStyle) Object.assign(panel.style, panelStyle);
  panel.innerHTML = html;
  overlay.appendChild(panel);
  const close = (): void => overlay.remove();
  overlay.addEventListener('click', (event) => {
    if (event.target !== overlay) return;
    close();
    onCancel?.();
  });
  document.body.appendChild(overlay);
  return { overlay, panel, close, isOpen: () => overlay.isConnected };
}

// The button row at the bottom right of a standard dialog: secondary ("Cancel") and primary
// ("OK", "Save") buttons, in the order given.
export interface DialogButton {
  id: string;
  text: string;
  primary?: boolean;
}

export function dialogButtonsHtml(buttons: DialogButton[]): string {
  const row = buttons
    .map(
      ({ id, text, primary }) =>
        `<button type="button" id="${escapeHtml(id)}" class="${primary ? 'dialog-primary' : 'dialog-secondary'}">${escapeHtml(text)}</button>`,
    )
    .join('');
  return `<div class="dialog-buttons">${row}</div>`;
}
