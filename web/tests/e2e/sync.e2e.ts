// Peers keeping sets in step: pairing by codes, full pushes, live changes, relaying along a line,
// mesh formation, the time window and malformed messages from a raw channel, and a peer that was
// offline while the set's keys were rotated. Each instance is an isolated profile in one loopback-only
// network namespace.
import { readFile } from 'node:fs/promises';
import { afterAll, afterEach, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import type { DrawingRecord, PinRecord, SetRecord } from '../../store/records';
import { answerDialogs, appErrors, readLocal, readStore, restart, startInstances, stopAll, stopInstance, nodeCore, type Instance } from './harness';

afterAll(stopAll);

let running: Instance[] = [];
afterEach(async () => {
  for (const inst of running) expect(appErrors(inst), inst.label).toEqual([]);
  await Promise.all(running.map(stopInstance));
  running = [];
});
async function start(n: number, options: { persistent?: boolean } = {}): Promise<Instance[]> {
  const started = await startInstances(n, options);
  running.push(...started);
  return started;
}

const core = nodeCore;

// ---- looking ----

const peerStatus = (page: Page): Promise<string | null> => page.locator('#top-bar .peer-status').textContent();
const markers = (page: Page) => page.locator('.leaflet-marker-pane .leaflet-marker-icon');
const shapes = (page: Page) => page.locator('.leaflet-overlay-pane path');
const openSet = (page: Page): Promise<string | null> => readLocal(page, 'activeSet');

// The titles of a set's pins as this instance can open them with its stored keys ("?" for a pin
// that does not open), in id order.
async function pinTitles(page: Page, setId: string): Promise<string[]> {
  const c = await core();
  const set = (await readStore<SetRecord>(page, 'teams')).find((s) => s.team_id === setId);
  if (!set) return [];
  const dek = c.unwrap_dek(set.wrapped_dek, set.secret_key);
  const pins = (await readStore<PinRecord>(page, 'pins')).filter((p) => p.team_id === setId);
  return pins
    .map((p) => {
      try {
        return c.decrypt_pin_data(p.ciphertext, p.nonce, dek).title;
      } catch {
        return '?';
      }
    })
    .sort();
}

// ---- doing ----

// A top-bar button; the bar opens from the menu toggle first when it is hidden.
async function clickBar(page: Page, id: string): Promise<void> {
  if (!(await page.locator('#top-bar').isVisible())) await page.click('#menu-toggle');
  await page.click(`#${id}`);
}

type CodeForm = 'compact' | 'json';

// The compact code rewritten in the JSON form (as relay rooms and mesh messages carry it).
function asJson(compact: string, extra: Record<string, unknown>): string {
  const [letter, connId, sdp] = compact.split('|');
  const type = letter === 'o' ? 'offer' : 'answer';
  const description = Buffer.from(JSON.stringify({ type, sdp: Buffer.from(sdp!, 'base64').toString('utf8') })).toString('base64');
  return JSON.stringify({ type, connId, sdp: description, ...extra });
}

// The host makes an offer, the joiner pastes it and answers, the host pastes the answer back.
async function pair(host: Instance, joiner: Instance, forms: { offer?: CodeForm; answer?: CodeForm } = {}): Promise<void> {
  const before = [await peerCount(host.page), await peerCount(joiner.page)];
  answerDialogs(host, false); // "… connected! Add another peer?"
  await clickBar(host.page, 'host-group');
  const offer = await host.page.locator('#qr-host-ct').inputValue();
  await clickBar(joiner.page, 'join-peer');
  await joiner.page.click('#qr-join-paste');
  await joiner.page.fill('#paste-area', forms.offer === 'json' ? asJson(offer, { set_id: null }) : offer);
  await joiner.page.click('#paste-go');
  const answer = await joiner.page.locator('#qr-ans-ta').inputValue();
  await joiner.page.click('#qr-ans-close');
  await host.page.click('#qr-host-paste');
  await host.page.fill('#paste-area', forms.answer === 'json' ? asJson(answer, { display_name: 'Joiner' }) : answer);
  await host.page.click('#paste-go');
  await expect.poll(() => peerCount(host.page), { timeout: 20_000 }).toBe(before[0]! + 1);
  await expect.poll(() => peerCount(joiner.page), { timeout: 20_000 }).toBe(before[1]! + 1);
}

async function peerCount(page: Page): Promise<number> {
  const text = (await peerStatus(page)) ?? '';
  return text.startsWith('○') ? 0 : Number(text.match(/\d+/)?.[0] ?? 0);
}

async function switchTo(page: Page, setId: string): Promise<void> {
  await page.click('#tabs-row .sets-open-btn');
  await page.locator(`#sets-list .set-row[data-sid="${setId}"] .set-name-display`).click();
  await expect.poll(() => openSet(page)).toBe(setId);
  if (await page.locator('#sets-modal-close').isVisible()) await page.click('#sets-modal-close');
}

async function placePin(page: Page, at: [number, number], title: string, file?: { name: string; mimeType: string; buffer: Buffer }): Promise<void> {
  const before = await markers(page).count();
  await page.click('#pin-place-btn');
  await page.mouse.click(...at);
  await page.fill('#pin-title', title);
  if (file) await page.setInputFiles('#pin-media', file);
  await page.click('#pin-save');
  await expect.poll(() => markers(page).count(), { timeout: 30_000 }).toBe(before + 1);
}

async function drawLine(page: Page, title: string): Promise<void> {
  await page.click('.draw-tool-btn[data-tool="polyline"]');
  for (const p of [[300, 300], [450, 380]] as [number, number][]) {
    await page.mouse.click(...p);
    await page.waitForTimeout(120);
  }
  await page.mouse.click(450, 380);
  await page.fill('#drawing-title', title);
  await page.click('#drawing-save');
}

// ---- tests ----

describe('sync between peers', () => {
  test('two peers: codes in both forms, full push both ways, live changes and a 10 MiB attachment', async () => {
    const [a, b] = (await start(2)) as [Instance, Instance];
    await placePin(a.page, [500, 400], 'Harbour');
    const setA = (await openSet(a.page))!;
    const setB = (await openSet(b.page))!;

    await pair(a, b, { offer: 'compact', answer: 'json' });
    // The JSON answer named the joiner; the joiner's own peer_info then names it as itself.
    await expect.poll(() => a.page.locator('#peer-list').innerText()).toContain('Me');
    // Each side pushed its open set to the other.
    await expect.poll(() => pinTitles(b.page, setA)).toEqual(['Harbour']);
    await expect.poll(async () => (await readStore<SetRecord>(a.page, 'teams')).map((s) => s.team_id).sort()).toEqual([setA, setB].sort());
    expect(await openSet(b.page)).toBe(setB); // a compact offer carries no set: the joiner stays where it was

    await switchTo(b.page, setA);
    await expect.poll(() => markers(b.page).count()).toBe(1);

    // A pin with a 10 MiB attachment arrives whole.
    const big = Buffer.alloc(10 * 1024 * 1024, 7);
    await placePin(a.page, [420, 300], 'Big', { name: 'big.png', mimeType: 'image/png', buffer: big });
    await expect.poll(() => markers(b.page).count(), { timeout: 60_000 }).toBe(2);
    const mediaOf = async (page: Page) => (await readStore<PinRecord>(page, 'pins')).find((p) => p.media)?.media;
    expect(await mediaOf(b.page)).toEqual(await mediaOf(a.page));
    await expect.poll(() => b.page.locator('#history-panel').innerText()).toContain('Pin added (peer)');

    // A drawing from A, deleted on B: gone on both.
    await drawLine(a.page, 'Route');
    await expect.poll(() => shapes(b.page).count()).toBe(1);
    await shapes(b.page).first().click({ force: true });
    answerDialogs(b, true);
    await b.page.locator('.leaflet-popup-content .delete-dwg-btn').click();
    await expect.poll(() => shapes(a.page).count()).toBe(0);
    expect(await readStore<DrawingRecord>(a.page, 'drawings')).toEqual([]);

    // A pin deleted on A goes on B too.
    await markers(a.page).first().click();
    answerDialogs(a, true);
    await a.page.locator('.leaflet-popup-content .delete-pin-btn').click();
    await expect.poll(() => markers(b.page).count()).toBe(1);
  });

  test('along a line A–B–C a change reaches C as a relayed copy and goes no further', async () => {
    const [a, b, c] = (await start(3)) as [Instance, Instance, Instance];
    await pair(a, b, { offer: 'json', answer: 'compact' });
    await pair(c, b);
    const setA = (await openSet(a.page))!;
    await placePin(a.page, [500, 400], 'Relayed');
    // C holds no keys of A's set (B pushes its own open set), only the sealed record as A sent it.
    const pinsOf = async (page: Page) => (await readStore<PinRecord>(page, 'pins')).filter((p) => p.team_id === setA).map(({ ts: _ts, ...p }) => p);
    await expect.poll(() => pinsOf(c.page)).toHaveLength(1);
    expect(await pinsOf(c.page)).toEqual(await pinsOf(a.page));
    // C, whose only peer is B, sends the copy nowhere: B holds it once, from A.
    await switchTo(b.page, setA);
    await expect.poll(() => markers(b.page).count()).toBe(1);
    expect(await peerCount(a.page)).toBe(1);
    expect(await peerCount(c.page)).toBe(1);
  });

  test("a host's newcomer is introduced to the host's other peers and they connect directly", async () => {
    const [host, first, second] = (await start(3)) as [Instance, Instance, Instance];
    await pair(host, first);
    await pair(host, second);
    await expect.poll(() => peerCount(first.page), { timeout: 20_000 }).toBe(2);
    await expect.poll(() => peerCount(second.page), { timeout: 20_000 }).toBe(2);
    expect(await peerCount(host.page)).toBe(2);
  });
});

// A page of the same browser with a bare channel labelled "pins", joined to the app by its codes.
async function rawPeer(app: Instance): Promise<{ send: (messages: unknown[]) => Promise<void>; close: () => Promise<void> }> {
  const raw = await app.context.newPage();
  const offer = await raw.evaluate(async () => {
    const pc = new RTCPeerConnection();
    const dc = pc.createDataChannel('pins');
    (window as unknown as { raw: unknown }).raw = { pc, dc };
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise<void>((done) => {
      if (pc.iceGatheringState === 'complete') done();
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && done());
    });
    return `o|1|${btoa(pc.localDescription!.sdp)}`;
  });
  await clickBar(app.page, 'join-peer');
  await app.page.click('#qr-join-paste');
  await app.page.fill('#paste-area', offer);
  await app.page.click('#paste-go');
  const answer = await app.page.locator('#qr-ans-ta').inputValue();
  await app.page.click('#qr-ans-close');
  await raw.evaluate(async (code) => {
    const { pc, dc } = (window as unknown as { raw: { pc: RTCPeerConnection; dc: RTCDataChannel } }).raw;
    await pc.setRemoteDescription({ type: 'answer', sdp: atob(code.split('|')[2]!) });
    if (dc.readyState !== 'open') await new Promise((done) => dc.addEventListener('open', done));
  }, answer);
  return {
    send: (messages) =>
      raw.evaluate((list) => {
        const { dc } = (window as unknown as { raw: { dc: RTCDataChannel } }).raw;
        for (const m of list) dc.send(typeof m === 'string' ? m : JSON.stringify(m));
      }, messages),
    close: () => raw.close(),
  };
}

