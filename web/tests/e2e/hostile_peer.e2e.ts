// A hostile peer against the app, while an honest peer that joined the app keeps syncing with it:
// keys that would take the open set over, a flood of chunks, a flood of deletions, and floods of
// mesh introductions and offers. The hostile side is a bare data channel in a page of the app's
// own context, scripted by hand. Each instance is an isolated profile in one loopback-only
// network namespace.
import { afterAll, afterEach, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import type { PinRecord, SetRecord } from '../../store/records';
import {
  answerDialogs,
  appErrors,
  openSetKeys,
  readStore,
  startInstances,
  stopAll,
  stopInstance,
  waitForStarted,
  type Instance,
} from './harness';
import { clickBar, core, markers, openSet, pair, peerCount, pinTitles, placePin, rawPeer, switchTo, type RawPeer } from './sync_steps';

afterAll(stopAll);

let running: Instance[] = [];
// Console errors an attack is expected to cause, by instance: taken out of the check below.
const expectedErrors = new Map<Instance, RegExp>();
const warnings = new Map<Instance, string[]>();
afterEach(async () => {
  for (const inst of running) {
    const expected = expectedErrors.get(inst);
    expect(
      appErrors(inst).filter((e) => !expected?.test(e)),
      inst.label,
    ).toEqual([]);
  }
  await Promise.all(running.map(stopInstance));
  running = [];
  expectedErrors.clear();
  warnings.clear();
});

// ---- watching the pages ----

interface Watch {
  made: RTCPeerConnection[];
  peak: number; // most peer connections alive at once
  types: Record<string, number>; // messages received on any channel, by type
  pinWrites: number; // read-write transactions that include the pins store
}
type Watched = Window & { __watch: Watch };

// Before the app's own scripts: counts the peer connections alive (not closed) at their highest,
// the messages that arrive on any channel by type, and the transactions that write pins.
function watchPage(): void {
  const Native = window.RTCPeerConnection;
  const watch: Watch = { made: [], peak: 0, types: {}, pinWrites: 0 };
  const transaction = IDBDatabase.prototype.transaction;
  IDBDatabase.prototype.transaction = function (this: IDBDatabase, names: string | string[], mode?: IDBTransactionMode, options?: IDBTransactionOptions) {
    if (mode === 'readwrite' && [names].flat().includes('pins')) watch.pinWrites += 1;
    return transaction.call(this, names, mode, options);
  } as typeof transaction;
  (window as unknown as Watched).__watch = watch;
  const count = (event: MessageEvent): void => {
    const type = typeof event.data === 'string' ? /^\{"type":"([a-z_]+)"/.exec(event.data)?.[1] : undefined;
    if (type) watch.types[type] = (watch.types[type] ?? 0) + 1;
  };
  window.RTCPeerConnection = class extends Native {
    constructor(config?: RTCConfiguration) {
      super(config);
      watch.made.push(this);
      // Connections only end by close(), so the highest count is reached as one is made.
      watch.peak = Math.max(watch.peak, watch.made.filter((pc) => pc.signalingState !== 'closed').length);
      this.addEventListener('datachannel', ({ channel }) => channel.addEventListener('message', count));
    }
    override createDataChannel(...args: Parameters<RTCPeerConnection['createDataChannel']>): RTCDataChannel {
      const channel = super.createDataChannel(...args);
      channel.addEventListener('message', count);
      return channel;
    }
  };
}

const alive = (page: Page): Promise<number> =>
  page.evaluate(() => (window as unknown as Watched).__watch.made.filter((pc) => pc.signalingState !== 'closed').length);
const peakConnections = (page: Page): Promise<number> => page.evaluate(() => (window as unknown as Watched).__watch.peak);
const pinWrites = (page: Page): Promise<number> => page.evaluate(() => (window as unknown as Watched).__watch.pinWrites);
const receivedOfType = (page: Page, type: string): Promise<number> =>
  page.evaluate((t) => (window as unknown as Watched).__watch.types[t] ?? 0, type);

async function start(n: number): Promise<Instance[]> {
  const started = await startInstances(n);
  running.push(...started);
  for (const inst of started) {
    const seen: string[] = [];
    warnings.set(inst, seen);
    inst.page.on('console', (msg) => msg.type() === 'warning' && seen.push(msg.text()));
    await inst.context.addInitScript(watchPage);
    await inst.page.reload({ waitUntil: 'domcontentloaded' });
    await waitForStarted(inst.page);
  }
  return started;
}

const warned = (inst: Instance): string[] => warnings.get(inst) ?? [];
const disconnections = (inst: Instance): string[] => warned(inst).filter((w) => / disconnected: /.test(w));

// The app with its open set, and an honest peer that joined it and opened that set too.
async function appAndHonestPeer(): Promise<{ app: Instance; honest: Instance; setId: string }> {
  const [app, honest] = (await start(2)) as [Instance, Instance];
  const setId = (await openSet(app.page))!;
  await pair(app, honest);
  await expect.poll(async () => (await readStore<SetRecord>(honest.page, 'teams')).some((s) => s.team_id === setId)).toBe(true);
  await switchTo(honest.page, setId);
  return { app, honest, setId };
}

// A pin placed on each side arrives at the other, readable with its stored keys.
async function stillSyncing(app: Instance, honest: Instance, setId: string, tag: string): Promise<void> {
  await placePin(honest.page, [380, 300], `${tag} from the honest peer`);
  await expect.poll(() => pinTitles(app.page, setId), { timeout: 30_000 }).toContain(`${tag} from the honest peer`);
  // Drawn too (redraws wait for the next frame), so that placing a pin counts from the right number.
  await expect.poll(async () => (await markers(app.page).count()) === (await pinTitles(app.page, setId)).length, { timeout: 10_000 }).toBe(true);
  await placePin(app.page, [620, 460], `${tag} from the app`);
  await expect.poll(() => pinTitles(honest.page, setId), { timeout: 30_000 }).toContain(`${tag} from the app`);
}

// A raw peer that the app joined (rawPeer() makes the offer, the app answers), with its page.
async function rawHost(app: Instance): Promise<RawPeer & { page: Page }> {
  const peer = await rawPeer(app);
  const page = app.context.pages().at(-1)!;
  await app.page.bringToFront(); // a page behind another gets its frames and timers throttled
  return { ...peer, page };
}

type RawWindow = Window & { raw: { pc: RTCPeerConnection; dc: RTCDataChannel; got: string[] } };

const keyFields = (set: SetRecord | undefined) => set && { public_key: set.public_key, secret_key: set.secret_key, wrapped_dek: set.wrapped_dek, key_version: set.key_version };

const stamp = (setId: string) => ({ team_id: setId, ts: Date.now() });

// ---- tests ----

describe('keys from a hostile peer', () => {
  test('cannot take the open set over, and a rotation by the user still works and syncs', async () => {
    const { app, honest, setId } = await appAndHonestPeer();
    await placePin(app.page, [450, 350], 'Before');
    await expect.poll(() => pinTitles(honest.page, setId)).toEqual(['Before']);
    const c = await core();
    const { set: owned, dek } = await openSetKeys(app.page);

    const mine = c.generate_user_keypair();
    const minePublic = c.encode_hex(mine.public);
    const mineSecret = c.encode_hex(mine.secret);
    const otherDek = c.generate_dek();
    const keys = (fields: Record<string, unknown>) => ({
      type: 'keys',
      data: { set_id: setId, name: 'Taken', public_key: minePublic, secret_key: mineSecret, wrapped_dek: c.wrap_dek(otherDek, minePublic), ...fields, ...stamp(setId) },
    });
    const attacks = [
      // The attacker's own key pair: with a generation far beyond the owner's, in range or not.
      keys({ key_version: 2 ** 40, key_id: 'z' }),
      keys({ key_version: 999_999, key_id: 'z' }),
      keys({ key_version: 1.5 }),
      keys({ key_version: -1 }),
      keys({}),
      // A public key that is not its secret key's: whoever holds the secret of the public key
      // named would open the next DEK wrapped for it.
      keys({ public_key: owned.public_key, wrapped_dek: c.wrap_dek(otherDek, owned.public_key), key_version: 999_999 }),
      keys({ public_key: '00'.repeat(32), key_version: 999_999 }),
      keys({ public_key: '00'.repeat(32), secret_key: owned.secret_key, wrapped_dek: owned.wrapped_dek, key_version: 999_999 }),
      // A proof that does not open under the set's DEK.
      keys({ key_version: 999_999, key_proof: c.encrypt_geojson(JSON.stringify({ set_id: setId, public_key: minePublic, key_version: 999_999 }), otherDek) }),
      keys({ name: 'n'.repeat(101), public_key: owned.public_key, secret_key: owned.secret_key, wrapped_dek: owned.wrapped_dek, key_version: 999_999 }),
    ];
    // Keys of sets the app does not hold create sets, a few per connection.
    const unknownIds = Array.from({ length: 12 }, () => c.generate_uuid());
    const unknownSets = unknownIds.map((id, i) => {
      return { type: 'keys', data: { set_id: id, name: `Junk ${i}`, public_key: minePublic, secret_key: mineSecret, wrapped_dek: c.wrap_dek(otherDek, minePublic), ...stamp(id) } };
    });
    const raw = await rawHost(app);
    // Messages of one connection are handled in order: the sentinel pin shows all before it were.
    const sentinel = { pin_id: c.generate_uuid(), ...c.encrypt_pin_data('Sentinel', '', 48, 2, '#2563eb', dek) };
    await raw.send([...attacks, ...unknownSets, { type: 'new_pin', data: { ...sentinel, ...stamp(setId) } }]);
    await expect.poll(() => pinTitles(app.page, setId), { timeout: 20_000 }).toEqual(['Before', 'Sentinel']);

    const after = await readStore<SetRecord>(app.page, 'teams');
    expect(after.find((s) => s.team_id === setId)).toEqual(owned);
    expect(after.filter((s) => unknownIds.includes(s.team_id))).toHaveLength(8);
    // Every record of the set still opens under the owner's DEK, on both sides.
    await expect.poll(() => pinTitles(honest.page, setId)).toEqual(['Before', 'Sentinel']);
    for (const page of [app.page, honest.page]) {
      const pins = (await readStore<PinRecord>(page, 'pins')).filter((p) => p.team_id === setId);
      expect(pins.map((p) => c.decrypt_pin_data(p.ciphertext, p.nonce, dek).title).sort()).toEqual(['Before', 'Sentinel']);
    }
    expect(keyFields((await readStore<SetRecord>(honest.page, 'teams')).find((s) => s.team_id === setId))).toEqual(keyFields(owned));
    // Refusals are warnings (the 2**40, 1.5, -1 and over-long name ones are dropped unread).
    expect(warned(app).filter((w) => w.startsWith('keys from'))).toHaveLength(6 + 4);
    await raw.close();

    // The user's own rotation: same key pair, generation 1 (not one past the attacker's), a new
    // DEK that every record opens under, here and on the honest peer.
    answerDialogs(app, true);
    await clickBar(app.page, 'rotate-btn');
    await app.page.locator('.toast', { hasText: 'Keys rotated' }).waitFor();
    const rotated = (await readStore<SetRecord>(app.page, 'teams')).find((s) => s.team_id === setId)!;
    expect(keyFields(rotated)).toEqual({ ...keyFields(owned), wrapped_dek: rotated.wrapped_dek, key_version: 1 });
    const newDek = c.unwrap_dek(rotated.wrapped_dek, rotated.secret_key);
    expect(Buffer.from(newDek).equals(Buffer.from(dek))).toBe(false);
    await expect.poll(async () => (await readStore<SetRecord>(honest.page, 'teams')).find((s) => s.team_id === setId)?.wrapped_dek).toBe(rotated.wrapped_dek);
    await stillSyncing(app, honest, setId, 'Rotated');
    for (const page of [app.page, honest.page]) {
      const pins = (await readStore<PinRecord>(page, 'pins')).filter((p) => p.team_id === setId);
      expect(pins.map((p) => c.decrypt_pin_data(p.ciphertext, p.nonce, newDek).title).sort()).toEqual(
        ['Before', 'Rotated from the app', 'Rotated from the honest peer', 'Sentinel'],
      );
    }
  });
});

// ---- chunk flood ----

type ChunkFlood = 'open messages' | 'one message to the cap' | 'over-long chunk';
interface Flooded {
  messages: number;
  chars: number;
  closed: boolean;
}

// In the raw page: chunks as fast as the channel takes them (at most 4 MiB waiting in its buffer),
// until the app closes the channel or `ms` have passed.
function floodChunks({ kind, ms, setId }: { kind: ChunkFlood; ms: number; setId: string }): Promise<Flooded> {
  const { dc } = (window as unknown as RawWindow).raw;
  const slice = 'x'.repeat(15_000);
  const total = 20_000; // the most slots a message may claim
  const next = (i: number): Record<string, unknown> => {
    if (kind === 'open messages') return { id: `open-${i}`, index: 0, total, chunk: slice };
    if (kind === 'over-long chunk') return { id: 'long', index: i, total, chunk: 'x'.repeat(65_537) };
    // Seven messages left open, then one filled slot by slot.
    return i < 7 ? { id: `open-${i}`, index: 0, total, chunk: slice } : { id: 'fill', index: i - 7, total, chunk: slice };
  };
  const started = performance.now();
  const sent: Flooded = { messages: 0, chars: 0, closed: false };
  return new Promise((done) => {
    const finish = (): void => {
      sent.closed = dc.readyState !== 'open';
      done(sent);
    };
    const pump = (): void => {
      try {
        while (dc.readyState === 'open' && dc.bufferedAmount < 4 * 1024 * 1024) {
          if (performance.now() - started > ms) return finish();
          const text = JSON.stringify({ type: 'chunk', data: { ...next(sent.messages), team_id: setId, ts: Date.now() } });
          dc.send(text);
          sent.messages += 1;
          sent.chars += text.length;
        }
      } catch {
        // The channel closed under the loop.
      }
      if (dc.readyState !== 'open') finish();
    };
    dc.bufferedAmountLowThreshold = 1024 * 1024;
    dc.addEventListener('bufferedamountlow', pump);
    dc.addEventListener('close', finish);
    setTimeout(finish, ms + 1000);
    pump();
  });
}

const MB = 1_000_000;
const HELD_CAP_MB = (128 * 1024 * 1024) / MB; // 128 Mi characters, one byte each as sent here

describe('a chunk flood', () => {
  // Four flooders in turn, about 60 s of flooding in all: one leaves more messages open than it may,
  // one sends a chunk longer than any, two fill one message up to the cap on what a connection
  // may hold (the second one shows that the first left nothing counted against the page's cap).
  const rounds: [ChunkFlood, string][] = [
    ['open messages', '8 unfinished chunked messages'],
    ['over-long chunk', 'a chunk of 65537 characters'],
    ['one message to the cap', 'too many characters in unfinished chunked messages'],
    ['one message to the cap', 'too many characters in unfinished chunked messages'],
  ];

  test('each flooder is disconnected at its cap, the heap stays bounded, the honest peer syncs throughout', async () => {
    const { app, honest, setId } = await appAndHonestPeer();
    // The honest peer's clicks while a flood is on wait for a page that is busy by design: on a
    // loaded machine the usual 30 s for a click is not always enough.
    for (const page of [app.page, honest.page]) page.setDefaultTimeout(90_000);
    const cdp = await app.page.context().newCDPSession(app.page);
    const heap = async (): Promise<number> => (await cdp.send('Runtime.getHeapUsage')).usedSize;
    const collected = async (): Promise<number> => {
      await cdp.send('HeapProfiler.collectGarbage');
      return heap();
    };
    const before = await collected();
    let peak = before;
    const sampler = setInterval(() => void heap().then((used) => (peak = Math.max(peak, used)), () => undefined), 200);

    // The honest peer's pin goes out while the flood is on, and the app's comes back.
    const during = stillSyncing(app, honest, setId, 'During');
    let sent = 0;
    let highest = 0;
    let seen = 0;
    try {
      for (const [kind, reason] of rounds) {
        // Collected between flooders, so that a round's peak is what that flooder made the page
        // hold, not what an earlier one left for the collector to take in its own time.
        const start = await collected();
        peak = start;
        const raw = await rawHost(app);
        await expect.poll(() => peerCount(app.page)).toBe(2);
        const flooded = await raw.page.evaluate(floodChunks, { kind, ms: 60_000, setId });
        expect(flooded.closed, kind).toBe(true);
        sent += flooded.chars;
        if (kind === 'one message to the cap') expect(flooded.chars / MB, kind).toBeGreaterThan(HELD_CAP_MB);
        await expect.poll(() => peerCount(app.page)).toBe(1);
        highest = Math.max(highest, peak - start);
        await raw.close();
        // One line for each flooder, naming what it went over.
        // Named in the log for what it went over (one line each: see the test below).
        await expect.poll(() => disconnections(app).length).toBeGreaterThan(seen);
        expect(disconnections(app).slice(seen)).toEqual(expect.arrayContaining([expect.stringMatching(new RegExp(`^peer \\S+ disconnected: ${reason}$`))]));
        seen = disconnections(app).length;
      }
      await during;
    } finally {
      clearInterval(sampler);
    }
    expect(await peerCount(honest.page)).toBe(1);
    // A flooder may make the page hold 128 Mi characters of unfinished messages (134 MB as one-byte
    // strings): the bound leaves room for the garbage of the messages themselves, and is far below
    // what keeping what was sent would take (well over twice the cap).
    expect(sent / MB).toBeGreaterThan(2 * HELD_CAP_MB);
    expect(highest / MB).toBeLessThan(200);
    // Once the flooders are gone, nothing of theirs is held.
    expect((await collected() - before) / MB).toBeLessThan(16);
    await stillSyncing(app, honest, setId, 'After');
  }, 150_000);
});

describe('a peer over a cap', () => {
  test('is disconnected once: what it sent after the cap is not acted on', async () => {
    const [app] = (await start(1)) as [Instance];
    const setId = (await openSet(app.page))!;
    const raw = await rawHost(app);
    await expect.poll(() => peerCount(app.page)).toBe(1);
    const c = await core();
    const { dek } = await openSetKeys(app.page);
    const over = { type: 'chunk', data: { id: 'long', index: 0, total: 2, chunk: 'x'.repeat(65_537), ...stamp(setId) } };
    const pin = { pin_id: c.generate_uuid(), ...c.encrypt_pin_data('After the cap', '', 48, 2, '#2563eb', dek), ...stamp(setId) };
    // In one go, so that all of it has arrived before the app ends the connection.
    await raw.send([over, over, over, { type: 'new_pin', data: pin }]);
    await expect.poll(() => peerCount(app.page)).toBe(0);
    await app.page.waitForTimeout(1000);
    expect(disconnections(app)).toEqual([expect.stringMatching(/^peer \S+ disconnected: a chunk of 65537 characters$/)]);
    expect(await pinTitles(app.page, setId)).toEqual([]);
  });
});

// ---- sets not given ----

describe('a set the peer was not given', () => {
  test('is never pushed: not on request, not for keys of it, not in answers', async () => {
    const [app] = (await start(1)) as [Instance];
    const shared = (await openSet(app.page))!;
    // A second map made and left before the peer comes: only the open one is the peer's.
    answerDialogs(app, 'Private');
    await app.page.click('#tabs-row .sets-open-btn');
    await app.page.click('#sets-modal-new');
    await expect.poll(() => openSet(app.page)).not.toBe(shared);
    await app.page.click('#sets-modal-close');
    const hidden = (await openSet(app.page))!;
    await placePin(app.page, [500, 400], 'Secret');
    await switchTo(app.page, shared);
    const secretKey = (await readStore<SetRecord>(app.page, 'teams')).find((s) => s.team_id === hidden)!.secret_key;

    const raw = await rawHost(app);
    await expect.poll(() => peerCount(app.page)).toBe(1);
    const c = await core();
    const mine = c.generate_user_keypair();
    const minePublic = c.encode_hex(mine.public);
    const staleKeys = {
      type: 'keys',
      data: { set_id: hidden, name: 'Private', public_key: minePublic, secret_key: c.encode_hex(mine.secret), wrapped_dek: c.wrap_dek(c.generate_dek(), minePublic), key_version: 0, ...stamp(hidden) },
    };
    await raw.send([
      { type: 'sync_request', data: stamp(hidden) },
      { type: 'sync_request', data: { ...stamp(hidden), set_id: hidden } },
      staleKeys,
      { type: 'sync_pins', data: { pins: [], ...stamp(hidden) } },
      { type: 'sync_request', data: stamp(shared) },
    ]);
    // The request for the shared set is answered: everything before it was handled.
    await expect.poll(async () => (await raw.received()).some((m) => m.type === 'sync_pins' && m.data?.team_id === shared), { timeout: 20_000 }).toBe(true);
    await app.page.waitForTimeout(1500);
    const texts = JSON.stringify(await raw.received());
    expect(texts).not.toContain(hidden);
    expect(texts).not.toContain(secretKey);
    await raw.close();
  });
});

// ---- floods of cheap messages ----

type ReloadWindow = Window & { __reloads: number };

// Counts, in the app's page, full reloads of the open set's pins (the map follows the store's
// announcements instead: a flood of changes must not become a stream of reloads).
function countReloads(): void {
  const w = window as unknown as ReloadWindow & { _loadPins: () => Promise<void> };
  w.__reloads = 0;
  const load = w._loadPins;
  w._loadPins = () => {
    w.__reloads += 1;
    return load();
  };
}

// Counts the frames in which the map's pins changed (each such frame is a paint of the marker pane).
function countPaints(): void {
  const w = window as unknown as { __paints: number };
  w.__paints = 0;
  let frame = 0;
  let counted = -1;
  const tick = (): void => {
    frame += 1;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  new MutationObserver(() => {
    if (frame === counted) return;
    counted = frame;
    w.__paints += 1;
  }).observe(document.querySelector('.leaflet-marker-pane')!, { childList: true, subtree: true, attributes: true });
}

// The pins the map accounts for: a marker each, or a cluster's count.
const pinsShown = (page: Page): Promise<number> =>
  page.evaluate(
    () =>
      document.querySelectorAll('.leaflet-marker-pane .pin-marker').length +
      [...document.querySelectorAll<HTMLElement>('.leaflet-marker-pane .pin-cluster')].reduce((n, el) => n + Number(el.dataset.count), 0),
  );

describe('floods of cheap messages', () => {
  test('a burst of 2,000 new pins is stored whole in a handful of transactions, drawn in a handful of paints, and relayed once each', async () => {
    const { app, honest, setId } = await appAndHonestPeer();
    const c = await core();
    const { dek } = await openSetKeys(app.page);
    const raw = await rawHost(app);
    await expect.poll(() => peerCount(app.page)).toBe(2);
    const pins = Array.from({ length: 2000 }, (_, i) => ({ pin_id: c.generate_uuid(), ...c.encrypt_pin_data(`B${i}`, '', 48 + i / 10_000, 2, '#2563eb', dek) }));
    // What the pairing and its pushes wrote is over before the burst is counted.
    await app.page.waitForTimeout(1500);
    const writesBefore = await pinWrites(app.page);
    const relaysBefore = await receivedOfType(honest.page, 'new_pin');
    await app.page.evaluate(countPaints);
    await raw.send(pins.map((pin) => ({ type: 'new_pin', data: { ...pin, ...stamp(setId) } })));
    await expect.poll(async () => (await pinTitles(app.page, setId)).length, { timeout: 60_000 }).toBe(2000);
    const writes = (await pinWrites(app.page)) - writesBefore;
    expect(writes).toBeGreaterThan(0);
    expect(writes).toBeLessThanOrEqual(10);
    // Every pin opens and is drawn, and went on to the honest peer once.
    expect(new Set(await pinTitles(app.page, setId))).toEqual(new Set(pins.map((_, i) => `B${i}`)));
    await expect.poll(() => pinsShown(app.page), { timeout: 60_000 }).toBe(2000);
    // Crowded in one small area, they show as clusters; all of it in a handful of paints.
    expect(await app.page.locator('.leaflet-marker-pane .pin-cluster').count()).toBeGreaterThan(0);
    const paints = await app.page.evaluate(() => (window as unknown as { __paints: number }).__paints);
    expect(paints).toBeGreaterThan(0);
    expect(paints).toBeLessThanOrEqual(5);
    await expect.poll(async () => (await pinTitles(honest.page, setId)).length, { timeout: 60_000 }).toBe(2000);
    expect((await receivedOfType(honest.page, 'new_pin')) - relaysBefore).toBe(2000);
    await raw.close();
  }, 180_000);

  test('deletions reload nothing and unknown ones go nowhere; requests cost a push a second', async () => {
    const { app, honest, setId } = await appAndHonestPeer();
    const c = await core();
    const { dek } = await openSetKeys(app.page);
    const raw = await rawHost(app);
    await expect.poll(() => peerCount(app.page)).toBe(2);
    const pins = Array.from({ length: 300 }, (_, i) => ({ pin_id: c.generate_uuid(), ...c.encrypt_pin_data(`P${i}`, '', 48 + i / 1000, 2, '#2563eb', dek) }));
    await raw.send(pins.map((pin) => ({ type: 'new_pin', data: { ...pin, ...stamp(setId) } })));
    await expect.poll(async () => (await pinTitles(app.page, setId)).length, { timeout: 30_000 }).toBe(300);
    await expect.poll(async () => (await pinTitles(honest.page, setId)).length, { timeout: 30_000 }).toBe(300);
    await expect.poll(() => markers(app.page).count(), { timeout: 30_000 }).toBe(300);

    await app.page.evaluate(countReloads);
    const deletesBefore = await receivedOfType(honest.page, 'delete_pin');
    // Every known pin deleted among 5,000 deletions of pins nobody has.
    const deletions = Array.from({ length: 5_000 }, () => ({ type: 'delete_pin', data: { pin_id: c.generate_uuid(), ...stamp(setId) } }));
    pins.forEach((pin, i) => deletions.splice(i * 17, 0, { type: 'delete_pin', data: { pin_id: pin.pin_id, ...stamp(setId) } }));
    await raw.send(deletions);
    await expect.poll(() => pinTitles(app.page, setId), { timeout: 60_000 }).toEqual([]);
    await expect.poll(() => pinTitles(honest.page, setId), { timeout: 30_000 }).toEqual([]);
    // Drawn as stored: no marker left, and not one full reload on the way.
    await expect.poll(() => markers(app.page).count(), { timeout: 30_000 }).toBe(0);
    expect(await app.page.evaluate(() => (window as unknown as ReloadWindow).__reloads)).toBe(0);
    // The honest peer got the deletions that meant something, not the flood.
    expect((await receivedOfType(honest.page, 'delete_pin')) - deletesBefore).toBeLessThanOrEqual(pins.length);

    // A thousand requests for the set: a push at once, then at most one a second.
    const pushesBefore = (await raw.received()).filter((m) => m.type === 'sync_pins').length;
    await raw.send(Array.from({ length: 1000 }, () => ({ type: 'sync_request', data: stamp(setId) })));
    await app.page.waitForTimeout(4000);
    const pushes = (await raw.received()).filter((m) => m.type === 'sync_pins').length - pushesBefore;
    expect(pushes).toBeGreaterThan(0);
    expect(pushes).toBeLessThanOrEqual(1 + 4 + 1);
    await stillSyncing(app, honest, setId, 'After');
    await raw.close();
  }, 180_000);

  test('mesh introductions and offers open a few connections at a time, which end unanswered; never more than the cap', async () => {
    const { app, honest, setId } = await appAndHonestPeer();
    const raw = await rawHost(app);
    await expect.poll(() => peerCount(app.page)).toBe(2);
    const appUser = (await readStore<{ user_id: string }>(app.page, 'profile'))[0]!.user_id;
    // A genuine offer, the same for every introduction: each answer would be a connection.
    const offer = await raw.page.evaluate(async () => {
      const pc = new RTCPeerConnection();
      pc.createDataChannel('pins');
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise<void>((done) => {
        if (pc.iceGatheringState === 'complete') done();
        pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && done());
      });
      return `o|77|${btoa(pc.localDescription!.sdp)}`;
    });
    const flood = (wave: number) =>
      Array.from({ length: 100 }, (_, i) => [
        { type: 'new_peer_mesh', data: { user_id: `intro-${wave}-${i}`, display_name: 'Intro' } },
        { type: 'mesh_offer', data: { offer, from_user: `offerer-${wave}-${i}`, from_name: 'Offerer', for_user: appUser, connId: `${i}` } },
      ]).flat();
    const during = stillSyncing(app, honest, setId, 'During');
    await raw.send(flood(0));
    await expect.poll(() => alive(app.page)).toBeGreaterThan(2);
    await app.page.waitForTimeout(2000);
    expect(await alive(app.page)).toBeLessThanOrEqual(2 + 4);
    await during;
    // Unanswered, they end; the flood's next wave gets no more than the first.
    await expect.poll(() => alive(app.page), { timeout: 45_000, interval: 1000 }).toBe(2);
    await raw.send(flood(1));
    await app.page.waitForTimeout(2000);
    expect(await peakConnections(app.page)).toBeLessThanOrEqual(2 + 4);
    expect(await peerCount(app.page)).toBe(2);
    await stillSyncing(app, honest, setId, 'After');
    await raw.close();
  }, 120_000);
});
