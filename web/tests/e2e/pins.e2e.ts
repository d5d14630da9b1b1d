// Pins through the interface: placing, reloading, editing, deleting, the filter, the file size
// limit, markup in texts, what the store holds, and pins sealed under another key.
import { afterAll, afterEach, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import type { PinRecord, SetRecord } from '../../store/records';
import {
  answerDialogs,
  appErrors,
  cssColor,
  putRecords,
  readStore,
  restart,
  screenshot,
  startInstances,
  stopAll,
  stopInstance,
  type Instance,
} from './harness';

afterAll(stopAll);

const LIMIT = 10 * 1024 * 1024;
const PNG_1X1 = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
);
const GIF_1X1 = Buffer.from('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7', 'base64');

// A real image padded to `size` bytes: decoders stop at the image's end.
const paddedPng = (size: number): Buffer => Buffer.concat([PNG_1X1, Buffer.alloc(size - PNG_1X1.length)]);

let app: Instance | undefined;
afterEach(async () => {
  if (!app) return;
  expect(appErrors(app)).toEqual([]);
  await stopInstance(app);
  app = undefined;
});

const markers = (page: Page) => page.locator('.leaflet-marker-pane .leaflet-marker-icon');
const storedPins = (page: Page): Promise<PinRecord[]> => readStore<PinRecord>(page, 'pins');
const historyText = (page: Page): Promise<string> => page.locator('#history-panel').innerText();
const dialogOpen = async (page: Page): Promise<boolean> => (await page.locator('.dialog-overlay').count()) > 0;
const opacities = (page: Page): Promise<string[]> =>
  markers(page).evaluateAll((els) => els.map((e) => getComputedStyle(e).opacity));

interface PinInput {
  title?: string;
  note?: string;
  color?: string;
  file?: { name: string; mimeType: string; buffer: Buffer };
}

// Places a pin at a point of the window through the button, the map click and the New Pin dialog.
async function placePin(page: Page, at: [number, number], input: PinInput): Promise<void> {
  const before = await markers(page).count();
  await page.click('#pin-place-btn');
  await page.mouse.click(...at);
  await page.locator('#pin-title').waitFor();
  expect(await page.evaluate(() => document.activeElement?.id)).toBe('pin-title');
  if (input.title !== undefined) await page.fill('#pin-title', input.title);
  if (input.note !== undefined) await page.fill('#pin-note', input.note);
  if (input.color) await page.click(`#pin-color-picker .color-preset[data-color="${input.color}"]`);
  if (input.file) await page.setInputFiles('#pin-media', input.file);
  await page.click('#pin-save');
  await expect.poll(() => markers(page).count(), { timeout: 20_000 }).toBe(before + 1);
}

const popup = (page: Page) => page.locator('.leaflet-popup-content');

