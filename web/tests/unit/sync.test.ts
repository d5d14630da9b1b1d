import 'fake-indexeddb/auto';
import { IDBDatabase as FakeDatabase, IDBFactory } from 'fake-indexeddb';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The real crypto core.
vi.mock('../../shared/core', () => import('./real_core'));

// The connection layer, replaced by a record of what was sent where.
const { sent, open } = vi.hoisted(() => ({
  sent: [] as { message: { type: string; data?: unknown; _relay?: boolean }; connId?: string }[],
  open: new Set<string>(),
}));
// Channels that are always open and never full; what they send is recorded.
const channel = (connId: string) => ({
  readyState: 'open',
  bufferedAmount: 0,
  bufferedAmountLowThreshold: 0,
  addEventListener: () => undefined,
  send: (text: string) => void sent.push({ message: JSON.parse(text), connId }),
});
vi.mock('../../net/connections', () => ({
  get connections() {
    return new Map([...open].map((id) => [id, { dc: channel(id) }]));
  },
  sendToPeers: (message: { type: string }, connId?: string) => void sent.push({ message: JSON.parse(JSON.stringify(message)), connId }),
  hasConnection: (id: string) => open.has(id),
  hasConnections: () => open.size > 0,
  openOffer: vi.fn(async () => {
    const connId = `offer-${Math.random()}`;
    return { connId, code: '{"type":"offer"}', compact: `o|${connId}|` };
  }),
  answerOffer: vi.fn(async () => {
    const connId = `answer-${Math.random()}`;
    return { connId, code: '{"type":"answer"}', compact: `a|${connId}|` };
  }),
  applyAnswer: vi.fn(),
  closeConnection: vi.fn((id: string) => void open.delete(id)),
  isChannelOpen: (id: string) => open.has(id),
  onPeerMessage: vi.fn(),
  onPeerState: vi.fn(),
}));

import { closeDatabaseForTests, getPin, getSet, getSetPins, putPin, putSet } from '../../store/database';
import { onStoreChange, type StoreChange } from '../../store/changes';
import type { PinRecord, SetRecord } from '../../store/records';
import { acceptChunk, jsonStringBytes, LONG_CHUNK_BYTES, splitIntoChunks, splitIntoLongChunks, sweepChunks, pendingChunkedMessages } from '../../net/sync/chunks';
import { handleSyncMessage } from '../../net/sync/receive';
import { sendEnvelope } from '../../net/sync/send';
import { inTimeWindow, isValidMessage } from '../../net/sync/validation';
import { core } from '../../shared/core';
import { answerOffer, closeConnection, openOffer } from '../../net/connections';
import { makeKeyProof } from '../../shared/key_guard';
import { connectionOpened, forgetConnection, meshOffersPending } from '../../net/sync/connection_limits';
import { giveSet } from '../../net/sync/given_sets';
import { onPeerHandshake } from '../../net/sync/peers';
import { limits } from '../../net/limits';
import { receiveMessage } from '../../net/sync/receive';
import { getKnownPeers } from '../../store/database';
import { state } from '../../shared/state';

const hooks = {
  _loadPins: vi.fn(async () => undefined),
  _loadDrawings: vi.fn(async () => undefined),
  _loadSetList: vi.fn(async () => undefined),
  _renderUI: vi.fn(),
  _renderPeerList: vi.fn(),
  _addHistory: vi.fn(),
  _switchSet: vi.fn(async () => undefined),
};

beforeEach(async () => {
  // Connections of the tests before: their counts, held requests and cut-offs.
  for (const id of ['c1', 'c2', 'c3', 'c4']) {
    forgetConnection(id);
    connectionOpened(id);
  }
  await closeDatabaseForTests();
  globalThis.indexedDB = new IDBFactory();
  sent.length = 0;
  open.clear();
  state.peers.clear();
  state.hostedConnections.clear();
  state.joinedConnections.clear();
  state.givenSets.clear();
  state.currentSet = undefined;
  state.dek = undefined;
  window._names = new Map();
  delete window._pendingSet;
  delete window._pendingJoinSet;
  for (const hook of Object.values(hooks)) hook.mockClear();
  Object.assign(window, hooks);
});

let stopListening: (() => void) | undefined;
afterEach(() => {
  vi.useRealTimers();
  stopListening?.();
  stopListening = undefined;
});

// ---- sending ----

describe('chunking', () => {
  // {"type":"t","data":"…"} is the padding plus 22 characters.
  it.each([
    [15999, [15999]],
    [16000, [15000, 1000]],
    [30001, [15000, 15000, 1]],
  ])('a message of %i characters goes as %j', (length, parts) => {
    open.add('c1');
    sendEnvelope({ type: 't', data: 'x'.repeat(length - 22) }, 'c1');
    if (parts.length === 1) {
      expect(sent.map((s) => [s.message.type, JSON.stringify(s.message).length, s.connId])).toEqual([['t', length, 'c1']]);
      return;
    }
    const chunks = sent.map((s) => s.message.data as { id: string; index: number; total: number; chunk: string; ts: number });
    expect(sent.every((s) => s.message.type === 'chunk' && s.connId === 'c1')).toBe(true);
    expect(chunks.map((c) => c.chunk.length)).toEqual(parts);
    expect(chunks.map((c) => [c.index, c.total])).toEqual(parts.map((_, i) => [i, parts.length]));
    expect(new Set(chunks.map((c) => c.id)).size).toBe(1);
    expect(chunks.every((c) => typeof c.ts === 'number')).toBe(true);
  });
});