describe('what a peer sends', () => {
  test('malformed messages are dropped whole; the time window holds at its edges', async () => {
    const [app] = (await start(1)) as [Instance];
    const now = Date.parse('2026-06-01T12:00:00Z');
    await app.page.clock.setFixedTime(now);
    const peer = await rawPeer(app);
    await expect.poll(() => peerCount(app.page)).toBe(1);

    const pin = (id: string, extra: Record<string, unknown> = {}) => ({
      type: 'new_pin',
      data: { pin_id: id, team_id: 'other-set', ciphertext: 'ab', nonce: 'cd', ts: now, ...extra },
    });
    await peer.send([
      'not json at all',
      '[1,2,3]',
      { type: 7, data: {} },
      { type: 'new_pin' },
      pin('bad-nonce', { nonce: 5 }),
      pin('long-type', { media: { type: 't'.repeat(33), ciphertext: '', nonce: '' } }),
      { type: 'peer_info', data: { display_name: 'n'.repeat(101), user_id: 'intruder' } },
      { type: 'chunk', data: { id: 'c', index: 5, total: 2, chunk: 'x' } },
      { type: 'chunk', data: { id: 'c', index: 0, total: 1e12, chunk: 'x' } },
      { type: 'chunk', data: { id: 'c', index: 0.5, total: 2, chunk: 'x' } },
      { type: 'map_view', data: { center: [1, 2, 3], team_id: 'x', ts: now } },
      { type: 'sync_pins', data: { set_id: 'other-set', data: 'nope', ts: now } },
      { type: 'no_such_type', data: {} },
      // The time window: 5 s ahead and 60 s behind are in, a millisecond more is out.
      pin('ahead-5000', { ts: now + 5000 }),
      pin('ahead-5001', { ts: now + 5001 }),
      pin('behind-60000', { ts: now - 60000 }),
      pin('behind-60001', { ts: now - 60001 }),
      // Split by hand: a well-formed chunked message still gets through after all of the above.
      { type: 'chunk', data: { id: 'ok', index: 1, total: 2, chunk: JSON.stringify(pin('chunked')).slice(20), ts: now } },
      { type: 'chunk', data: { id: 'ok', index: 0, total: 2, chunk: JSON.stringify(pin('chunked')).slice(0, 20), ts: now } },
    ]);
    await expect.poll(async () => (await readStore<PinRecord>(app.page, 'pins')).map((p) => p.pin_id).sort()).toEqual([
      'ahead-5000',
      'behind-60000',
      'chunked',
    ]);
    expect((await readStore<{ user_id: string }>(app.page, 'known_peers')).map((k) => k.user_id)).not.toContain('intruder');
    // Still working: the map takes a pin.
    await placePin(app.page, [500, 400], 'Still here');
    await peer.close();
  });
});

