// Which maps a peer gets: a map opened while peers are connected is shared only when the user says
// so, and a peer removed from a map gets nothing new of it and changes nothing in it, while the
// others go on under the map's new keys. Each instance is an isolated profile in one loopback-only
// network namespace.
import { afterAll, afterEach, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import type { PinRecord, SetRecord } from '../../store/records';
import { answerDialogs, appErrors, readStore, startInstances, stopAll, stopInstance, type Instance } from './harness';
import { openSet, pair, pinTitles, placePin, switchTo } from './sync_steps';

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

const setRecord = async (page: Page, setId: string) => (await readStore<SetRecord>(page, 'teams')).find((s) => s.team_id === setId);
const holds = (page: Page, setId: string) => async () => (await setRecord(page, setId)) !== undefined;
const userIdOf = async (page: Page) => (await readStore<{ user_id: string }>(page, 'profile'))[0]!.user_id;

// "+ New Map" with this name; the dialog closes again.
async function newMap(inst: Instance, name: string, share: boolean): Promise<string> {
  const before = await openSet(inst.page);
  answerDialogs(inst, name, share);
  await inst.page.click('#tabs-row .sets-open-btn');
  await inst.page.click('#sets-modal-new');
  await expect.poll(() => openSet(inst.page)).not.toBe(before);
  await inst.page.click('#sets-modal-close');
  return (await openSet(inst.page))!;
}

describe('sharing a map', () => {
  test('a map opened while peers are connected goes to them only when the user says so, and is asked once', async () => {
    const [a, b] = (await start(2)) as [Instance, Instance];
    const setOfA = (await openSet(a.page))!;
    await pair(a, b);
    await expect.poll(holds(b.page, setOfA)).toBe(true);

    const hidden = await newMap(a, 'Private', false);
    const shareQuestions = () => a.dialogs.filter((d) => d.message.startsWith('Share ')).map((d) => d.message);
    expect(shareQuestions()).toEqual(['Share \u201cPrivate\u201d with 1 connected peers?']);
    await placePin(a.page, [500, 400], 'Secret');
    // B switching sets asks its peers for their open maps: A's open map is not B's to have.
    await switchTo(b.page, setOfA);
    await b.page.waitForTimeout(1500);
    expect(await holds(b.page, hidden)()).toBe(false);
    expect((await readStore<PinRecord>(b.page, 'pins')).filter((p) => p.team_id === hidden)).toEqual([]);
    // Asked once: back to the private map, no question.
    await switchTo(a.page, setOfA);
    await switchTo(a.page, hidden);
    expect(shareQuestions()).toHaveLength(1);

    const shared = await newMap(a, 'Together', true);
    await expect.poll(holds(b.page, shared)).toBe(true);
    await placePin(a.page, [450, 350], 'Visible');
    await expect.poll(() => pinTitles(b.page, shared)).toEqual(['Visible']);
    await expect.poll(() => a.page.locator('#peer-list .peer-sets').innerText()).toContain('Together');
    expect(await holds(b.page, hidden)()).toBe(false);
  });
});

describe('removing someone from a map', () => {
  test('the removed peer gets nothing new and changes nothing; the others sync on under the new keys', async () => {
    const [a, b, c] = (await start(3)) as [Instance, Instance, Instance];
    const setA = (await openSet(a.page))!;
    await placePin(a.page, [500, 400], 'Before');
    await pair(a, b);
    await pair(a, c);
    for (const peer of [b, c]) {
      await expect.poll(() => pinTitles(peer.page, setA)).toEqual(['Before']);
      await switchTo(peer.page, setA);
    }
    const keysBefore = (await setRecord(a.page, setA))!;
    const bob = await userIdOf(b.page);

    answerDialogs(a, true);
    await a.page.locator(`#peer-list .remove-peer[data-uid="${bob}"]`).first().click();
    await expect.poll(async () => (await setRecord(a.page, setA))?.removed_users, { timeout: 30_000 }).toEqual([bob]);
    const keysAfter = (await setRecord(a.page, setA))!;
    expect(keysAfter.public_key).not.toBe(keysBefore.public_key);
    // C takes the new keys (their proof opens under the DEK it holds); B never sees them.
    await expect.poll(async () => (await setRecord(c.page, setA))?.public_key).toBe(keysAfter.public_key);
    expect((await setRecord(c.page, setA))?.removed_users).toEqual([bob]);

    await placePin(a.page, [420, 300], 'After');
    await placePin(c.page, [600, 300], 'From C');
    await expect.poll(() => pinTitles(c.page, setA)).toEqual(['After', 'Before', 'From C']);
    await expect.poll(() => pinTitles(a.page, setA)).toEqual(['After', 'Before', 'From C']);

    // B, still holding the old keys, adds a pin and asks for the map again: nothing moves either way.
    await placePin(b.page, [650, 450], 'From B');
    await switchTo(b.page, (await readStore<SetRecord>(b.page, 'teams')).find((s) => s.team_id !== setA)!.team_id);
    await switchTo(b.page, setA);
    await b.page.waitForTimeout(2000);
    expect((await setRecord(b.page, setA))?.public_key).toBe(keysBefore.public_key);
    expect(await pinTitles(b.page, setA)).toEqual(['Before', 'From B']);
    expect(await pinTitles(a.page, setA)).toEqual(['After', 'Before', 'From C']);
    expect(await pinTitles(c.page, setA)).toEqual(['After', 'Before', 'From C']);
  });
});
