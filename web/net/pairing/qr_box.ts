// QR boxes of the pairing dialogs: the crypto core's QR image of a code or link, at most 200 px
// wide, or a notice when the text is too long for any QR code. A long offer leaves one or two
// pixels per module there, too few for a phone's camera, so a tap (or Enter) on the box shows the
// same image as large as the window allows, until a tap or Escape.
import { escapeHtml } from '../../shared/escape';
import { core } from '../../shared/core';

export const QR_TOO_LARGE = 'QR too large — use the code below';
export const QR_ENLARGE_HINT = 'Tap the code to enlarge it for a phone camera';
export const QR_ENLARGE_LABEL = 'Enlarge QR code';
export const QR_CLOSE_HINT = 'Tap or press Esc to close';
const MAX_WIDTH = 200; // px
// Readers want a light margin of four modules around the symbol; the core's image has none.
const QUIET_MODULES = 4;
// The close hint's line below the enlarged code.
const HINT_SPACE = 32; // px

// The SVG text for `text`, or undefined when it does not fit into a QR code.
export function qrImageFor(text: string): string | undefined {
  const svg = core().generate_qr_svg(text);
  return svg === '' ? undefined : svg;
}

// Boxes whose enlarge handlers are in place: a box filled again keeps one set.
const enlargeable = new WeakSet<HTMLElement>();

// Fills `box` with the image, scaled down to the width limit (the view box keeps it square), and
// the hint that it enlarges; or with the red notice when there is no image.
export function fillQrBox(box: HTMLElement, image: string | undefined): void {
  if (image === undefined) {
    box.innerHTML = `<span class="qr-too-large">${escapeHtml(QR_TOO_LARGE)}</span>`;
    setEnlargeable(box, false);
    return;
  }
  // The SVG is the crypto core's own output (a rect and one path of numbers), not outside text,
  // so it goes in as markup. The XML declaration has no place inside an HTML element.
  box.innerHTML = image.replace(/^<\?xml[^>]*\?>/, '') + `<span class="qr-hint">${escapeHtml(QR_ENLARGE_HINT)}</span>`;
  const svg = box.querySelector('svg');
  if (!svg) return;
  const natural = Number(svg.getAttribute('width')) || MAX_WIDTH;
  const width = Math.min(natural, MAX_WIDTH);
  svg.setAttribute('width', String(width));
  svg.setAttribute('height', String(width));
  svg.classList.add('qr-svg');
  setEnlargeable(box, true);
}

function setEnlargeable(box: HTMLElement, on: boolean): void {
  box.classList.toggle('qr-enlargeable', on);
  if (!on) {
    for (const name of ['tabindex', 'role', 'title', 'aria-label']) box.removeAttribute(name);
    return;
  }
  box.tabIndex = 0;
  box.setAttribute('role', 'button');
  box.title = QR_ENLARGE_LABEL;
  box.setAttribute('aria-label', QR_ENLARGE_LABEL);
  if (enlargeable.has(box)) return;
  enlargeable.add(box);
  const open = (): void => {
    const svg = box.querySelector<SVGSVGElement>('svg.qr-svg');
    if (svg) showLargeQr(svg, box);
  };
  box.addEventListener('click', open);
  box.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault(); // a space would scroll the dialog
    open();
  });
}

// The symbol's side in modules and one module's side in SVG units, from the core's image (its
// view box, and the path's squares, each "M x y h m v m ...").
export function qrGeometry(svg: SVGSVGElement): { modules: number; unit: number } | undefined {
  const side = Number(svg.getAttribute('viewBox')?.trim().split(/\s+/)[2]);
  const unit = Number(/h(\d+)/.exec(svg.querySelector('path')?.getAttribute('d') ?? '')?.[1]);
  if (!(side > 0) || !(unit > 0) || side % unit !== 0) return undefined;
  return { modules: side / unit, unit };
}

// The enlarged image's side in CSS pixels: the largest square that fits `available`, cut to a whole
// number of device pixels per module (symbol and quiet zone), so that every module is drawn the
// same size with sharp edges. Below one device pixel a module gets what there is.
export function largeQrSide(available: number, totalModules: number, pixelRatio: number): number {
  const perModule = Math.floor((available * pixelRatio) / totalModules);
  if (perModule < 1) return Math.max(0, Math.floor(available));
  return (perModule * totalModules) / pixelRatio;
}

// Shows a copy of `svg` over the whole window with its quiet zone, square and as large as the
// window allows. A click anywhere, Escape, Enter or Space closes it; focus goes back to
// `returnTo`. Returns the function that closes it.
export function showLargeQr(svg: SVGSVGElement, returnTo?: HTMLElement): () => void {
  const geometry = qrGeometry(svg);
  const copy = svg.cloneNode(true) as SVGSVGElement;
  copy.removeAttribute('class');
  copy.classList.add('qr-large-svg');
  copy.setAttribute('shape-rendering', 'crispEdges');
  copy.setAttribute('preserveAspectRatio', 'xMidYMid meet');
  if (geometry) {
    // The view box grows by the quiet zone on every side, and so does the white rect behind it.
    const margin = QUIET_MODULES * geometry.unit;
    const side = (geometry.modules + 2 * QUIET_MODULES) * geometry.unit;
    copy.setAttribute('viewBox', `${-margin} ${-margin} ${side} ${side}`);
    const back = copy.querySelector('rect');
    if (back) {
      back.setAttribute('x', String(-margin));
      back.setAttribute('y', String(-margin));
      back.setAttribute('width', String(side));
      back.setAttribute('height', String(side));
    }
  }

  const overlay = document.createElement('div');
  overlay.className = 'qr-large-overlay';
  overlay.tabIndex = -1;
  overlay.setAttribute('role', 'dialog');
  overlay.setAttribute('aria-modal', 'true');
  overlay.setAttribute('aria-label', 'QR code, enlarged');
  overlay.appendChild(copy);
  const hint = document.createElement('p');
  hint.className = 'qr-large-hint';
  hint.textContent = QR_CLOSE_HINT;
  overlay.appendChild(hint);

  const fit = (): void => {
    const available = Math.min(window.innerWidth, window.innerHeight - HINT_SPACE);
    const total = geometry ? geometry.modules + 2 * QUIET_MODULES : 1;
    const side = largeQrSide(available, total, window.devicePixelRatio || 1);
    copy.setAttribute('width', String(side));
    copy.setAttribute('height', String(side));
  };

  const detach = (): void => {
    window.removeEventListener('resize', fit);
    document.removeEventListener('keydown', onKey, true);
  };
  const close = (): void => {
    if (!overlay.isConnected) return;
    overlay.remove();
    detach();
    if (returnTo?.isConnected) returnTo.focus();
  };
  // Caught before anything else: Escape here closes only this view, not the dialog beneath, and
  // Tab stays on it.
  const onKey = (event: KeyboardEvent): void => {
    // Taken away by someone else (the page replaced): nothing left to close.
    if (!overlay.isConnected) {
      detach();
      return;
    }
    if (event.key === 'Escape' || event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      event.stopPropagation();
      close();
    } else if (event.key === 'Tab') {
      event.preventDefault();
    }
  };

  fit();
  overlay.addEventListener('click', close);
  window.addEventListener('resize', fit);
  document.addEventListener('keydown', onKey, true);
  document.body.appendChild(overlay);
  overlay.focus();
  return close;
}