describe('key rotation and a peer that missed it', () => {
  test('the stale peer reconnects: nothing becomes unreadable anywhere, and it ends up with the current keys', async () => {
    const [a, b] = (await start(2, { persistent: true })) as [Instance, Instance];
    const setA = (await openSet(a.page))!;
    await placePin(a.page, [500, 400], 'Before');
    await pair(a, b);
    await expect.poll(() => pinTitles(b.page, setA)).toEqual(['Before']);
    await switchTo(b.page, setA);

    // B goes offline; A rotates and adds a pin; B adds one under the keys it still has.
    // Closing the page first ends its connections cleanly; a vanished process is noticed late.
    await b.page.close();
    await restart(b);
    await expect.poll(() => peerCount(a.page), { timeout: 45_000 }).toBe(0);
    const wrappedBefore = (await readStore<SetRecord>(a.page, 'teams')).find((s) => s.team_id === setA)!.wrapped_dek;
    answerDialogs(a, true);
    await clickBar(a.page, 'rotate-btn');
    await expect.poll(async () => (await readStore<SetRecord>(a.page, 'teams')).find((s) => s.team_id === setA)!.wrapped_dek).not.toBe(wrappedBefore);
    await placePin(a.page, [420, 300], 'After rotation');
    expect(await openSet(b.page)).toBe(setA);
    await placePin(b.page, [600, 300], 'Made offline');

    await pair(a, b);
    const everywhere = ['After rotation', 'Before', 'Made offline'];
    await expect.poll(() => pinTitles(a.page, setA), { timeout: 30_000 }).toEqual(everywhere);
    await expect.poll(() => pinTitles(b.page, setA), { timeout: 30_000 }).toEqual(everywhere);
    // Both hold the rotated DEK.
    const c = await core();
    const dekOf = async (page: Page) => {
      const set = (await readStore<SetRecord>(page, 'teams')).find((s) => s.team_id === setA)!;
      return Buffer.from(c.unwrap_dek(set.wrapped_dek, set.secret_key)).toString('hex');
    };
    expect(await dekOf(b.page)).toBe(await dekOf(a.page));
    await expect.poll(() => markers(b.page).count()).toBe(3);
    await expect.poll(() => markers(a.page).count()).toBe(3);
  });
});
