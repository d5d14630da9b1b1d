// Sync that loses nothing: a peer that was offline while the other edited and deleted, edits of
// the same pin on both sides, an older peer that knows nothing of revisions, records and
// deletions that name another set, Undo, and a write the store refuses. Each instance is an
// isolated profile in one loopback-only network namespace.
import { afterAll, afterEach, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import type { PinRecord, SetRecord } from '../../store/records';
import { answerDialogs, appErrors, putRecords, readStore, startInstances, stopAll, stopInstance, waitForStarted, type Instance } from './harness';
import { core, markers, openSet, pair, peerCount, pinTitles, placePin, rawPeer, switchTo } from './sync_steps';

afterAll(stopAll);

let running: Instance[] = [];
afterEach(async () => {
  for (const inst of running) expect(appErrors(inst), inst.label).toEqual([]);
  await Promise.all(running.map(stopInstance));
  running = [];
});
async function start(n: number): Promise<Instance[]> {
  const started = await startInstances(n);
  running.push(...started);
  return started;
}

// ---- steps ----

// Opens the popup of the open set's pin with this title. Markers stand in the order their pins
// were drawn (a reload draws in id order, later changes add theirs at the end), so each is tried
// until its popup shows the title.
async function openPinPopup(page: Page, title: string): Promise<void> {
  const setId = (await openSet(page))!;
  const titles = await pinTitles(page, setId);
  if (!titles.includes(title)) throw new Error(`no pin titled "${title}"`);
  await expect.poll(() => markers(page).count()).toBe(titles.length);
  const shown = page.locator('.leaflet-popup-content b').first();
  for (let i = 0; i < titles.length; i += 1) {
    await markers(page).nth(i).click({ force: true });
    // The popup before fades out for a moment: only the one just opened is read.
    await expect.poll(() => page.locator('.leaflet-popup').count()).toBe(1);
    if ((await shown.textContent()) === title) return;
  }
  throw new Error(`no marker opens the pin titled "${title}"`);
}

async function editPinTitle(page: Page, from: string, to: string): Promise<void> {
  await openPinPopup(page, from);
  await page.locator('.leaflet-popup-content .edit-pin-btn').click();
  await page.fill('#edit-pin-title', to);
  await page.click('#edit-pin-save');
  await expect.poll(() => page.locator('#edit-pin-title').count()).toBe(0);
}

async function deletePin(inst: Instance, title: string): Promise<void> {
  await openPinPopup(inst.page, title);
  answerDialogs(inst, true); // "Delete?"
  await inst.page.locator('.leaflet-popup-content .delete-pin-btn').click();
}

// Two instances sharing A's set, both with it open.
async function sharedSet(pins: string[]): Promise<{ a: Instance; b: Instance; setA: string }> {
  const [a, b] = (await start(2)) as [Instance, Instance];
  for (const [i, title] of pins.entries()) await placePin(a.page, [420 + 120 * i, 330 + 60 * i], title);
  const setA = (await openSet(a.page))!;
  await pair(a, b);
  await expect.poll(() => pinTitles(b.page, setA)).toEqual([...pins].sort());
  await switchTo(b.page, setA);
  await expect.poll(() => markers(b.page).count()).toBe(pins.length);
  return { a, b, setA };
}

// B goes offline: its page reloads, which ends its connections; it keeps its store.
async function takeOffline(a: Instance, b: Instance): Promise<void> {
  await b.page.reload();
  await waitForStarted(b.page);
  await expect.poll(() => peerCount(a.page), { timeout: 45_000 }).toBe(0);
}

async function bothHold(a: Instance, b: Instance, setId: string, titles: string[]): Promise<void> {
  for (const inst of [a, b]) await expect.poll(() => pinTitles(inst.page, setId), { timeout: 30_000 }).toEqual(titles);
  // And they stay so once every push and answer has been handled.
  await a.page.waitForTimeout(1500);
  for (const inst of [a, b]) expect(await pinTitles(inst.page, setId), inst.label).toEqual(titles);
}

// ---- tests ----

describe('a peer that was offline', () => {
  test.each([
    ['joins', false],
    ['hosts', true],
  ])('returns and %s: both keep the edit made meanwhile and neither gets the deleted pin back', async (_role, returningHosts) => {
    const { a, b, setA } = await sharedSet(['Keep', 'Drop']);
    await takeOffline(a, b);
    await editPinTitle(a.page, 'Keep', 'Kept and edited');
    await deletePin(a, 'Drop');
    await expect.poll(() => pinTitles(a.page, setA)).toEqual(['Kept and edited']);

    if (returningHosts) await pair(b, a);
    else await pair(a, b);
    await bothHold(a, b, setA, ['Kept and edited']);
    await expect.poll(() => markers(b.page).count()).toBe(1);
  });

  test('both sides edited the same pin while apart: both end with the same winner', async () => {
    const { a, b, setA } = await sharedSet(['Shared']);
    await takeOffline(a, b);
    await editPinTitle(a.page, 'Shared', 'Edit by A');
    await editPinTitle(b.page, 'Shared', 'Edit by B');
    await pair(a, b);
    const same = async () => JSON.stringify(await pinTitles(a.page, setA)) === JSON.stringify(await pinTitles(b.page, setA));
    await expect.poll(same, { timeout: 30_000 }).toBe(true);
    const winner = (await pinTitles(a.page, setA))[0]!;
    expect(['Edit by A', 'Edit by B']).toContain(winner);
    await bothHold(a, b, setA, [winner]);
  });
});

describe('Undo', () => {
  test('Undo of a delete restores the pin on both peers', async () => {
    const { a, b, setA } = await sharedSet(['Undo me']);
    await deletePin(a, 'Undo me');
    await expect.poll(() => markers(b.page).count()).toBe(0);

    await a.page.locator('#history-panel .hist-item', { hasText: 'Pin deleted' }).locator('.hist-undo').click();
    await bothHold(a, b, setA, ['Undo me']);
    await expect.poll(() => markers(b.page).count()).toBe(1);
    await expect.poll(() => a.page.locator('#history-panel').innerText()).toContain('Undone: Pin deleted');
  });
});

describe('what a peer sends', () => {
  test('an older peer syncs both ways and cannot revert a newer edit', async () => {
    const [app] = (await start(1)) as [Instance];
    await placePin(app.page, [450, 350], 'Original');
    const setId = (await openSet(app.page))!;
    const peer = await rawPeer(app);
    await expect.poll(() => peerCount(app.page)).toBe(1);

    // The app pushed its set on connecting: keys, then its records with their revisions.
    const first = async (type: string) => (await peer.received()).find((m) => m.type === type)?.data;
    await expect.poll(() => first('sync_pins')).toBeTruthy();
    const keys = (await first('keys'))!;
    const c = await core();
    const dek = c.unwrap_dek(keys.wrapped_dek as string, keys.secret_key as string);
    const [original] = (await first('sync_pins'))!.data as PinRecord[];
    expect(original).toMatchObject({ team_id: setId, revision: 1 });
    const sealed = (title: string) => c.encrypt_pin_data(title, '', 48, 2, '#2563eb', dek);
    const stamp = () => ({ team_id: setId, ts: Date.now() });

    // The user edits; then the older peer pushes its copy from before the edit, without revisions.
    await editPinTitle(app.page, 'Original', 'Edited here');
    const stale = { pin_id: original!.pin_id, team_id: setId, ciphertext: original!.ciphertext, nonce: original!.nonce };
    await peer.send([{ type: 'sync_pins', data: { set_id: setId, data: [stale], ...stamp() } }]);
    // The app answers with what it holds newer, and keeps its edit.
    await expect
      .poll(async () => (await peer.received()).some((m) => m.type === 'sync_pins' && m.data?.reply === true && (m.data.data as PinRecord[])[0]?.revision === 2))
      .toBe(true);
    expect(await pinTitles(app.page, setId)).toEqual(['Edited here']);

    // Its live changes count: a new pin, an edit, a deletion.
    const fresh = { pin_id: c.generate_uuid(), ...sealed('From the old peer') };
    await peer.send([{ type: 'new_pin', data: { ...fresh, ...stamp() } }]);
    await expect.poll(() => pinTitles(app.page, setId)).toEqual(['Edited here', 'From the old peer']);
    await peer.send([{ type: 'new_pin', data: { pin_id: original!.pin_id, ...sealed('Old peer edit'), ...stamp() } }]);
    await expect.poll(() => pinTitles(app.page, setId)).toEqual(['From the old peer', 'Old peer edit']);
    await peer.send([{ type: 'delete_pin', data: { pin_id: fresh.pin_id, ...stamp() } }]);
    await expect.poll(() => pinTitles(app.page, setId)).toEqual(['Old peer edit']);
    await expect.poll(() => markers(app.page).count()).toBe(1);

    // The app's own changes reach it in the form it knows, with the new fields beside.
    await placePin(app.page, [600, 420], 'To the old peer');
    await deletePin(app, 'Old peer edit');
    await expect.poll(async () => (await peer.received()).filter((m) => m.type === 'delete_pin').map((m) => m.data?.pin_id)).toEqual([original!.pin_id]);
    const sent = (await peer.received()).filter((m) => m.type === 'new_pin').map((m) => m.data as PinRecord);
    expect(sent.map((p) => c.decrypt_pin_data(p.ciphertext, p.nonce, dek).title)).toEqual(['Edited here', 'To the old peer']);
    await peer.close();
  });

  test('records and deletions that name another set, or a set not held, change nothing', async () => {
    const [app] = (await start(1)) as [Instance];
    await placePin(app.page, [450, 350], 'In X');
    const setX = (await openSet(app.page))!;
    // A second set Y with one pin, put straight into the store.
    const c = await core();
    const pair_ = c.generate_user_keypair();
    const dekY = c.generate_dek();
    const publicY = c.encode_hex(pair_.public);
    const setY: SetRecord = { team_id: c.generate_uuid(), name: 'Y', public_key: publicY, secret_key: c.encode_hex(pair_.secret), wrapped_dek: c.wrap_dek(dekY, publicY) };
    const sealedY = c.encrypt_pin_data('In Y', '', 10, 10, '#2563eb', dekY);
    const pinY: PinRecord = { pin_id: c.generate_uuid(), team_id: setY.team_id, ciphertext: sealedY.ciphertext, nonce: sealedY.nonce, revision: 1, tiebreak: 'y' };
    await putRecords(app.page, 'teams', [setY]);
    await putRecords(app.page, 'pins', [pinY]);

    const peer = await rawPeer(app);
    await expect.poll(() => peerCount(app.page)).toBe(1);
    await expect.poll(async () => (await peer.received()).some((m) => m.type === 'keys')).toBe(true);
    const keys = (await peer.received()).find((m) => m.type === 'keys')?.data;
    const dekX = c.unwrap_dek(keys!.wrapped_dek as string, keys!.secret_key as string);
    const inX = (title: string) => c.encrypt_pin_data(title, '', 48, 2, '#2563eb', dekX);
    const stamp = (team_id: string) => ({ team_id, ts: Date.now() });
    const marker = { pin_id: c.generate_uuid(), ...inX('Marker') };
    await peer.send([
      { type: 'new_pin', data: { pin_id: pinY.pin_id, ...inX('Moved?'), revision: 9, tiebreak: 'z', ...stamp(setX) } },
      { type: 'delete_pin', data: { pin_id: pinY.pin_id, revision: 9, tiebreak: 'z', ...stamp(setX) } },
      { type: 'sync_pins', data: { set_id: setX, data: [{ pin_id: pinY.pin_id, team_id: setX, ...inX('Moved?'), revision: 9 }, { pin_id: 'wrong', team_id: setY.team_id, ...inX('Wrong set') }], ...stamp(setX) } },
      { type: 'new_pin', data: { pin_id: 'unheld', ...inX('Unheld'), ...stamp('a-set-not-held') } },
      { type: 'delete_pin', data: { pin_id: pinY.pin_id, ...stamp('a-set-not-held') } },
      // Handled in order: once this one is drawn, all of the above have been handled.
      { type: 'new_pin', data: { ...marker, ...stamp(setX) } },
    ]);
    await expect.poll(() => pinTitles(app.page, setX)).toEqual(['In X', 'Marker']);
    const pins = await readStore<PinRecord>(app.page, 'pins');
    expect(pins.find((p) => p.pin_id === pinY.pin_id)).toEqual(pinY);
    expect(pins.map((p) => p.pin_id)).not.toContain('unheld');
    expect(pins.map((p) => p.pin_id)).not.toContain('wrong');
    expect(await readStore(app.page, 'tombstones')).toEqual([]);
    await peer.close();
  });
});

describe('a write the store refuses', () => {
  test('is said in a toast, and the dialog keeps what was typed for another try', async () => {
    const [app] = (await start(1)) as [Instance];
    // The next writes to the pins store fail as a full disk would make them.
    await app.page.evaluate(() => {
      const w = window as unknown as { failing: Set<string> };
      w.failing = new Set(['put', 'delete']);
      for (const method of ['put', 'delete'] as const) {
        const real = IDBObjectStore.prototype[method] as (...args: unknown[]) => IDBRequest;
        (IDBObjectStore.prototype as unknown as Record<string, unknown>)[method] = function (this: IDBObjectStore, ...args: unknown[]) {
          if (this.name === 'pins' && w.failing.has(method)) throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
          return real.apply(this, args);
        };
      }
    });
    const toast = () => app.page.locator('.toast').last().textContent();
    await app.page.click('#pin-place-btn');
    await app.page.mouse.click(500, 400);
    await app.page.fill('#pin-title', 'Not lost');
    await app.page.click('#pin-save');
    await expect.poll(toast).toBe("Not saved: this device's storage is full");
    expect(await app.page.locator('#pin-title').inputValue()).toBe('Not lost');
    expect(await markers(app.page).count()).toBe(0);

    await app.page.evaluate(() => (window as unknown as { failing: Set<string> }).failing.delete('put'));
    await app.page.click('#pin-save');
    await expect.poll(() => markers(app.page).count()).toBe(1);
    expect(await app.page.locator('#pin-title').count()).toBe(0);

    await deletePin(app, 'Not lost');
    await expect.poll(toast).toBe("Not deleted: this device's storage is full");
    expect(await markers(app.page).count()).toBe(1);
    // The refusals were logged, as they should be.
    expect(app.errors.filter((e) => !/failed:/.test(e))).toEqual([]);
    app.errors.length = 0;
  });
});
