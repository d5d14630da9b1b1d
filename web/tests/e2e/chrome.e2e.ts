// The chrome around the map: top bar, menu toggle, peer list, layout, and names that look like HTML.
import { afterAll, afterEach, beforeEach, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import type { KnownPeer, ProfileRecord } from '../../store/records';
import {
  answerDialogs,
  appErrors,
  cssColor,
  putRecords,
  readStore,
  screenshot,
  startInstances,
  stopAll,
  stopInstance,
  waitForStarted,
  type Instance,
} from './harness';

afterAll(stopAll);

let app: Instance;
let page: Page;
beforeEach(async () => {
  [app] = (await startInstances(1)) as [Instance];
  page = app.page;
});
afterEach(async () => {
  expect(appErrors(app)).toEqual([]);
  await stopInstance(app);
});

const evil = `<img src=x onerror=alert(1)> & "q" 'a'`;

async function reload(): Promise<void> {
  await page.reload({ waitUntil: 'domcontentloaded' });
  await waitForStarted(page);
}

// Known peers are written straight into the store; the app reads them at start-up.
async function seedKnownPeers(peers: KnownPeer[]): Promise<void> {
  await putRecords(page, 'known_peers', peers);
  await reload();
  await page.locator('#peer-list.visible').waitFor();
}

// An element's box as distances from the window's edges.
const edges = (selector: string) =>
  page.locator(selector).evaluate((el) => {
    const r = el.getBoundingClientRect();
    return {
      top: Math.round(r.top),
      left: Math.round(r.left),
      right: Math.round(innerWidth - r.right),
      bottom: Math.round(innerHeight - r.bottom),
      width: Math.round(r.width),
      height: Math.round(r.height),
    };
  });

const peerHeadings = (): Promise<string[]> => page.locator('#peer-list h4').allTextContents();

describe('top bar and menu toggle', () => {
  test('the toggle shows and hides the bar; no peer, no follow button; buttons in their colours; layout', async () => {
    const toggle = page.locator('#menu-toggle');
    const bar = page.locator('#top-bar');
    expect([await toggle.textContent(), await bar.isVisible()]).toEqual(['☰', false]);
    await toggle.click();
    expect([await toggle.textContent(), await bar.isVisible()]).toEqual(['✕', true]);

    expect(await page.locator('#name-input').inputValue()).toBe('Me');
    const status = bar.getByText('○ no peer', { exact: true });
    expect(await status.evaluate((el) => getComputedStyle(el).color)).toBe(await cssColor(page, '#9ca3af'));
    expect(await page.locator('#follow-btn').count()).toBe(0);

    const buttons = [
      { id: 'host-group', text: 'Host Group', colour: '#7c3aed' },
      { id: 'join-peer', text: 'Join Peer', colour: '#2563eb' },
      { id: 'export-btn', text: 'Export', colour: '#ea580c' },
      { id: 'import-btn', text: 'Import', colour: '#0891b2' },
      { id: 'rotate-btn', text: 'Rotate Keys', colour: '#9333ea' },
      { id: 'ice-btn', text: '⚙', colour: '#6b7280' },
    ];
    const white = await cssColor(page, '#fff');
    for (const { id, text, colour } of buttons) {
      const button = page.locator(`#top-bar #${id}`);
      expect([id, await button.textContent(), ...(await button.evaluate((b) => [getComputedStyle(b).backgroundColor, getComputedStyle(b).color]))]).toEqual(
        [id, text, await cssColor(page, colour), white],
      );
    }
    // Name input, status, then the buttons (and "Install" whenever the browser offers installing).
    expect(
      await bar.evaluate((b) => [...b.children].map((c) => c.id || c.textContent).filter((id) => id !== 'install-btn')),
    ).toEqual([
      'name-input',
      '○ no peer',
      ...buttons.map((b) => b.id),
    ]);

    expect(await edges('#tabs-row')).toMatchObject({ top: 0, left: 0, right: 0 });
    expect(await edges('#top-bar')).toMatchObject({ top: 42, left: 52 });
    // The open bar leaves the map controls on the left and the menu toggle uncovered.
    const barBox = await page.locator('#top-bar').boundingBox();
    for (const control of ['.leaflet-control-zoom', 'button[title="Fullscreen"]', '#menu-toggle']) {
      const box = (await page.locator(control).boundingBox())!;
      const apart = box.x + box.width <= barBox!.x || barBox!.x + barBox!.width <= box.x || box.y + box.height <= barBox!.y || barBox!.y + barBox!.height <= box.y;
      expect(apart, control).toBe(true);
    }
    expect(await edges('#menu-toggle')).toMatchObject({ top: 42, right: 8 });
    expect(await edges('.leaflet-control-zoom')).toMatchObject({ top: 42 });
    expect(await edges('button[title="Fullscreen"]')).toMatchObject({ top: 108, left: 8, width: 36, height: 36 });
    await screenshot(page, 'first-start-top-bar');

    await toggle.click();
    expect([await toggle.textContent(), await bar.isVisible()]).toEqual(['☰', false]);
  });

  test.each([
    { typed: '    ', commit: 'Enter', stored: 'Me' },
    { typed: '  Ann  ', commit: 'blur', stored: 'Ann' },
    { typed: evil, commit: 'Enter', stored: evil },
  ])('display name $typed, committed by $commit, is stored as $stored', async ({ typed, commit, stored }) => {
    await page.click('#menu-toggle');
    const input = page.locator('#name-input');
    if (stored === 'Me') {
      // Start from another name, so that "Me" is a change that gets stored.
      await input.fill('Zed');
      await input.press('Enter');
      await expect.poll(async () => (await readStore<ProfileRecord>(page, 'profile'))[0]?.display_name).toBe('Zed');
    }
    await input.fill(typed);
    if (commit === 'blur') await page.locator('#tabs-row').click();
    else await input.press('Enter');
    await expect.poll(async () => (await readStore<ProfileRecord>(page, 'profile'))[0]?.display_name).toBe(stored);

    await reload();
    expect(await page.locator('#name-input').inputValue()).toBe(stored);
    expect(app.dialogs).toEqual([]);
  });
});

describe('display name at start-up', () => {
  test('a stored profile with an empty name shows "Me" and keeps its user id', async () => {
    const [profile] = await readStore<ProfileRecord>(page, 'profile');
    await putRecords(page, 'profile', [{ ...profile!, display_name: '' }]);
    await reload();
    await page.click('#menu-toggle');
    expect(await page.locator('#name-input').inputValue()).toBe('Me');
    expect((await readStore<ProfileRecord>(page, 'profile'))[0]?.user_id).toBe(profile!.user_id);
  });
});

describe('history panel', () => {
  test('keeps the newest 50 entries, newest first, as text; a switch of map empties it', async () => {
    await page.evaluate((detail) => {
      for (let i = 1; i <= 50; i += 1) window._addHistory?.('Pin added', `pin ${i}`);
      window._addHistory?.('Drawing added', detail);
    }, evil);
    const panel = page.locator('#history-panel');
    const items = panel.locator('.hist-item');
    expect(await panel.locator('h4').textContent()).toBe('History');
    expect(await items.count()).toBe(50);
    expect(await items.first().evaluate((el) => el.firstChild?.textContent)).toBe(`Drawing added: ${evil}`);
    expect(await items.first().locator('.hist-time').textContent()).toMatch(/\d{1,2}:\d{2}:\d{2}/);
    expect(await items.last().evaluate((el) => el.firstChild?.textContent)).toBe('Pin added: pin 2');
    expect(await panel.locator('img').count()).toBe(0);
    expect(await edges('#history-panel')).toMatchObject({ bottom: 20, right: 10 });

    await page.click('#tabs-row .sets-open-btn');
    answerDialogs(app, 'Other');
    await page.click('#sets-modal-new');
    await expect.poll(() => page.locator('#tabs-row .current-set-name').textContent()).toBe('Other');
    expect(await panel.innerHTML()).toBe('');
    expect(await panel.isVisible()).toBe(false);
  });
});

describe('peer list', () => {
  test('known peers show offline; forget removes one from the list and the store', async () => {
    const last_seen = Date.now();
    await seedKnownPeers([
      { user_id: 'aaaaaaaa-1111-4111-8111-111111111111', display_name: 'Alice', last_seen },
      { user_id: 'bbbbbbbb-2222-4222-8222-222222222222', display_name: 'Bob', last_seen },
    ]);
    expect(await peerHeadings()).toEqual(['Peers (0)', 'Known (2)']);
    const rows = page.locator('#peer-list .peer-row');
    expect(await rows.allTextContents()).toEqual(['Alice (offline) × Remove from this map', 'Bob (offline) × Remove from this map']);
    expect(await rows.locator('.peer-dot').evaluateAll((dots) => dots.map((d) => d.className))).toEqual([
      'peer-dot offline',
      'peer-dot offline',
    ]);
    expect(await edges('#peer-list')).toMatchObject({ bottom: 20, left: 10 });
    await page.click('#menu-toggle');
    await screenshot(page, 'peer-list-known');

    await page.click('#peer-list .forget-peer[data-uid="aaaaaaaa-1111-4111-8111-111111111111"]');
    await expect.poll(() => rows.allTextContents()).toEqual(['Bob (offline) × Remove from this map']);
    expect(await peerHeadings()).toEqual(['Peers (0)', 'Known (1)']);
    expect((await readStore<KnownPeer>(page, 'known_peers')).map((p) => p.display_name)).toEqual(['Bob']);

    await page.click('#peer-list .forget-peer');
    await expect.poll(() => page.locator('#peer-list').isVisible()).toBe(false);
    expect(await page.locator('#peer-list').innerHTML()).toBe('');
    expect(await readStore(page, 'known_peers')).toEqual([]);
  });
});

describe('names holding < > & " \'', () => {
  test('show literally in the tabs row, the Saved Maps dialog, the rename input and the peer list', async () => {
    await page.click('#tabs-row .sets-open-btn');
    answerDialogs(app, evil);
    await page.click('#sets-modal-new');
    await expect.poll(() => page.locator('#tabs-row .current-set-name').textContent()).toBe(evil);
    await page.click('#sets-modal-close');

    const peer = 'cccccccc-3333-4333-8333-333333333333';
    await seedKnownPeers([{ user_id: peer, display_name: evil, last_seen: Date.now() }]);
    expect(await page.locator('#tabs-row .current-set-name').textContent()).toBe(evil);
    expect(await page.locator('#peer-list .peer-row').textContent()).toBe(`${evil} (offline) × Remove from this map`);
    expect(await page.locator('#peer-list .remove-peer').getAttribute('data-name')).toBe(evil);

    await page.click('#tabs-row .sets-open-btn');
    const names = page.locator('#sets-list .set-name-display');
    await expect.poll(() => names.allTextContents()).toContain(evil.slice(0, 30)); // rows cut names to 30
    const evilRow = page.locator('#sets-list .set-row').filter({ hasText: evil.slice(0, 30) });
    await evilRow.locator('.set-rename-btn').click();
    expect(await page.locator('#sets-list .rename-input, #sets-list #rename-input').inputValue()).toBe(evil);

    // The names are text nodes only: no element came out of them anywhere.
    for (const where of ['#tabs-row', '#peer-list', '.dialog-panel', '#top-bar']) {
      expect(await page.locator(`${where} img`).count(), where).toBe(0);
    }
    expect(await page.locator('#tabs-row .current-set-name *').count()).toBe(0);
    expect(await page.locator('#sets-list .set-name-display *').count()).toBe(0);
    expect(await page.locator('#peer-list .peer-row *').allTextContents()).toEqual(['', '(offline)', '×', 'Remove from this map']);
    await page.keyboard.press('Escape');
    await page.click('#sets-modal-close');
    await page.click('#peer-list .forget-peer');
    await expect.poll(() => readStore(page, 'known_peers')).toEqual([]);
    expect(app.dialogs).toEqual([{ type: 'prompt', message: 'New map name:' }]);
  });
});