describe('long chunks for peers that take them', () => {
  const utf8 = (text: string): number => new TextEncoder().encode(text).length;
  // Hex, as attachments travel; text full of quotes (each escaped in a chunk); letters of two,
  // three and four bytes, the last a surrogate pair that a cut could split.
  const texts: [string, string][] = [
    ['hex', 'ab01'.repeat(60_000)],
    ['quotes', '{"a":"b"}'.repeat(25_000)],
    ['letters and emoji', 'é€😀x'.repeat(30_000)],
  ];

  it.each(texts)('%s: a peer that said so gets whole-message chunks, one that did not 15,000 characters', async (_name, body) => {
    open.add('c1');
    open.add('c2');
    await handleSyncMessage({ type: 'peer_info', data: { display_name: 'Long', user_id: 'long', set_id: null, max_chunk: limits.chunkLength } }, 'c1');
    await handleSyncMessage({ type: 'peer_info', data: { display_name: 'Old', user_id: 'old', set_id: null } }, 'c2');
    sent.length = 0;
    sendEnvelope({ type: 't', data: body });
    const whole = JSON.stringify({ type: 't', data: body });
    for (const connId of ['c1', 'c2']) {
      const chunks = sent.filter((s) => s.connId === connId).map((s) => s.message.data as { index: number; total: number; chunk: string });
      expect(chunks.map((c) => c.chunk).join('')).toBe(whole);
      expect(chunks.map((c) => c.index)).toEqual(chunks.map((_, i) => i));
      if (connId === 'c2') {
        expect(chunks.slice(0, -1).every((c) => c.chunk.length === 15000)).toBe(true);
        continue;
      }
      // Each chunk message fits in one data channel message, and few are needed.
      for (const c of chunks) expect(utf8(JSON.stringify({ type: 'chunk', data: { id: crypto.randomUUID(), ...c, ts: Date.now() } }))).toBeLessThanOrEqual(LONG_CHUNK_BYTES);
      expect(chunks.length).toBeLessThanOrEqual(Math.ceil((2.2 * utf8(JSON.stringify(whole))) / LONG_CHUNK_BYTES));
    }
  });

  it.each<[string, unknown]>([
    ['a smaller slice', 15000],
    ['a number that is not whole', 65536.5],
    ['text', '65536'],
  ])('a peer_info that names %s gets 15,000 characters', async (_name, maxChunk) => {
    open.add('c1');
    await handleSyncMessage({ type: 'peer_info', data: { display_name: 'P', user_id: 'p', set_id: null, max_chunk: maxChunk } }, 'c1');
    sent.length = 0;
    sendEnvelope({ type: 't', data: 'f'.repeat(100_000) }, 'c1');
    expect((sent[0]!.message.data as { chunk: string }).chunk.length).toBe(15000);
  });

  it('counts bytes as a JSON string holds them and never cuts a surrogate pair', () => {
    expect(jsonStringBytes('a"\\\u0001é€😀\ud800')).toBe(1 + 2 + 2 + 6 + 2 + 3 + 4 + 6);
    const { parts } = splitIntoLongChunks('😀'.repeat(40_000), 'id', 1000);
    expect(parts.join('')).toBe('😀'.repeat(40_000));
    expect(parts.every((p) => p.length % 2 === 0 && utf8(JSON.stringify(p)) <= 1000 - 256 + 2)).toBe(true);
  });
});

describe('acceptChunk', () => {
  it('reassembles out of order and ignores a repeat', () => {
    const { parts } = splitIntoChunks('abcdefghij'.repeat(4000), 'm1');
    expect(acceptChunk('m1', 2, 3, parts[2]!)).toBeUndefined();
    expect(acceptChunk('m1', 2, 3, 'other')).toBeUndefined();
    expect(acceptChunk('m1', 0, 3, parts[0]!)).toBeUndefined();
    expect(acceptChunk('m1', 1, 3, parts[1]!)).toBe('abcdefghij'.repeat(4000));
    expect(pendingChunkedMessages()).toBe(0);
  });

  // None of these may write a slot or complete a message.
  it.each([
    ['an index below the slots', -1, 2],
    ['an index past the slots', 2, 2],
    ['a fractional index', 0.5, 2],
    ['a NaN index', Number.NaN, 2],
    ['a fractional total', 0, 1.5],
    ['a total of zero', 0, 0],
    ['a total too large to hold', 0, 1e9],
    ['an infinite total', 0, Infinity],
  ])('drops %s', (_name, index, total) => {
    expect(acceptChunk(`bad-${_name}`, index, total, 'x')).toBeUndefined();
    expect(pendingChunkedMessages()).toBe(0);
  });

  it('drops a chunk whose total differs from the first one of its id', () => {
    expect(acceptChunk('m2', 0, 2, 'a')).toBeUndefined();
    expect(acceptChunk('m2', 1, 1, 'b')).toBeUndefined(); // would complete a one-chunk message
    expect(acceptChunk('m2', 1, 2, 'b')).toBe('ab');
  });

  it('sweeps partial messages older than 60 s', () => {
    const t = Date.now();
    acceptChunk('old', 0, 2, 'a', t - 60001);
    acceptChunk('young', 0, 2, 'a', t - 60000);
    sweepChunks(t);
    expect(acceptChunk('old', 1, 2, 'b', t)).toBeUndefined();
    expect(acceptChunk('young', 1, 2, 'b', t)).toBe('ab');
    sweepChunks(t + 120000);
  });
});

// ---- receiving ----

describe('the time window', () => {
  const now = 1_800_000_000_000;
  it.each([
    [5000, true],
    [5001, false],
    [-60000, true],
    [-60001, false],
  ])('a stamp %i ms ahead of this clock passes: %s', (ahead, passes) => {
    expect(inTimeWindow({ type: 'new_pin', data: { ts: now + ahead } }, now)).toBe(passes);
  });

  it('lets unstamped messages pass', () => {
    expect(inTimeWindow({ type: 'peer_info', data: { user_id: 'u' } }, now)).toBe(true);
  });
});

