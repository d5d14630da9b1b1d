// The Saved Maps dialog: creating, renaming, switching and deleting maps.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import type { SetRecord, SetSettings } from '../../store/records';
import {
  answerDialogs,
  appErrors,
  cssColor,
  putRecords,
  readLocal,
  readStore,
  screenshot,
  startInstances,
  stopAll,
  stopInstance,
  type Instance,
} from './harness';

afterAll(stopAll);

let app: Instance;
let page: Page;
async function start(): Promise<void> {
  [app] = (await startInstances(1)) as [Instance];
  page = app.page;
}
async function stop(): Promise<void> {
  expect(appErrors(app)).toEqual([]);
  await stopInstance(app);
}

const openSetName = (): Promise<string | null> => page.locator('#tabs-row .current-set-name').textContent();
const rowNames = (): Promise<string[]> => page.locator('#sets-list .set-row .set-name-display').allTextContents();
const storedSets = (): Promise<SetRecord[]> => readStore<SetRecord>(page, 'teams');
const dialogOpen = async (): Promise<boolean> => (await page.locator('.dialog-overlay').count()) > 0;
const row = (setId: string) => page.locator(`#sets-list .set-row[data-sid="${setId}"]`);

async function openMaps(): Promise<void> {
  if (!(await dialogOpen())) await page.click('#tabs-row .sets-open-btn');
  await page.locator('.dialog-panel #sets-list .set-row').first().waitFor();
}

// Creates a map through the dialog's prompt, answering `answer` (the name itself unless given).
async function newMap(name: string, answer = name): Promise<SetRecord> {
  await openMaps();
  answerDialogs(app, answer);
  await page.click('#sets-modal-new');
  await expect.poll(rowNames).toContain(name);
  await expect.poll(openSetName).toBe(name);
  return (await storedSets()).find((s) => s.name === name)!;
}

// The first map by ascending id: the one opened when the open map goes.
const firstOf = (sets: SetRecord[]): SetRecord => [...sets].sort((a, b) => (a.team_id < b.team_id ? -1 : 1))[0]!;

