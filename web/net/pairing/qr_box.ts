// QR boxes of the pairing dialogs: the crypto core's QR image of a code or link, at most 200 px
// wide, or a notice when the text is too long for any QR code.
import { escapeHtml } from '../../workspace/chrome/escape';
import { core } from '../../workspace/core';

export const QR_TOO_LARGE = 'QR too large — use the code below';
const MAX_WIDTH = 200; // px

// The SVG text for `text`, or undefined when it does not fit into a QR code.
export function qrImageFor(text: string): string | undefined {
  const svg = core().generate_qr_svg(text);
  return svg === '' ? undefined : svg;
}

// Fills `box` with the image, scaled down to the width limit (the view box keeps it square), or
// with the red notice when there is no image.
export function fillQrBox(box: HTMLElement, image: string | undefined): void {
  if (image === undefined) {
    box.innerHTML = `<span class="qr-too-large">${escapeHtml(QR_TOO_LARGE)}</span>`;
    return;
  }
  // The SVG is the crypto core's own output (a rect and one path of numbers), not outside text,
  // so it goes in as markup. The XML declaration has no place inside an HTML element.
  box.innerHTML = image.replace(/^<\?xml[^>]*\?>/, '');
  const svg = box.querySelector('svg');
  if (!svg) return;
  const natural = Number(svg.getAttribute('width')) || MAX_WIDTH;
  const width = Math.min(natural, MAX_WIDTH);
  svg.setAttribute('width', String(width));
  svg.setAttribute('height', String(width));
  svg.classList.add('qr-svg');
}