describe('validation', () => {
  const pin = { team_id: 't', ciphertext: 'c', nonce: 'n', pin_id: 'p' };
  it.each([
    ['not an object', 'hello', false],
    ['an array', [], false],
    ['a type that is not text', { type: 5, data: {} }, false],
    ['an unknown type', { type: 'launch', data: {} }, false],
    ['a type inherited by every object', { type: 'toString', data: {} }, false],
    ['data missing', { type: 'new_pin' }, false],
    ['a peer name of 100 characters', { type: 'peer_info', data: { display_name: 'n'.repeat(100), user_id: 'u' } }, true],
    ['a peer name of 101 characters', { type: 'peer_info', data: { display_name: 'n'.repeat(101), user_id: 'u' } }, false],
    ['a user id of 65 characters', { type: 'new_peer_mesh', data: { user_id: 'u'.repeat(65) } }, false],
    ['a secret key of 257 characters', { type: 'keys', data: { public_key: 'a', secret_key: 's'.repeat(257), wrapped_dek: 'w' } }, false],
    ['a wrapped DEK of 512 characters', { type: 'keys', data: { public_key: 'a', secret_key: 's', wrapped_dek: 'w'.repeat(512) } }, true],
    ['a pin', { type: 'new_pin', data: pin }, true],
    ['a pin without nonce', { type: 'new_pin', data: { ...pin, nonce: 1 } }, false],
    ['a media type of 32 characters', { type: 'new_pin', data: { ...pin, media: { type: 'm'.repeat(32), ciphertext: '', nonce: '' } } }, true],
    ['a media type of 33 characters', { type: 'new_pin', data: { ...pin, media: { type: 'm'.repeat(33), ciphertext: '', nonce: '' } } }, false],
    ['a drawing whose media is anything', { type: 'new_drawing', data: { team_id: 't', encrypted_geojson: 'g', nonce: 'n', drawing_id: 'd', media: 7 } }, true],
    ['sync_pins whose data is not an array', { type: 'sync_pins', data: { set_id: 's', data: {} } }, false],
    ['a sync request without data', { type: 'sync_request' }, true],
    ['a view of three numbers', { type: 'map_view', data: { center: [1, 2, 3], team_id: 't' } }, false],
    ['a view with a text coordinate', { type: 'map_view', data: { center: ['1', 2], team_id: 't' } }, false],
    ['a chunk with a text index', { type: 'chunk', data: { id: 'i', index: '0', total: 1, chunk: '' } }, false],
  ])('%s: valid %s', (_name, message, valid) => {
    expect(isValidMessage(message)).toBe(valid);
  });
});

// A stored set with a known DEK.
async function storeSet(teamId: string, dek = core().generate_dek(), extra: Partial<SetRecord> = {}): Promise<SetRecord> {
  const c = core();
  const keys = c.generate_user_keypair();
  const publicHex = c.encode_hex(keys.public);
  const set = { team_id: teamId, name: teamId, public_key: publicHex, secret_key: c.encode_hex(keys.secret), wrapped_dek: c.wrap_dek(dek, publicHex), ...extra };
  await putSet(set);
  return set;
}

function sealedPin(pinId: string, teamId: string, title: string, dek: Uint8Array): PinRecord {
  const sealed = core().encrypt_pin_data(title, '', 1, 2, '#2563eb', dek);
  return { pin_id: pinId, team_id: teamId, ciphertext: sealed.ciphertext, nonce: sealed.nonce };
}

const titleUnder = (pin: PinRecord | undefined, dek: Uint8Array): string | undefined => {
  try {
    return pin ? core().decrypt_pin_data(pin.ciphertext, pin.nonce, dek).title : undefined;
  } catch {
    return undefined;
  }
};

const stamped = (type: string, data: Record<string, unknown>, extra: Record<string, unknown> = {}) => ({
  type,
  data: { ...data, ts: Date.now() },
  ...extra,
});

describe('relaying', () => {
  beforeEach(() => {
    for (const id of ['c1', 'c2', 'c3']) open.add(id);
    state.peers.set('c1', { name: 'A', userId: 'a' });
    state.peers.set('c2', { name: 'B', userId: 'b' });
    state.peers.set('known_z', { name: 'Z', userId: 'z', offline: true });
    // c3 is open but has no peer entry yet: not relayed to. c4 was never given the set.
    open.add('c4');
    state.peers.set('c4', { name: 'D', userId: 'd' });
    for (const id of ['c1', 'c2', 'c3']) giveSet(id, 's');
  });

  it('forwards a change once to every other live peer, marked as relayed, and never a relayed copy', async () => {
    await putSet({ team_id: 's', name: 'S', public_key: '', secret_key: '', wrapped_dek: '' });
    await putPin({ pin_id: 'p1', team_id: 's', ciphertext: 'ab', nonce: 'n' });
    await handleSyncMessage({ type: 'delete_pin', data: { pin_id: 'p1', team_id: 's', ts: Date.now() } }, 'c1');
    expect(sent.map((s) => [s.connId, s.message.type, s.message._relay])).toEqual([['c2', 'delete_pin', true]]);
    sent.length = 0;
    await handleSyncMessage({ type: 'delete_pin', data: { pin_id: 'p1', team_id: 's', ts: Date.now() }, _relay: true }, 'c1');
    expect(sent).toEqual([]);
  });

  it('sends a long relayed copy in chunks that reassemble into the relayed message', async () => {
    const record = { pin_id: 'p2', team_id: 's', ciphertext: 'ab'.repeat(20000), nonce: 'n' };
    await handleSyncMessage(stamped('new_pin', record), 'c1');
    expect(sent.length).toBeGreaterThan(2);
    expect(sent.every((s) => s.connId === 'c2' && s.message.type === 'chunk')).toBe(true);
    let text: string | undefined;
    for (const { message } of sent) {
      const d = message.data as { id: string; index: number; total: number; chunk: string };
      text = acceptChunk(d.id, d.index, d.total, d.chunk) ?? text;
    }
    expect(JSON.parse(text!)).toMatchObject({ type: 'new_pin', _relay: true, data: { pin_id: 'p2' } });
  });
});