describe('pins', () => {
  test('place with a 10 MiB image, reload, edit (position and attachment kept, a new file replaces), delete', async () => {
    [app] = await startInstances(1, { persistent: true });
    const page = (): Page => app!.page;

    // The button switches the mode and shows it; a second click leaves it.
    const button = page().locator('#pin-place-btn');
    expect([await button.textContent(), await button.getAttribute('title')]).toEqual(['📌', 'Create Pin']);
    await button.click();
    expect(await button.textContent()).toBe('📍');
    expect(await page().locator('#map-container').evaluate((e) => e.style.cursor)).toBe('crosshair');
    await button.click();
    expect(await button.textContent()).toBe('📌');
    expect(await markers(page()).count()).toBe(0);

    const title = 'Harbour view';
    const note = 'Boats at dawn';
    await placePin(page(), [520, 420], {
      title: `  ${title}  `,
      note,
      color: '#16a34a',
      file: { name: 'photo.png', mimeType: 'image/png', buffer: paddedPng(LIMIT) },
    });
    expect(await button.textContent()).toBe('📌');
    expect(await page().locator('#map-container').evaluate((e) => e.style.cursor)).toBe('');
    await expect.poll(() => historyText(page())).toContain(`Pin added: ${title}`);

    // The store holds the sealed form only: no title, note or image bytes in clear.
    const [stored] = await storedPins(page());
    const [set] = await readStore<SetRecord>(page(), 'teams');
    expect(Object.keys(stored!).sort()).toEqual(['ciphertext', 'media', 'nonce', 'pin_id', 'revision', 'team_id', 'tiebreak']);
    expect(stored!.team_id).toBe(set!.team_id);
    expect(stored!.media).toMatchObject({ type: 'image/png', name: 'photo.png' });
    // The image's sealed bytes are left out: 20 MiB of hex holds short hex words by chance.
    const storedText = JSON.stringify({ ...stored, media: { ...stored!.media, ciphertext: '' } }).toLowerCase();
    const readable = ['harbour', 'boats', 'dawn', '16a34a'].filter((clear) => storedText.includes(clear));
    expect(readable).toEqual([]);
    expect(stored!.media!.ciphertext.length).toBeGreaterThan(2 * LIMIT);
    expect(stored!.media!.ciphertext.slice(0, 16)).not.toBe(PNG_1X1.subarray(0, 8).toString('hex'));

    // After a restart: drawn in its colour, with its image preview.
    await restart(app!);
    await expect.poll(() => markers(page()).count()).toBe(1);
    const icon = await markers(page()).getAttribute('src');
    expect(decodeURIComponent(icon!)).toContain('fill="#16a34a"');
    const position = await markers(page()).evaluate((e) => (e as HTMLElement).style.transform);
    await markers(page()).click();
    await expect.poll(() => popup(page()).locator('b').textContent()).toBe(title);
    expect(await popup(page()).innerText()).toContain(note);
    const preview = popup(page()).locator('img.pin-preview');
    await expect
      .poll(() => preview.evaluate((img) => [(img as HTMLImageElement).src.slice(0, 5), (img as HTMLImageElement).naturalWidth]))
      .toEqual(['blob:', 1]);
    expect(await popup(page()).locator('.edit-pin-btn').getAttribute('data-pid')).toBe(stored!.pin_id);
    expect(await popup(page()).locator('.delete-pin-btn').evaluate((e) => getComputedStyle(e).color)).toBe(
      await cssColor(page(), '#dc2626'),
    );
    await screenshot(page(), 'pin-popup');
    const firstPreviewUrl = (await preview.getAttribute('src'))!;
    const fetchable = (url: string) => page().evaluate((u) => fetch(u).then(() => true, () => false), url);
    expect(await fetchable(firstPreviewUrl)).toBe(true);

    // Edit without a file: the dialog is filled; position and attachment stay.
    await popup(page()).locator('.edit-pin-btn').click();
    await page().locator('#edit-pin-title').waitFor();
    expect(await page().locator('.dialog-panel h3').textContent()).toBe('Edit Pin');
    expect(await page().inputValue('#edit-pin-title')).toBe(title);
    expect(await page().inputValue('#edit-pin-note')).toBe(note);
    expect(await page().inputValue('#edit-pin-color')).toBe('#16a34a');
    expect(await page().locator('#edit-pin-color-picker .color-preset.selected').getAttribute('data-color')).toBe('#16a34a');
    await page().fill('#edit-pin-title', 'Harbour at dusk');
    await page().click('#edit-pin-color-picker .color-preset[data-color="#7c3aed"]');
    await page().click('#edit-pin-save');
    await expect.poll(() => historyText(page())).toContain('Pin edited: Harbour at dusk');
    expect(await dialogOpen(page())).toBe(false);
    await expect.poll(() => page().locator('.leaflet-popup').count()).toBe(0);
    const [edited] = await storedPins(page());
    expect(edited!.pin_id).toBe(stored!.pin_id);
    expect(edited!.ciphertext).not.toBe(stored!.ciphertext);
    expect(edited!.media).toEqual(stored!.media);
    expect(await markers(page()).evaluate((e) => (e as HTMLElement).style.transform)).toBe(position);
    expect(decodeURIComponent((await markers(page()).getAttribute('src'))!)).toContain('fill="#7c3aed"');

    // The redraw released the old preview's address and drew the new title from the new record.
    expect(await fetchable(firstPreviewUrl)).toBe(false);
    await markers(page()).click();
    await expect.poll(() => popup(page()).last().locator('b').textContent()).toBe('Harbour at dusk');

    // Edit with a file: it replaces the attachment, and the preview follows.
    await popup(page()).last().locator('.edit-pin-btn').click();
    await page().locator('#edit-pin-media').waitFor();
    expect(await page().locator('label', { hasText: 'Replace Photo/Video (max 10MB)' }).count()).toBe(1);
    await page().setInputFiles('#edit-pin-media', { name: 'dot.gif', mimeType: 'image/gif', buffer: GIF_1X1 });
    await page().click('#edit-pin-save');
    await expect.poll(async () => (await storedPins(page()))[0]!.media?.name).toBe('dot.gif');
    expect((await storedPins(page()))[0]!.media?.type).toBe('image/gif');
    await expect.poll(() => markers(page()).count()).toBe(1);
    expect(await markers(page()).evaluate((e) => (e as HTMLElement).style.transform)).toBe(position);
    await markers(page()).click();
    await expect
      .poll(() => popup(page()).locator('img.pin-preview').evaluate((img) => (img as HTMLImageElement).naturalWidth))
      .toBe(1);

    // Delete: refused confirmation keeps it; accepted removes it.
    answerDialogs(app!, false);
    await popup(page()).locator('.delete-pin-btn').click();
    expect(app!.dialogs.at(-1)).toEqual({ type: 'confirm', message: 'Delete?' });
    expect(await storedPins(page())).toHaveLength(1);
    answerDialogs(app!, true);
    await popup(page()).locator('.delete-pin-btn').click();
    await expect.poll(() => markers(page()).count()).toBe(0);
    expect(await storedPins(page())).toEqual([]);
    await expect.poll(() => historyText(page())).toContain(`Pin deleted: ${stored!.pin_id.slice(0, 8)}`);
  });

  test('the filter fades, matches across title and note in any case, and a redraw resets it', async () => {
    [app] = await startInstances(1);
    const { page } = app!;
    await placePin(page, [400, 400], {});
    await placePin(page, [520, 460], { title: 'Coffee Shop', note: 'Best beans' });
    await placePin(page, [640, 380], { title: 'Museum', note: 'old ART' });

    const filter = page.locator('#pin-filter');
    expect(await filter.getAttribute('placeholder')).toBe('Filter pins...');
    const cases: Array<[string, string[]]> = [
      ['  UNTITLED ', ['1', '0.15', '0.15']],
      ['shop best', ['0.15', '1', '0.15']],
      ['art', ['0.15', '0.15', '1']],
      ['zzz', ['0.15', '0.15', '0.15']],
      ['   ', ['1', '1', '1']],
    ];
    // Markers are drawn in ascending pin id order; map each to its title through its popup.
    const titles: string[] = [];
    for (let i = 0; i < 3; i += 1) {
      await markers(page).nth(i).click({ force: true });
      // The popup just opened is the last one: the one it replaces may still be fading out.
      titles.push((await popup(page).last().locator('b').textContent())!);
    }
    await page.keyboard.press('Escape');
    const expectedFor = (byTitle: string[]): string[] => {
      const wanted = ['Untitled', 'Coffee Shop', 'Museum'];
      return titles.map((t) => byTitle[wanted.indexOf(t)]!);
    };
    for (const [text, byTitle] of cases) {
      await filter.fill(text);
      expect(await opacities(page), text).toEqual(expectedFor(byTitle));
    }
    expect(await markers(page).count()).toBe(3);

    // A redraw (a new pin) shows all again while the text stays; the next keystroke filters again.
    await filter.fill('museum');
    await placePin(page, [460, 540], { title: 'Bakery' });
    expect(await filter.inputValue()).toBe('museum');
    expect(new Set(await opacities(page))).toEqual(new Set(['1']));
    await filter.press('End');
    await filter.press(' ');
    expect((await opacities(page)).filter((o) => o === '1')).toHaveLength(1);
  });

  test('files: exactly 10 MiB accepted, one byte more refused with the dialog left open', async () => {
    [app] = await startInstances(1);
    const { page } = app!;
    await page.click('#pin-place-btn');
    await page.mouse.click(500, 450);
    await page.fill('#pin-title', 'Too big');
    await page.setInputFiles('#pin-media', { name: 'big.png', mimeType: 'image/png', buffer: paddedPng(LIMIT + 1) });
    await page.click('#pin-save');
    await expect.poll(() => app!.dialogs.at(-1)).toEqual({ type: 'alert', message: 'File too large' });
    expect(await dialogOpen(page)).toBe(true);
    expect(await storedPins(page)).toEqual([]);

    // Another choice in the same dialog goes through.
    await page.setInputFiles('#pin-media', { name: 'fits.png', mimeType: 'image/png', buffer: paddedPng(LIMIT) });
    await page.click('#pin-save');
    await expect.poll(() => markers(page).count(), { timeout: 20_000 }).toBe(1);
    expect(await dialogOpen(page)).toBe(false);
    expect((await storedPins(page))[0]!.media?.name).toBe('fits.png');
    expect(app!.dialogs).toHaveLength(1);
  });

  test('markup in titles and notes shows literally; a pin sealed under another key is skipped silently', async () => {
    [app] = await startInstances(1, { persistent: true });
    const page = (): Page => app!.page;
    const title = `<img src=x onerror="window.__pwned=1">"Tom's" & Co`;
    const note = `<b>bold</b> &amp; 'quotes' "double"`;
    await placePin(page(), [500, 420], { title, note });
    await expect.poll(() => historyText(page())).toContain(`Pin added: ${title}`);

    await markers(page()).click();
    await expect.poll(() => popup(page()).locator('b').first().textContent()).toBe(title);
    expect(await popup(page()).innerText()).toContain(note);
    expect(await popup(page()).locator('img').count()).toBe(0);
    await popup(page()).locator('.edit-pin-btn').click();
    await page().locator('#edit-pin-title').waitFor();
    expect(await page().inputValue('#edit-pin-title')).toBe(title);
    expect(await page().inputValue('#edit-pin-note')).toBe(note);
    await page().click('#edit-pin-cancel');
    expect(await dialogOpen(page())).toBe(false);
    expect(await page().evaluate(() => (window as { __pwned?: number }).__pwned)).toBeUndefined();

    // A pin of another map, copied into this one: sealed under the other map's key.
    const [home] = await readStore<SetRecord>(page(), 'teams');
    await page().click('#tabs-row .sets-open-btn');
    answerDialogs(app!, 'Other');
    await page().click('#sets-modal-new');
    await expect.poll(() => page().locator('#tabs-row .current-set-name').textContent()).toBe('Other');
    await page().click('#sets-modal-close');
    await placePin(page(), [600, 500], { title: 'Foreign' });
    const foreign = (await storedPins(page())).find((p) => p.team_id !== home!.team_id)!;
    await putRecords(page(), 'pins', [{ ...foreign, pin_id: '00000000-0000-4000-8000-000000000000', team_id: home!.team_id }]);
    const row = page().locator(`#sets-list .set-row[data-sid="${home!.team_id}"] .set-name-display`);
    await page().click('#tabs-row .sets-open-btn');
    await row.click();
    await expect.poll(() => page().locator('#tabs-row .current-set-name').textContent()).toBe('Default');

    await restart(app!);
    await expect.poll(() => markers(page()).count()).toBe(1);
    await page().waitForTimeout(300);
    expect(await markers(page()).count()).toBe(1);
    expect(await page().locator('.toast').count()).toBe(0);
    expect(app!.dialogs.filter((d) => d.type === 'alert')).toEqual([]);
    expect((await storedPins(page())).filter((p) => p.team_id === home!.team_id)).toHaveLength(2);
  });
});
