// The QR box's enlarged view: opened by a tap or the keyboard, drawn with its quiet zone on whole
// device pixels, closed by a tap or Escape with the dialog beneath left as it was.
import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../shared/core', () => import('./real_core'));

import {
  fillQrBox,
  largeQrSide,
  QR_ENLARGE_HINT,
  qrGeometry,
  qrImageFor,
  showLargeQr,
} from '../../net/pairing/qr_box';

const overlay = (): HTMLElement | null => document.querySelector('.qr-large-overlay');
const key = (target: EventTarget, name: string): KeyboardEvent => {
  const event = new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true });
  target.dispatchEvent(event);
  return event;
};

// A dialog panel holding a filled box, as the host and answer dialogs have it.
function dialogWithBox(text: string): { panel: HTMLElement; box: HTMLElement } {
  const panel = document.createElement('div');
  panel.className = 'dialog-panel';
  panel.innerHTML = '<h3>Host Group</h3><div id="qr-host-box" class="qr-box"></div><textarea>code</textarea>';
  document.body.appendChild(panel);
  const box = panel.querySelector<HTMLElement>('#qr-host-box')!;
  fillQrBox(box, qrImageFor(text));
  return { panel, box };
}

beforeEach(() => {
  document.body.innerHTML = '';
  vi.stubGlobal('innerWidth', 1024);
  vi.stubGlobal('innerHeight', 768);
  vi.stubGlobal('devicePixelRatio', 1);
});

describe('QR box', () => {
  it.each([
    ['an image', 'o|1|abc', true],
    ['the too-large notice', 'x'.repeat(3000), false],
  ])('with %s: focusable button with the hint only when there is something to enlarge', (_case, text, image) => {
    const box = document.createElement('div');
    fillQrBox(box, qrImageFor(text));
    expect(box.tabIndex === 0 && box.getAttribute('role') === 'button').toBe(image);
    expect(box.querySelector('.qr-hint')?.textContent ?? null).toBe(image ? QR_ENLARGE_HINT : null);
    box.click();
    expect(overlay() !== null).toBe(image);
  });

  it('reads the symbol size from the core image', () => {
    const box = document.createElement('div');
    fillQrBox(box, qrImageFor('o|1|abc')); // version 1: 21 modules
    expect(qrGeometry(box.querySelector('svg')!)).toEqual({ modules: 21, unit: 7 });
  });

  it.each([
    // space (CSS px), modules with quiet zone, device pixel ratio → side (CSS px)
    [736, 125, 1, 625], // 5 px a module
    [736, 125, 2, 687.5], // 11 device px a module
    [736, 125, 1.5, 666.6666666666666], // 8 device px a module
    [100, 177, 1, 100], // under a pixel a module: all the space there is
    [-20, 29, 1, 0],
  ])('fits %d px for %d modules at ratio %d into %d px', (available, modules, ratio, side) => {
    expect(largeQrSide(available, modules, ratio)).toBeCloseTo(side, 9);
  });
});

describe('enlarged QR code', () => {
  it('opens on a click as a copy with a four-module quiet zone, square, as large as the window allows', () => {
    const { box } = dialogWithBox('o|1|abc');
    const small = box.querySelector('svg')!;
    const smallHtml = small.outerHTML;
    box.click();
    const large = overlay()!.querySelector('svg')!;
    expect(large).not.toBe(small);
    // 21 modules of 7 units with 4 modules on each side: 29 modules, 203 units.
    expect(large.getAttribute('viewBox')).toBe('-28 -28 203 203');
    const back = large.querySelector('rect')!;
    expect(['x', 'y', 'width', 'height'].map((name) => back.getAttribute(name))).toEqual(['-28', '-28', '203', '203']);
    expect(back.getAttribute('fill')).toBe('#fff');
    expect(large.getAttribute('shape-rendering')).toBe('crispEdges');
    // min(1024, 768 − 32) = 736 px: 25 px for each of the 29 modules.
    expect(large.getAttribute('width')).toBe('725');
    expect(large.getAttribute('height')).toBe('725');
    expect(large.querySelector('path')!.getAttribute('d')).toBe(small.querySelector('path')!.getAttribute('d'));
    expect(small.outerHTML).toBe(smallHtml);
    expect(document.activeElement).toBe(overlay());
  });

  it('follows the window size while open', () => {
    dialogWithBox('o|1|abc').box.click();
    vi.stubGlobal('innerWidth', 400);
    window.dispatchEvent(new Event('resize'));
    expect(overlay()!.querySelector('svg')!.getAttribute('width')).toBe('377'); // 13 px × 29
    key(overlay()!, 'Escape');
  });

  it.each([
    ['a click', (shown: HTMLElement) => shown.click()],
    ['Escape', (shown: HTMLElement) => key(shown, 'Escape')],
    ['Enter', (shown: HTMLElement) => key(shown, 'Enter')],
  ])('closes on %s, back to the dialog unchanged with focus on the box', (_case, closeWith) => {
    const { panel, box } = dialogWithBox('o|1|abc');
    const before = panel.outerHTML;
    const escapes = vi.fn();
    document.addEventListener('keydown', escapes);
    box.focus();
    key(box, 'Enter');
    expect(overlay()).not.toBeNull();
    closeWith(overlay()!);
    expect(overlay()).toBeNull();
    expect(panel.isConnected).toBe(true);
    expect(panel.outerHTML).toBe(before);
    expect(document.activeElement).toBe(box);
    // The key that closed the view went no further (the dialog's own Escape would close it).
    expect(escapes.mock.calls.map(([event]) => (event as KeyboardEvent).key)).toEqual(['Enter']); // the one that opened it
    document.removeEventListener('keydown', escapes);
  });

  it('opens on Space and keeps Tab inside; a second close does nothing', () => {
    const { box } = dialogWithBox('o|1|abc');
    const space = key(box, ' ');
    expect(space.defaultPrevented).toBe(true);
    expect(overlay()).not.toBeNull();
    expect(key(overlay()!, 'Tab').defaultPrevented).toBe(true);
    expect(overlay()).not.toBeNull();
    key(document.body, 'x');
    expect(overlay()).not.toBeNull();
    const close = showLargeQr(box.querySelector('svg')!);
    expect(document.querySelectorAll('.qr-large-overlay')).toHaveLength(2);
    close();
    close();
    expect(document.querySelectorAll('.qr-large-overlay')).toHaveLength(1);
  });
});