describe('keys of a rotated set', () => {
  it('a copy from before a rotation replaces nothing, and the sender gets the current set', async () => {
    const c = core();
    const oldDek = c.generate_dek();
    const newDek = c.generate_dek();
    const current = await storeSet('s', newDek, { key_version: 2, key_id: 'k2' });
    await putPin(sealedPin('p', 's', 'current', newDek));
    open.add('c1');
    state.currentSet = 'another'; // the rotated set need not be open here

    const stale = { set_id: 's', name: 's', public_key: current.public_key, secret_key: current.secret_key, wrapped_dek: c.wrap_dek(oldDek, current.public_key) };
    await handleSyncMessage(stamped('keys', stale), 'c1');
    expect(await getSet('s')).toEqual(current);
    expect(sent.map((s) => [s.connId, s.message.type])).toEqual([
      ['c1', 'keys'],
      ['c1', 'sync_pins'],
      ['c1', 'sync_drawings'],
    ]);

    // Its records do not replace readable ones; a record new to the store is kept.
    await handleSyncMessage(stamped('sync_pins', { set_id: 's', data: [sealedPin('p', 's', 'old', oldDek), sealedPin('q', 's', 'offline', oldDek)] }), 'c1');
    const pins = await getSetPins('s');
    expect(titleUnder(pins.find((p) => p.pin_id === 'p'), newDek)).toBe('current');
    expect(pins.map((p) => p.pin_id)).toEqual(['p', 'q']);
  });

  it('newer keys are taken, and records sealed under the retired DEK are sealed again under the new one', async () => {
    const c = core();
    const oldDek = c.generate_dek();
    const newDek = c.generate_dek();
    const mine = await storeSet('s', oldDek);
    await putPin(sealedPin('p', 's', 'made offline', oldDek));
    open.add('c1');
    state.currentSet = 's';
    state.dek = oldDek.slice();

    const rotated = { set_id: 's', name: 'Trip', public_key: mine.public_key, secret_key: mine.secret_key, wrapped_dek: c.wrap_dek(newDek, mine.public_key), key_version: 1, key_id: 'k1' };
    await handleSyncMessage(stamped('keys', rotated), 'c1');
    expect(await getSet('s')).toMatchObject({ wrapped_dek: rotated.wrapped_dek, key_version: 1, key_id: 'k1', name: 'Trip' });
    expect([...state.dek!]).toEqual([...newDek]);
    expect(titleUnder((await getSetPins('s'))[0], newDek)).toBe('made offline');
    expect(window._names?.get('s')).toBe('Trip (← peer)');
    // The re-sealed record goes back out to every peer.
    expect(sent.filter((s) => s.message.type === 'sync_pins').map((s) => s.connId)).toEqual(['c1']);
  });

  it('the keys this side holds, sent again, leave the open DEK and the map alone', async () => {
    const c = core();
    const dek = c.generate_dek();
    const mine = await storeSet('s', dek);
    open.add('c1');
    state.currentSet = 's';
    const held = dek.slice();
    state.dek = held;
    const reloads = vi.fn(async () => undefined);
    window._loadPins = reloads;
    await handleSyncMessage(stamped('keys', { set_id: 's', name: 'Trip', public_key: mine.public_key, secret_key: mine.secret_key, wrapped_dek: mine.wrapped_dek }), 'c1');
    expect(state.dek).toBe(held);
    expect([...held]).toEqual([...dek]);
    expect(reloads).not.toHaveBeenCalled();
    delete window._loadPins;
  });

  it('keys that do not open replace nothing', async () => {
    const dek = core().generate_dek();
    const mine = await storeSet('s', dek);
    await expect(
      handleSyncMessage(stamped('keys', { set_id: 's', public_key: mine.public_key, secret_key: mine.secret_key, wrapped_dek: 'ab'.repeat(40) }), 'c1'),
    ).rejects.toThrow();
    expect(await getSet('s')).toEqual(mine);
  });
});

describe('a returning peer', () => {
  beforeEach(() => {
    for (const id of ['c1', 'c2']) open.add(id);
    state.user.id = 'me';
    state.peers.set('c2', { name: 'Other', userId: 'other' });
    // Met in an earlier run: only an offline placeholder stands for this user.
    state.peers.set('known_back', { name: 'Back', userId: 'back', offline: true });
  });

  it('is introduced by its host like a newcomer, and its placeholder goes', async () => {
    state.hostedConnections.add('c1');
    await handleSyncMessage({ type: 'peer_info', data: { display_name: 'Back', user_id: 'back', set_id: null } }, 'c1');
    await handleSyncMessage({ type: 'peer_info', data: { display_name: 'Back', user_id: 'back', set_id: null } }, 'c1');
    // Its first peer_info is answered with ours, once; the others hear of it once too.
    expect(sent.map((s) => [s.connId, s.message.type])).toEqual([
      ['c1', 'peer_info'],
      ['c2', 'new_peer_mesh'],
    ]);
    expect(sent[1]!.message.data).toEqual({ user_id: 'back', display_name: 'Back' });
    expect(state.peers.has('known_back')).toBe(false);
    expect(state.peers.get('c1')).toEqual({ name: 'Back', setId: undefined, userId: 'back' });
  });

  it.each(['before', 'after'])("keeps the joiner's own name and user id when its peer_info comes %s the host's handshake", async (order) => {
    state.hostedConnections.add('c1');
    const info = () => handleSyncMessage({ type: 'peer_info', data: { display_name: 'Ann', user_id: 'ann', set_id: null } }, 'c1');
    if (order === 'before') await info();
    onPeerHandshake('Peer', 'c1');
    if (order === 'after') await info();
    expect(state.peers.get('c1')).toEqual({ name: 'Ann', setId: undefined, userId: 'ann' });
  });

  it('is offered a mesh connection when the host this side joined announces it, and by nobody else', async () => {
    await handleSyncMessage({ type: 'new_peer_mesh', data: { user_id: 'back', display_name: 'Back' } }, 'c2');
    expect(openOffer).not.toHaveBeenCalled();
    state.joinedConnections.add('c2');
    await handleSyncMessage({ type: 'new_peer_mesh', data: { user_id: 'back', display_name: 'Back' } }, 'c2');
    expect(openOffer).toHaveBeenCalledTimes(1);
    expect(sent.map((s) => [s.message.type, (s.message.data as { for_user: string }).for_user])).toEqual([['mesh_offer', 'back']]);
  });

  it('is not offered a second connection while it is connected', async () => {
    state.peers.set('c1', { name: 'Back', userId: 'back' });
    await handleSyncMessage({ type: 'new_peer_mesh', data: { user_id: 'back', display_name: 'Back' } }, 'c2');
    await handleSyncMessage({ type: 'new_peer_mesh', data: { user_id: 'me', display_name: 'Me' } }, 'c2');
    expect(sent).toEqual([]);
  });
});