describe('Saved Maps', () => {
  beforeEach(start);
  afterEach(stop);

  test('"+ New Map" creates and opens a map and keeps the dialog open; cancel and blanks create nothing', async () => {
    await openMaps();
    expect(await page.locator('.dialog-panel h3').textContent()).toBe('Saved Maps');
    const [defaultSet] = await storedSets();

    const trip = await newMap('Trip', '  Trip  ');
    expect(app.dialogs.at(-1)).toEqual({ type: 'prompt', message: 'New map name:' });
    expect(await readLocal(page, 'activeSet')).toBe(trip.team_id);
    expect(await dialogOpen()).toBe(true);
    expect(await rowNames()).toEqual(
      [defaultSet!, trip].sort((a, b) => (a.team_id < b.team_id ? -1 : 1)).map((s) => s.name),
    );

    // The open map's row stands out; the others do not.
    const style = (sid: string) =>
      row(sid).evaluate((r) => {
        const name = r.querySelector('.set-name-display')!;
        return [getComputedStyle(r).backgroundColor, getComputedStyle(name).color, getComputedStyle(name).fontWeight];
      });
    expect(await style(trip.team_id)).toEqual([await cssColor(page, '#eff6ff'), await cssColor(page, '#2563eb'), '600']);
    expect((await style(defaultSet!.team_id))[2]).not.toBe('600');

    answerDialogs(app, false, '   ');
    await page.click('#sets-modal-new');
    await page.click('#sets-modal-new');
    // Long names are cut to 30 characters in the list and 40 in the tabs row, and stored whole.
    const long = 'A map with a name of forty-five characters ..';
    answerDialogs(app, long);
    await page.click('#sets-modal-new');
    await expect.poll(rowNames).toContain(long.slice(0, 30));
    await expect.poll(openSetName).toBe(long.slice(0, 40));
    expect((await storedSets()).map((s) => s.name).sort()).toEqual([long, 'Default', 'Trip']);
    await screenshot(page, 'saved-maps');

    await page.click('#sets-modal-close');
    expect(await dialogOpen()).toBe(false);
    await openMaps();
    await page.mouse.click(5, 760); // the overlay, outside the panel
    expect(await dialogOpen()).toBe(false);
  });

  test('a click on a row switches to that map; on the open map it does nothing', async () => {
    const [defaultSet] = await storedSets();
    const second = await newMap('Second');

    await row(second.team_id).locator('.set-name-display').click();
    expect(await dialogOpen()).toBe(true);

    await row(defaultSet!.team_id).locator('.set-name-display').click();
    await expect.poll(dialogOpen).toBe(false);
    await expect.poll(openSetName).toBe('Default');
    expect(await readLocal(page, 'activeSet')).toBe(defaultSet!.team_id);
  });

  test('delete: a closed map, then the open one (the first remaining opens), then the last (a new "Default")', async () => {
    const [defaultSet] = await storedSets();
    const a = await newMap('A');
    const b = await newMap('B');
    const c = await newMap('C');

    // What belongs to A goes with it; nothing of the others does.
    await page.click('#sets-modal-close');
    await page.click('.leaflet-control-zoom-in'); // stores a view for C
    await expect.poll(async () => (await readStore<SetSettings>(page, 'settings')).length, { timeout: 5_000 }).toBe(1);
    await putRecords(page, 'settings', [{ team_id: a.team_id, map_center: [1, 2], map_zoom: 7 }]);
    await putRecords(page, 'pins', [
      { pin_id: 'pin-a', team_id: a.team_id, ciphertext: '00', nonce: '00' },
      { pin_id: 'pin-c', team_id: c.team_id, ciphertext: '00', nonce: '00' },
    ]);
    await putRecords(page, 'drawings', [{ drawing_id: 'drawing-a', team_id: a.team_id, encrypted_geojson: '00', nonce: '00' }]);

    await openMaps();
    answerDialogs(app, false);
    await row(a.team_id).locator('.set-delete-btn').click();
    expect(app.dialogs.at(-1)).toEqual({ type: 'confirm', message: 'Delete "A"?' });
    answerDialogs(app, true);
    await row(a.team_id).locator('.set-delete-btn').click();
    await row(a.team_id).waitFor({ state: 'detached' });
    expect((await storedSets()).map((s) => s.name).sort()).toEqual(['B', 'C', 'Default']);
    expect((await readStore<{ pin_id: string }>(page, 'pins')).map((p) => p.pin_id)).toEqual(['pin-c']);
    expect(await readStore(page, 'drawings')).toEqual([]);
    expect((await readStore<SetSettings>(page, 'settings')).map((s) => s.team_id)).toEqual([c.team_id]);
    expect(await openSetName()).toBe('C');
    expect(await dialogOpen()).toBe(true);

    answerDialogs(app, true);
    await row(c.team_id).locator('.set-delete-btn').click();
    const next = firstOf([defaultSet!, b]);
    await expect.poll(openSetName).toBe(next.name);
    expect(await readLocal(page, 'activeSet')).toBe(next.team_id);
    await expect.poll(rowNames).toEqual([defaultSet!, b].sort((x, y) => (x.team_id < y.team_id ? -1 : 1)).map((s) => s.name));

    const other = next === b ? defaultSet! : b;
    answerDialogs(app, true, true);
    await row(other.team_id).locator('.set-delete-btn').click();
    await expect.poll(rowNames).toEqual([next.name]);
    await row(next.team_id).locator('.set-delete-btn').click();

    await expect.poll(async () => (await storedSets()).map((s) => s.name)).toEqual(['Default']);
    const [fresh] = await storedSets();
    expect([defaultSet!.team_id, a.team_id, b.team_id, c.team_id]).not.toContain(fresh!.team_id);
    await expect.poll(openSetName).toBe('Default');
    expect(await readLocal(page, 'activeSet')).toBe(fresh!.team_id);
    await expect.poll(rowNames).toEqual(['Default']);
    expect(app.dialogs.filter((d) => d.type === 'confirm').map((d) => d.message)).toEqual([
      'Delete "A"?',
      'Delete "A"?',
      'Delete "C"?',
      `Delete "${other.name}"?`,
      `Delete "${next.name}"?`,
    ]);
  });
});

describe('Saved Maps rename', () => {
  beforeAll(start);
  afterAll(stop);

  // One map, renamed in turn; each case judges against the name it found.
  test.each([
    { how: 'Escape', typed: 'Nope', renamedTo: undefined, outcome: 'keeps the name' },
    { how: 'blur', typed: 'Nope', renamedTo: undefined, outcome: 'keeps the name' },
    { how: 'Enter', typed: '   ', renamedTo: undefined, outcome: 'keeps the name' },
    { how: 'Enter', typed: '  Renamed map ', renamedTo: 'Renamed map', outcome: 'renames, trimmed' },
  ])('$how after typing $typed $outcome', async ({ how, typed, renamedTo }) => {
    const [set] = await storedSets();
    const expected = renamedTo ?? set!.name;
    await openMaps();
    await row(set!.team_id).locator('.set-rename-btn').click();
    const input = page.locator('#sets-list .rename-input, #sets-list #rename-input');
    // Focused, holding the whole name, selected.
    expect(
      await input.evaluate((el: HTMLInputElement) => [
        document.activeElement === el,
        el.value,
        el.selectionStart,
        el.selectionEnd,
      ]),
    ).toEqual([true, set!.name, 0, set!.name.length]);

    await input.fill(typed);
    if (how === 'blur') await page.click('.dialog-panel h3');
    else await input.press(how);
    await input.waitFor({ state: 'detached' });

    await expect.poll(async () => (await storedSets()).map((s) => s.name)).toEqual([expected]);
    expect(await row(set!.team_id).locator('.set-name-display').textContent()).toBe(expected);
    await expect.poll(openSetName).toBe(expected);
    expect(await dialogOpen()).toBe(true);
  });
});
