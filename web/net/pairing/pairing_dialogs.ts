// The dialogs of pairing: progress card, camera scan, paste and answer. Each is a standard dialog;
// a click on the dimmed backdrop acts as its Cancel or Close.
import { dialogButtonsHtml, openDialog } from '../../shared/dialog';
import { escapeHtml } from '../../shared/escape';
import { fillQrBox } from './qr_box';
import { startQrScanner, type QrScanner } from './qr_scanner';

// Puts text on the clipboard. A refusal (no permission, no clipboard at all) changes nothing.
export function copyToClipboard(text: string): void {
  try {
    navigator.clipboard?.writeText(text).catch(() => undefined);
  } catch {
    // Browsers without a clipboard interface: nothing to do.
  }
}

// A card with one line while a connection is being prepared. It has no button, so a click on its
// backdrop does nothing; the returned function removes it (more than once is harmless).
export function showProgressCard(title: string, line: string): () => void {
  return openProgressCard(title, line).remove;
}

// The progress card with its panel, for callers that turn the card into something else in place.
export interface ProgressCard {
  panel: HTMLDivElement;
  remove: () => void;
  isShowing: () => boolean;
}

export function openProgressCard(title: string, line: string): ProgressCard {
  const overlay = document.createElement('div');
  overlay.className = 'dialog-overlay';
  const panel = document.createElement('div');
  panel.className = 'dialog-panel pairing-progress';
  panel.style.minWidth = '240px';
  panel.innerHTML = `<h3>${escapeHtml(title)}</h3><p>${escapeHtml(line)}</p>`;
  overlay.appendChild(panel);
  document.body.appendChild(overlay);
  return { panel, remove: () => overlay.remove(), isShowing: () => overlay.isConnected };
}

export const SCAN_HINT = 'Point camera at QR code';

// The camera scan dialog. Every way out stops the camera: a decoded text, Cancel, the backdrop.
export function showScanDialog(title: string, onResult: (text: string) => void, onCancel: () => void): void {
  let scanner: QrScanner | undefined;
  const leave = (): void => {
    scanner?.stop();
    dialog.close();
  };
  const dialog = openDialog({
    minWidth: 300,
    html:
      `<h3>${escapeHtml(title)}</h3>` +
      '<div id="qr-scan-box"></div>' +
      `<p id="qr-scan-msg">${escapeHtml(SCAN_HINT)}</p>` +
      dialogButtonsHtml([{ id: 'qr-scan-cancel', text: 'Cancel' }]),
    onCancel: () => {
      scanner?.stop();
      onCancel();
    },
  });
  dialog.overlay.classList.add('scan-overlay');
  dialog.panel.classList.add('scan-panel');
  const box = dialog.panel.querySelector<HTMLElement>('#qr-scan-box')!;
  const message = dialog.panel.querySelector<HTMLElement>('#qr-scan-msg')!;
  const showProblem = (text: string): void => {
    message.textContent = text;
    message.classList.add('scan-problem');
  };
  dialog.panel.querySelector('#qr-scan-cancel')!.addEventListener('click', () => {
    leave();
    onCancel();
  });
  try {
    scanner = startQrScanner(
      (text) => {
        if (!dialog.isOpen()) return;
        leave();
        onResult(text);
      },
      (error) => showProblem(cameraProblem(error)),
    );
    box.appendChild(scanner.video);
  } catch {
    showProblem('Scanner not supported');
  }
}

// The status line for a camera that could not be used.
export function cameraProblem(error: unknown): string {
  const name = (error as { name?: unknown } | null)?.name;
  return name === 'NotAllowedError' ? 'Camera access denied' : 'Camera unavailable';
}

// The paste dialog: Submit passes the trimmed text on and closes, unless it is empty.
export function showPasteDialog(title: string, onSubmit: (text: string) => void): void {
  const dialog = openDialog({
    minWidth: 320,
    html:
      `<h3>${escapeHtml(title)}</h3>` +
      '<textarea id="paste-area" rows="4"></textarea>' +
      dialogButtonsHtml([
        { id: 'paste-cancel', text: 'Cancel' },
        { id: 'paste-go', text: 'Submit', primary: true },
      ]),
  });
  const area = dialog.panel.querySelector<HTMLTextAreaElement>('#paste-area')!;
  dialog.panel.querySelector('#paste-go')!.addEventListener('click', () => {
    const text = area.value.trim();
    if (text === '') return;
    dialog.close();
    onSubmit(text);
  });
  dialog.panel.querySelector('#paste-cancel')!.addEventListener('click', dialog.close);
  area.focus();
}

// The answer dialog: the joiner's answer as QR code and text, to carry back to the host.
export function showAnswerDialog(title: string, text: string, image: string | undefined): void {
  const dialog = openDialog({
    minWidth: 300,
    html:
      `<h3>${escapeHtml(title)}</h3>` +
      '<div id="qr-ans-box" class="qr-box"></div>' +
      `<textarea id="qr-ans-ta" rows="4" readonly>${escapeHtml(text)}</textarea>` +
      dialogButtonsHtml([
        { id: 'qr-ans-close', text: 'Close' },
        { id: 'qr-ans-copy', text: 'Copy Answer', primary: true },
      ]),
  });
  fillQrBox(dialog.panel.querySelector<HTMLElement>('#qr-ans-box')!, image);
  dialog.panel.querySelector('#qr-ans-copy')!.addEventListener('click', () => copyToClipboard(text));
  dialog.panel.querySelector('#qr-ans-close')!.addEventListener('click', dialog.close);
}