describe('records by revision', () => {
  let dek: Uint8Array;
  const at = (id: string, title: string, revision?: number, tiebreak = 'a', team = 's'): PinRecord => ({
    ...sealedPin(id, team, title, dek),
    ...(revision === undefined ? {} : { revision, tiebreak }),
  });
  const titles = async (setId = 's') =>
    Object.fromEntries((await getSetPins(setId)).map((p) => [p.pin_id, `${titleUnder(p, dek)}@${p.revision ?? 0}`]));

  beforeEach(async () => {
    dek = core().generate_dek();
    await storeSet('s', dek);
    await storeSet('t', dek);
    for (const id of ['c1', 'c2']) open.add(id);
    for (const id of ['c1', 'c2']) for (const set of ['s', 't']) giveSet(id, set);
    state.peers.set('c1', { name: 'A', userId: 'a' });
    state.peers.set('c2', { name: 'B', userId: 'b' });
    state.currentSet = 's';
    state.dek = dek;
  });

  it('a live record replaces only an older copy; a copy that changes nothing is neither drawn nor entered', async () => {
    await putPin(at('p', 'mine', 2));
    await handleSyncMessage(stamped('new_pin', at('p', 'stale', 1)), 'c1');
    expect(await titles()).toEqual({ p: 'mine@2' });
    expect(hooks._loadPins).not.toHaveBeenCalled();
    expect(hooks._addHistory).not.toHaveBeenCalled();

    await handleSyncMessage(stamped('new_pin', at('p', 'newer', 3)), 'c1');
    expect(await titles()).toEqual({ p: 'newer@3' });
    expect(hooks._addHistory).toHaveBeenCalledWith('Pin edited (peer)', 'p');
  });

  it('records and deletions stay in the set they name, and only in a set this side holds', async () => {
    await putPin(at('in-t', 'T pin', 1, 'a', 't'));
    await handleSyncMessage(stamped('new_pin', at('in-t', 'moved?', 5, 'a', 's')), 'c1');
    await handleSyncMessage(stamped('delete_pin', { pin_id: 'in-t', team_id: 's', revision: 9, tiebreak: 'z' }), 'c1');
    await handleSyncMessage(stamped('new_pin', at('x', 'unheld', 1, 'a', 'not-held')), 'c1');
    await handleSyncMessage(stamped('sync_pins', { set_id: 's', data: [at('in-t', 'moved?', 6), at('wrong-set', 'other', 1, 'a', 't')] }), 'c1');
    expect(await titles('t')).toEqual({ 'in-t': 'T pin@1' });
    expect(await titles('s')).toEqual({});
    expect(await getSetPins('not-held')).toEqual([]);
    // The refused records went no further, nor did the one of a set this side does not hold.
    expect(sent.filter((s) => s.connId === 'c2' && s.message.type === 'new_pin')).toEqual([]);
  });

  it('a deletion of an unknown id costs nothing; a known one leaves a tombstone that keeps older copies out', async () => {
    await handleSyncMessage(stamped('delete_pin', { pin_id: 'nobody', team_id: 's' }), 'c1');
    expect([hooks._loadPins.mock.calls.length, hooks._addHistory.mock.calls.length, sent.length]).toEqual([0, 0, 0]);

    await putPin(at('p', 'here', 1));
    await handleSyncMessage(stamped('delete_pin', { pin_id: 'p', team_id: 's', revision: 2, tiebreak: 'b', deleted_at: 5 }), 'c1');
    expect(await titles()).toEqual({});
    expect(hooks._addHistory).toHaveBeenCalledWith('Pin deleted (peer)', 'p');
    expect(sent.map((s) => [s.connId, s.message.type, s.message._relay])).toEqual([['c2', 'delete_pin', true]]);
    await handleSyncMessage(stamped('sync_pins', { set_id: 's', data: [at('p', 'back from offline', 1)] }), 'c1');
    await handleSyncMessage(stamped('new_pin', at('p', 'live but old', 1, 'z')), 'c1');
    expect(await titles()).toEqual({});
  });

  it('a full push is merged and answered on its channel with what this side holds newer or the sender lacks; an answer is not answered', async () => {
    await putPin(at('mine-newer', 'mine', 3));
    await putPin(at('theirs-newer', 'old', 1));
    await putPin(at('only-mine', 'only here', 1));
    await handleSyncMessage(
      stamped('sync_pins', { set_id: 's', data: [at('mine-newer', 'theirs', 2), at('theirs-newer', 'new', 2), at('only-theirs', 'there', 1)] }),
      'c1',
    );
    expect(await titles()).toEqual({ 'mine-newer': 'mine@3', 'theirs-newer': 'new@2', 'only-mine': 'only here@1', 'only-theirs': 'there@1' });
    const answers = sent.filter((s) => s.message.type === 'sync_pins');
    expect(answers.map((s) => [s.connId, (s.message.data as { reply?: boolean }).reply])).toEqual([['c1', true]]);
    expect(((answers[0]!.message.data as { data: PinRecord[] }).data.map((p) => p.pin_id)).sort()).toEqual(['mine-newer', 'only-mine']);

    sent.length = 0;
    await handleSyncMessage(stamped('sync_pins', { set_id: 's', data: [], reply: true }), 'c1');
    expect(sent).toEqual([]);
  });

  it('a pushed tombstone removes an older copy and leaves a newer one', async () => {
    await putPin(at('old', 'old', 1));
    await putPin(at('new', 'new', 5));
    const announced: StoreChange[] = [];
    stopListening = onStoreChange((change) => announced.push(change));
    await handleSyncMessage(
      stamped('sync_tombstones', {
        set_id: 's',
        data: [
          { kind: 'pins', id: 'old', revision: 2, tiebreak: 'x', deleted_at: 1 },
          { kind: 'pins', id: 'new', revision: 2, tiebreak: 'x', deleted_at: 1 },
          { kind: 'pins', id: 'new', team_id: 't', revision: 9, tiebreak: 'x' },
          'junk',
        ],
      }),
      'c1',
    );
    expect(await titles()).toEqual({ new: 'new@5' });
    // The map follows the store's announcement of the removal; nothing reloads the set.
    expect(announced).toEqual([{ setId: 's', kind: 'pins', put: [], removed: ['old'], stamp: expect.any(Number) }]);
    expect(hooks._loadPins).not.toHaveBeenCalled();
  });

  it('an older peer: its live edit and deletion count, its stale full push cannot revert a newer edit', async () => {
    await putPin(at('edited', 'ours', 4));
    await putPin(at('legacy', 'legacy', undefined));
    await handleSyncMessage(stamped('sync_pins', { set_id: 's', data: [at('edited', 'stale', undefined)] }), 'c1');
    expect((await titles()).edited).toBe('ours@4');

    await handleSyncMessage(stamped('new_pin', at('edited', 'their edit', undefined)), 'c1');
    expect((await titles()).edited).toBe('their edit@5');
    await handleSyncMessage(stamped('delete_pin', { pin_id: 'legacy', team_id: 's' }), 'c1');
    expect(await titles()).toEqual({ edited: 'their edit@5' });
  });
});

