// Peers keeping sets in step: pairing by codes, full pushes, live changes, relaying along a line,
// mesh formation, a peer that vanishes, the time window and malformed messages from a raw channel, and a peer that was
// offline while the set's keys were rotated. Each instance is an isolated profile in one loopback-only
// network namespace.
import { execFileSync } from 'node:child_process';
import { afterAll, afterEach, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import type { DrawingRecord, PinRecord, SetRecord } from '../../store/records';
import { answerDialogs, appErrors, readStore, restart, startInstances, stopAll, stopInstance, type Instance } from './harness';
import { clickBar, core, drawLine, markers, openSet, pair, peerCount, pinTitles, placePin, rawPeer, shapes, switchTo } from './sync_steps';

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

  test('comparison codes match across a pairing and differ when someone in the middle swapped the codes', async () => {
    // M answers A's code and hands B a code of its own: A and B each think they paired with the other.
    const [a, m, b] = (await start(3)) as [Instance, Instance, Instance];
    const codes = (page: Page) => page.locator('#peer-list .peer-check').allTextContents();
    await pair(a, m);
    // The codes show once the channels are open, which pair() does not wait for.
    await expect.poll(() => codes(a.page), { timeout: 30_000 }).toHaveLength(1);
    const [codeA] = await codes(a.page);
    expect(codeA).toMatch(/^Code \d{4} \d{4}$/);
    await expect.poll(() => codes(m.page), { timeout: 30_000 }).toEqual([codeA]);
    await pair(m, b);
    await expect
      .poll(async () => (await codes(m.page)).length, { timeout: 30_000 })
      .toBeGreaterThanOrEqual(2)
      .catch(async (error: unknown) => {
        // What each side listed, to tell a connection that never opened from a row without a code.
        console.error('peer lists when the codes were missing:', { m: await m.page.locator('#peer-list').innerText(), b: await b.page.locator('#peer-list').innerText() });
        throw error;
      });
    await expect.poll(async () => (await codes(b.page)).length, { timeout: 30_000 }).toBeGreaterThanOrEqual(1);
    // B's first row is its connection to M: what M shows for it, and not what A shows.
    const [codeB] = await codes(b.page);
    expect(await codes(m.page)).toContain(codeB);
    expect(codeB).not.toBe(codeA);
  });

  test('along a line A–B–C a change reaches C as a relayed copy and goes no further', async () => {
    const [a, b, c] = (await start(3)) as [Instance, Instance, Instance];
    await pair(a, b, { offer: 'json', answer: 'compact' });
    const setA = (await openSet(a.page))!;
    // B opens A's set, so that the set B gives C is A's: C then holds it without ever meeting A.
    const holds = (page: Page) => async () => (await readStore<SetRecord>(page, 'teams')).some((s) => s.team_id === setA);
    await expect.poll(holds(b.page)).toBe(true);
    await switchTo(b.page, setA);
    await pair(c, b);
    await expect.poll(holds(c.page)).toBe(true);
    await placePin(a.page, [500, 400], 'Relayed');
    const pinsOf = async (page: Page) => (await readStore<PinRecord>(page, 'pins')).filter((p) => p.team_id === setA).map(({ ts: _ts, ...p }) => p);
    await expect.poll(() => pinTitles(c.page, setA)).toEqual(['Relayed']);
    expect(await pinsOf(c.page)).toEqual(await pinsOf(a.page));
    // C, whose only peer is B, sends the copy nowhere: B holds it once, from A.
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

  test('a peer whose browser dies without a word leaves the count once its connection fails', async () => {
    const [a, b] = (await start(2, { persistent: true })) as [Instance, Instance];
    await pair(a, b);
    await expect.poll(() => a.page.locator('#peer-list .peer-check').count(), { timeout: 30_000 }).toBe(1);
    // B's own browser process, killed: no closing message of any kind reaches A.
    const pids = execFileSync('pgrep', ['-f', '--', `--user-data-dir=${b.profileDir}`], { encoding: 'utf8' }).trim().split('\n').map(Number);
    for (const pid of pids) process.kill(pid, 'SIGKILL');
    await expect.poll(() => peerCount(a.page), { timeout: 60_000, interval: 500 }).toBe(0);
  });
});

describe('what a peer sends', () => {
  test('malformed messages are dropped whole; the time window holds at its edges', async () => {
    const [app] = (await start(1)) as [Instance];
    const now = Date.parse('2026-06-01T12:00:00Z');
    await app.page.clock.setFixedTime(now);
    const peer = await rawPeer(app);
    await expect.poll(() => peerCount(app.page)).toBe(1);
    const setId = (await openSet(app.page))!;

    // Records of the open set, sealed under nothing: stored, never drawn.
    const pin = (id: string, extra: Record<string, unknown> = {}) => ({
      type: 'new_pin',
      data: { pin_id: id, team_id: setId, ciphertext: 'ab', nonce: 'cd', ts: now, ...extra },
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
      { type: 'sync_pins', data: { set_id: setId, data: 'nope', ts: now } },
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
