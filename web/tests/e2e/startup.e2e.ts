// Start-up: the first start, reopening after a restart, and start-up failures.
import { afterAll, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import type { ProfileRecord, SetRecord, SetSettings } from '../../store/records';
import {
  answerDialogs,
  appErrors,
  readLocal,
  readStore,
  restart,
  startInstances,
  stopAll,
  stopInstance,
  uuidV4,
  waitForStarted,
  writeLocal,
} from './harness';

afterAll(stopAll);

const openSetName = (page: Page): Promise<string | null> => page.locator('#tabs-row .current-set-name').textContent();

// The zoom of the map's current tile level, read from its tiles' addresses ({z}/{x}/{y}.png).
// The tiles never load here; their addresses are set all the same.
const mapZoom = (page: Page): Promise<number | undefined> =>
  page.evaluate(() => {
    const levels = [...document.querySelectorAll<HTMLElement>('.leaflet-tile-container')];
    const top = levels.sort((a, b) => Number(b.style.zIndex) - Number(a.style.zIndex))[0];
    const src = top?.querySelector('img')?.getAttribute('src') ?? '';
    const z = /\/(\d+)\/\d+\/\d+\.png/.exec(src)?.[1];
    return z === undefined ? undefined : Number(z);
  });

describe('start-up', () => {
  test('a first start stores a profile and opens a new "Default" map', async () => {
    const [app] = await startInstances(1);
    const { page } = app!;

    expect(await page.evaluate(() => [document.documentElement.lang, document.title])).toEqual(['en', 'Roamlet']);
    const chromeIds = ['tabs-row', 'peer-list', 'history-panel', 'map-container', 'menu-toggle', 'top-bar'];
    expect(
      await page.evaluate((ids) => [...document.body.children].map((e) => e.id).filter((id) => ids.includes(id)), chromeIds),
    ).toEqual(chromeIds);

    await expect.poll(() => openSetName(page)).toBe('Default');
    await expect.poll(() => readStore<ProfileRecord>(page, 'profile')).toEqual([
      { key: 'me', user_id: expect.stringMatching(uuidV4), display_name: 'Me' },
    ]);
    const sets = await readStore<SetRecord>(page, 'teams');
    expect(sets).toEqual([
      {
        team_id: expect.stringMatching(uuidV4),
        name: 'Default',
        public_key: expect.stringMatching(/^[0-9a-f]{64}$/),
        secret_key: expect.stringMatching(/^[0-9a-f]{64}$/),
        wrapped_dek: expect.stringMatching(/^[0-9a-f]{184}$/),
      },
    ]);
    expect(sets[0]!.public_key).not.toBe(sets[0]!.secret_key);
    expect(await page.evaluate(() => Object.keys(localStorage))).toEqual(['activeSet']);
    expect(await readLocal(page, 'activeSet')).toBe(sets[0]!.team_id);

    expect(await page.locator('#history-panel').innerHTML()).toBe('');
    expect(await page.locator('#peer-list').isVisible()).toBe(false);
    expect(await page.locator('#top-bar').getAttribute('class')).toContain('hidden');
    expect(appErrors(app!)).toEqual([]);
  });

  test('a restart opens the last active map at its remembered view; a stale activeSet opens the first map', async () => {
    const [app] = await startInstances(1, { persistent: true });
    const page = (): Page => app!.page;
    await expect.poll(() => openSetName(page())).toBe('Default');
    const [profile] = await readStore<ProfileRecord>(page(), 'profile');

    await page().click('#tabs-row .sets-open-btn');
    answerDialogs(app!, 'Second');
    await page().click('#sets-modal-new');
    await expect.poll(() => openSetName(page())).toBe('Second');
    await expect.poll(async () => (await readStore<SetRecord>(page(), 'teams')).length).toBe(2);
    const sets = await readStore<SetRecord>(page(), 'teams');
    const second = sets.find((s) => s.name === 'Second')!;
    await page().click('#sets-modal-close');

    // One step in from the initial zoom 5; stored for the open map half a second after the move.
    await page().click('.leaflet-control-zoom-in');
    await expect
      .poll(() => readStore<SetSettings>(page(), 'settings'), { timeout: 5_000 })
      .toEqual([{ team_id: second.team_id, map_center: [expect.any(Number), expect.any(Number)], map_zoom: 6 }]);

    await restart(app!);
    await expect.poll(() => openSetName(page())).toBe('Second');
    expect(await readLocal(page(), 'activeSet')).toBe(second.team_id);
    expect(await readStore<ProfileRecord>(page(), 'profile')).toEqual([profile]);
    await expect.poll(() => mapZoom(page())).toBe(6);

    await writeLocal(page(), 'activeSet', 'no-such-set');
    await page().reload({ waitUntil: 'domcontentloaded' });
    await waitForStarted(page());
    const first = sets.map((s) => s.team_id).sort()[0]!;
    await expect.poll(() => openSetName(page())).toBe(sets.find((s) => s.team_id === first)!.name);
    expect(await readLocal(page(), 'activeSet')).toBe(first);
    expect(appErrors(app!)).toEqual([]);
    await stopInstance(app!);
  });
});

describe('stored ICE servers that are JSON', () => {
  test.each(['[]', '[{"urls":["stun:127.0.0.1:3478"]}]'])('%s: the app starts', async (value) => {
    const [app] = await startInstances(1);
    const { page } = app!;
    await writeLocal(page, 'pins-ice-servers', value);
    await page.reload({ waitUntil: 'domcontentloaded' });
    await waitForStarted(page);
    await expect.poll(() => openSetName(page)).toBe('Default');
    expect(appErrors(app!)).toEqual([]);
    await stopInstance(app!);
  });
});

// A database newer than the app's, written from a page of the app's origin that runs no app.
async function makeNewerDatabase(page: Page): Promise<void> {
  await page.goto(new URL('/no-app.txt', page.url()).href);
  await page.evaluate(
    () =>
      new Promise<void>((done, fail) => {
        const open = indexedDB.open('team-pins', 7);
        open.onsuccess = () => {
          open.result.close();
          done();
        };
        open.onerror = () => fail(open.error);
      }),
  );
}

describe('start-up failures', () => {
  test.each([
    {
      what: 'stored ICE servers that are not JSON',
      prepare: (page: Page) => writeLocal(page, 'pins-ice-servers', '<i>x</i>'),
      // The parser's message quotes the value: it must show as text.
      message: /^Failed: .*<i>x<\/i>/,
    },
    { what: 'a database newer than the app', prepare: makeNewerDatabase, message: /^Failed: .*version/i },
  ])('$what: a red "Failed: …" paragraph replaces the map', async ({ prepare, message }) => {
    const [app] = await startInstances(1);
    const { page } = app!;
    const url = page.url();
    await prepare(page);
    await page.goto(url, { waitUntil: 'domcontentloaded' });
    const failure = page.locator('#map-container > p');
    await failure.waitFor();
    expect(await page.locator('#map-container > *').count()).toBe(1);
    expect(await failure.textContent()).toMatch(message);
    expect(await failure.locator('*').count()).toBe(0);
    expect(await failure.evaluate((p) => [getComputedStyle(p).color, getComputedStyle(p).padding])).toEqual([
      'rgb(255, 0, 0)',
      '20px',
    ]);
    expect(await page.locator('#tabs-row').innerHTML()).toBe('');
    await stopInstance(app!);
  });
});
