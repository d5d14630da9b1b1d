// The preset colours shared by pins and drawings, and the swatch picker that offers them.
import { escapeHtml } from '../../shared/escape';

export const PALETTE = ['#ef4444', '#f97316', '#eab308', '#16a34a', '#2563eb', '#7c3aed', '#ec4899', '#6b7280'] as const;
export const DEFAULT_COLOR = '#2563eb';

// Colours come out of sealed records that peers wrote: only hex colour text reaches markup or
// styles; anything else draws in the default colour.
const HEX_COLOR = /^#[0-9a-fA-F]{3,8}$/;
export const displayColor = (color: unknown): string =>
  typeof color === 'string' && HEX_COLOR.test(color) ? color : DEFAULT_COLOR;

// The swatch row `${prefix}-color-picker` with the selection held in the hidden input `${prefix}-color`.
export function paletteHtml(prefix: string, selected: string): string {
  const chosen = (PALETTE as readonly string[]).includes(selected) ? selected : DEFAULT_COLOR;
  const swatches = PALETTE.map(
    (color) =>
      `<span class="color-preset${color === chosen ? ' selected' : ''}" data-color="${escapeHtml(color)}" ` +
      `style="background:${escapeHtml(color)}"></span>`,
  ).join('');
  return (
    `<div id="${escapeHtml(prefix)}-color-picker" class="color-picker">${swatches}</div>` +
    `<input type="hidden" id="${escapeHtml(prefix)}-color" value="${escapeHtml(chosen)}">`
  );
}

// A click on a swatch selects it; the hidden input follows.
export function wirePalette(panel: HTMLElement, prefix: string): void {
  const picker = panel.querySelector<HTMLElement>(`#${prefix}-color-picker`);
  const input = panel.querySelector<HTMLInputElement>(`#${prefix}-color`);
  if (!picker || !input) return;
  picker.addEventListener('click', (event) => {
    const swatch = (event.target as Element).closest<HTMLElement>('.color-preset');
    if (!swatch || !picker.contains(swatch)) return;
    for (const s of picker.querySelectorAll('.color-preset')) s.classList.remove('selected');
    swatch.classList.add('selected');
    input.value = swatch.dataset.color ?? DEFAULT_COLOR;
  });
}