describe('a hostile peer', () => {
  const keysOf = (set: SetRecord, extra: Record<string, unknown> = {}) =>
    stamped('keys', { set_id: set.team_id, name: set.name, public_key: set.public_key, secret_key: set.secret_key, wrapped_dek: set.wrapped_dek, ...extra });
  const otherKeys = (teamId: string, dek = core().generate_dek()) => {
    const c = core();
    const pair = c.generate_user_keypair();
    const publicHex = c.encode_hex(pair.public);
    return { team_id: teamId, name: teamId, public_key: publicHex, secret_key: c.encode_hex(pair.secret), wrapped_dek: c.wrap_dek(dek, publicHex) };
  };

  beforeEach(() => {
    open.add('c1');
    for (const id of ['c1', 'c2']) forgetConnection(id);
    vi.mocked(closeConnection).mockClear();
    vi.mocked(answerOffer).mockClear();
    vi.mocked(openOffer).mockClear();
  });

  it.each([
    ['its own key pair for a set it knows only by id', (mine: SetRecord) => keysOf(otherKeys(mine.team_id) as SetRecord, { key_version: 2 ** 40 })],
    ['its own key pair with a proof sealed under another DEK', (mine: SetRecord) => {
      const theirs = otherKeys(mine.team_id);
      return keysOf(theirs as SetRecord, { key_version: 1, key_proof: makeKeyProof(mine.team_id, theirs.public_key, 1, core().generate_dek()) });
    }],
    ['a public key that is not its secret key\'s', (mine: SetRecord) => keysOf({ ...mine, public_key: otherKeys('x').public_key }, { key_version: 1 })],
    ['a key generation past the bound (not read as 0)', (mine: SetRecord) => keysOf(mine, { key_version: limits.maxKeyVersion + 1 })],
    ['a name of 101 characters', (mine: SetRecord) => keysOf(mine, { name: 'n'.repeat(101), key_version: 1 })],
  ])('keys with %s change nothing and push nothing', async (_name, keys) => {
    const dek = core().generate_dek();
    const mine = await storeSet('s', dek, { key_version: 1, key_id: 'k1' });
    await handleSyncMessage(keys(mine), 'c1');
    expect(await getSet('s')).toEqual(mine);
    expect(sent).toEqual([]);
  });

  it('a new key pair with the proof of the current DEK is taken (how a member is removed)', async () => {
    const dek = core().generate_dek();
    const mine = await storeSet('s', dek);
    const next = otherKeys('s');
    await handleSyncMessage(keysOf(next as SetRecord, { key_version: 1, key_id: 'k', key_proof: makeKeyProof('s', next.public_key, 1, dek) }), 'c1');
    expect(await getSet('s')).toMatchObject({ public_key: next.public_key, secret_key: next.secret_key, key_version: 1 });
    expect(mine.public_key).not.toBe(next.public_key);
  });

  it('after a removal, the removed user gets nothing of the set and changes nothing in it', async () => {
    const dek = core().generate_dek();
    await storeSet('s', dek);
    open.add('c2');
    state.peers.set('c1', { name: 'Owner', userId: 'owner' });
    state.peers.set('c2', { name: 'Ann', userId: 'ann' });
    for (const id of ['c1', 'c2']) giveSet(id, 's');
    const next = otherKeys('s');
    await handleSyncMessage(keysOf(next as SetRecord, { key_version: 1, removed_users: ['ann'], key_proof: makeKeyProof('s', next.public_key, 1, dek) }), 'c1');
    expect(await getSet('s')).toMatchObject({ removed_users: ['ann'] });

    sent.length = 0;
    await handleSyncMessage(stamped('new_pin', sealedPin('p', 's', 'from Ann', dek)), 'c2');
    await handleSyncMessage(stamped('sync_request', {}), 'c2');
    await handleSyncMessage(keysOf(next as SetRecord, { key_version: 1 }), 'c2');
    expect(await getSetPins('s')).toEqual([]);
    expect(sent.filter((m) => m.connId === 'c2')).toEqual([]);
    // Keys that do not know of the removal do not undo it.
    await handleSyncMessage(keysOf(next as SetRecord, { key_version: 1 }), 'c1');
    expect(await getSet('s')).toMatchObject({ removed_users: ['ann'] });
  });

  it('a flood of requests makes one push at once and one more a second later', async () => {
    const dek = core().generate_dek();
    // Pushes that earlier tests scheduled (after a handshake) go off while no set is open.
    await new Promise((done) => setTimeout(done, 600));
    await storeSet('asked', dek);
    await putPin(sealedPin('p', 'asked', 'Kept', dek));
    state.currentSet = 'asked';
    open.add('c1');
    state.peers.set('c1', { name: 'Asker', userId: 'asker' });
    giveSet('c1', 'asked');
    const pushes = () => sent.filter((m) => m.message.type === 'sync_pins').length;
    for (let i = 0; i < 100; i += 1) await handleSyncMessage(stamped('sync_request', {}), 'c1');
    await vi.waitFor(() => expect(pushes()).toBe(1));
    await new Promise((done) => setTimeout(done, 1300));
    expect(pushes()).toBe(2);
  });

  it('sets made from keys are capped per connection', async () => {
    for (let i = 0; i < limits.setsCreatedPerConnection + 3; i += 1) await handleSyncMessage(keysOf(otherKeys('') as SetRecord), 'c1');
    expect(await getAllSetsCount()).toBe(limits.setsCreatedPerConnection);
  });

  it('one connection announces one user id', async () => {
    await handleSyncMessage({ type: 'peer_info', data: { display_name: 'A', user_id: 'a', set_id: null } }, 'c1');
    for (let i = 0; i < 5; i += 1) await handleSyncMessage({ type: 'peer_info', data: { display_name: `x${i}`, user_id: `x${i}`, set_id: null } }, 'c1');
    await vi.waitFor(async () => expect((await getKnownPeers()).map((p) => p.user_id)).toEqual(['a']));
  });

  it('a mesh offer is answered only when meant for this side and brought by the host it joined', async () => {
    state.user.id = 'me';
    state.peers.set('c2', { name: 'Old', userId: 'old' });
    const offer = (forUser: string, from = 'p') => ({ type: 'mesh_offer', data: { offer: '{}', from_user: from, for_user: forUser, connId: '5' } });
    await handleSyncMessage(offer('me'), 'c1'); // c1 is not the host this side joined
    state.joinedConnections.add('c1');
    await handleSyncMessage(offer(''), 'c1'); // meant for nobody in particular
    await handleSyncMessage(offer('me', 'old'), 'c1'); // from someone connected already
    expect(answerOffer).not.toHaveBeenCalled();
    await handleSyncMessage(offer('me'), 'c1');
    expect(answerOffer).toHaveBeenCalledTimes(1);
  });

  it('mesh introductions wait for answers: a few at a time', async () => {
    state.user.id = 'me';
    state.joinedConnections.add('c1');
    const waiting = meshOffersPending(); // left by the tests before
    for (let i = 0; i < 10; i += 1) {
      await handleSyncMessage({ type: 'new_peer_mesh', data: { user_id: `n${i}`, display_name: 'N' } }, 'c1');
      await handleSyncMessage({ type: 'mesh_offer', data: { offer: '{}', from_user: `o${i}`, for_user: 'me', connId: `${i}` } }, 'c1');
    }
    expect(meshOffersPending()).toBe(limits.pendingMeshOffers);
    expect(waiting + vi.mocked(openOffer).mock.calls.length + vi.mocked(answerOffer).mock.calls.length).toBe(limits.pendingMeshOffers);
  });

  it.each([
    ['a chunk longer than any sender cuts', () => [{ id: 'm', index: 0, total: 2, chunk: 'x'.repeat(limits.chunkLength + 1) }]],
    ['more unfinished messages than a sender keeps open', () => Array.from({ length: limits.openMessagesPerConnection + 1 }, (_, i) => ({ id: `m${i}`, index: 0, total: 20000, chunk: 'x' }))],
  ])('%s disconnects the peer and frees what it held', async (_name, chunks) => {
    for (const data of chunks()) await receiveMessage({ type: 'chunk', data }, 'c1');
    expect(closeConnection).toHaveBeenCalledWith('c1');
    expect(pendingChunkedMessages()).toBe(0);
  });

  it('a peer cut off is cut off once: nothing it queued after the cap is acted on', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const dek = core().generate_dek();
    await storeSet('s', dek);
    giveSet('c1', 's');
    const over = stamped('chunk', { id: 'm', index: 0, total: 2, chunk: 'x'.repeat(limits.chunkLength + 1) });
    const pin = stamped('new_pin', { ...sealedPin('late', 's', 'Late', dek) });
    await Promise.all([receiveMessage(over, 'c1'), receiveMessage(over, 'c1'), receiveMessage(pin, 'c1')]);
    // A message that was on its way when the channel closed comes after the queue ran dry.
    await receiveMessage(pin, 'c1');
    expect(closeConnection).toHaveBeenCalledTimes(1);
    expect(warn.mock.calls.filter(([line]) => String(line).includes('disconnected'))).toHaveLength(1);
    expect(await getPin('late')).toBeUndefined();
    // A new connection under the same id is heard again.
    connectionOpened('c1');
    await receiveMessage(pin, 'c1');
    expect(await getPin('late')).toBeDefined();
    warn.mockRestore();
  });

  it('a peer sending faster than its messages are handled is cut off at the cap on what waits', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const queued = Array.from({ length: limits.messagesWaitingPerConnection + 10 }, () => receiveMessage({ type: 'nothing' }, 'c1'));
    expect(closeConnection).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith('peer c1 disconnected: too many messages waiting');
    await Promise.all(queued);
    warn.mockRestore();
  });

  it("one connection's chunks never complete another's message", () => {
    expect(acceptChunk('m', 0, 2, 'a', Date.now(), 'c1')).toBeUndefined();
    expect(acceptChunk('m', 1, 2, 'b', Date.now(), 'c2')).toBeUndefined();
    expect(acceptChunk('m', 1, 2, 'b', Date.now(), 'c1')).toBe('ab');
    sweepChunks(Date.now() + 120_000);
  });

  it('a flood of deletions reloads nothing: the store announces them, in one go', async () => {
    const dek = core().generate_dek();
    await storeSet('s', dek);
    state.currentSet = 's';
    state.dek = dek;
    for (let i = 0; i < 50; i += 1) await putPin({ ...sealedPin(`p${i}`, 's', 't', dek), revision: 1, tiebreak: 'a' });
    const announced: StoreChange[] = [];
    stopListening = onStoreChange((change) => announced.push(change));
    const deletions = Array.from({ length: 50 }, (_, i) => stamped('delete_pin', { pin_id: `p${i}`, team_id: 's', revision: 2, tiebreak: 'b' }));
    await Promise.all(deletions.map((m) => receiveMessage(m, 'c1')));
    expect(await getSetPins('s')).toEqual([]);
    expect(announced.map((change) => change.removed.length)).toEqual([50]);
    expect(hooks._loadPins).not.toHaveBeenCalled();
  });

  it.each([
    [[Number.NaN, 2]],
    [[1, Infinity]],
  ])('a map view centred at %j is dropped', (center) => {
    expect(isValidMessage({ type: 'map_view', data: { center, team_id: 's', zoom: 3 } })).toBe(false);
  });
});

describe('record messages in batches', () => {
  let dek: Uint8Array;
  const versioned = (id: string, title: string, revision: number, team = 's'): PinRecord => ({ ...sealedPin(id, team, title, dek), revision, tiebreak: 'a' });
  const titles = async () => Object.fromEntries((await getSetPins('s')).map((p) => [p.pin_id, `${titleUnder(p, dek)}@${p.revision ?? 0}`]));
  const relayed = (type: string) => sent.filter((s) => s.connId === 'c2' && s.message.type === type && s.message._relay).map((s) => (s.message.data as { pin_id: string }).pin_id);
  // Read-write transactions on the pins store, counted as they are opened.
  const writes = (): { count: number } => {
    const counted = { count: 0 };
    const open = FakeDatabase.prototype.transaction;
    vi.spyOn(FakeDatabase.prototype, 'transaction').mockImplementation(function (this: IDBDatabase, names, mode, ...rest) {
      if (mode === 'readwrite' && [names].flat().includes('pins')) counted.count += 1;
      return open.call(this, names, mode, ...rest);
    });
    return counted;
  };
  const burst = (messages: unknown[]) => Promise.all(messages.map((m) => receiveMessage(m, 'c1', JSON.stringify(m).length)));

  beforeEach(async () => {
    dek = core().generate_dek();
    await storeSet('s', dek);
    await storeSet('t', dek);
    for (const id of ['c1', 'c2']) {
      open.add(id);
      giveSet(id, 's');
    }
    state.peers.set('c1', { name: 'A', userId: 'a' });
    state.peers.set('c2', { name: 'B', userId: 'b' });
    state.currentSet = 's';
    state.dek = dek;
  });

  afterEach(() => {
    vi.restoreAllMocks();
  });

  it('a burst is merged in one transaction, entered once, and each record relayed once; a bad record is dropped alone', async () => {
    await putPin(versioned('in-t', 'T pin', 1, 't'));
    const counted = writes();
    const good = ['p0', 'p1', 'p2', 'p3'].map((id) => stamped('new_pin', versioned(id, id, 1)));
    await burst([
      ...good.slice(0, 2),
      stamped('new_pin', versioned('in-t', 'taken', 5)), // another set holds the id
      stamped('new_pin', { ...versioned('huge', 'huge', 1), revision: 2e9 }), // a revision no honest peer reaches
      { ...stamped('new_pin', versioned('late', 'late', 1)), data: { ...versioned('late', 'late', 1), ts: Date.now() - 120_000 } },
      ...good.slice(2),
    ]);
    expect(counted.count).toBe(1);
    expect(await titles()).toEqual({ p0: 'p0@1', p1: 'p1@1', p2: 'p2@1', p3: 'p3@1' });
    expect(relayed('new_pin')).toEqual(['p0', 'p1', 'p2', 'p3']);
    expect(hooks._addHistory.mock.calls).toEqual([['4 pins added (peer)', 'p0, p1, p2, …']]);
  });

  it('deletions in a row: one transaction; only those that removed something are entered and relayed', async () => {
    for (const id of ['d0', 'd1', 'd2', 'kept']) await putPin(versioned(id, id, 1));
    const counted = writes();
    await burst([
      ...['d0', 'unknown', 'd1', 'd2'].map((id) => stamped('delete_pin', { pin_id: id, team_id: 's', revision: 2, tiebreak: 'b' })),
      stamped('delete_pin', { pin_id: 'kept', team_id: 's', revision: 1, tiebreak: '' }), // older than the stored copy
    ]);
    expect(counted.count).toBe(1);
    expect(await titles()).toEqual({ kept: 'kept@1' });
    expect(relayed('delete_pin')).toEqual(['d0', 'd1', 'd2']);
    expect(hooks._addHistory.mock.calls).toEqual([['3 pins deleted (peer)', 'd0, d1, d2']]);
  });

  it('keys arriving amid records are in place before the records after them, as one by one', async () => {
    const c = core();
    const pair = c.generate_user_keypair();
    const publicHex = c.encode_hex(pair.public);
    const keys = stamped('keys', { set_id: 'n', name: 'New', public_key: publicHex, secret_key: c.encode_hex(pair.secret), wrapped_dek: c.wrap_dek(dek, publicHex) });
    await burst([stamped('new_pin', versioned('before', 'before', 1, 'n')), keys, stamped('new_pin', versioned('after', 'after', 1, 'n'))]);
    expect((await getSetPins('n')).map((p) => p.pin_id)).toEqual(['after']);
  });

  it("an older peer's two edits of one record in a row both count, in order", async () => {
    await putPin(versioned('p', 'stored', 1));
    const legacy = (title: string) => stamped('new_pin', sealedPin('p', 's', title, dek));
    await burst([legacy('first'), stamped('new_pin', versioned('q', 'q', 1)), legacy('second')]);
    expect(await titles()).toEqual({ p: 'second@3', q: 'q@1' });
    expect(hooks._addHistory.mock.calls.map(([action]) => action)).toEqual(['1 pin added, 1 edited (peer)', 'Pin edited (peer)']);
  });
});

async function getAllSetsCount(): Promise<number> {
  const { getAllSets } = await import('../../store/database');
  return (await getAllSets()).length;
}
