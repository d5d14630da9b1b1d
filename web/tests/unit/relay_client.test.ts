// The relay client: room links, the socket's life (join on open and on hello, the ways it ends),
// sealed offers and answers, the host matching answers to its offers, the joiner answering once
// and leaving, and rooms whose messages were altered on the way. The relay is a scripted fake
// WebSocket; connections and the sync protocol are mocked, the crypto core is the real one.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const { applyAnswer, answerOffer, openOffer, onPeerHandshake } = vi.hoisted(() => ({
  applyAnswer: vi.fn<(connId: string, text: string) => Promise<void>>(),
  answerOffer: vi.fn<(text: string, userId: string, name: string, ice?: RTCIceServer[]) => Promise<{ connId: string; setId?: string; code: string; compact: string }>>(),
  openOffer: vi.fn<(userId: string, name: string, setId: string | undefined, ice?: RTCIceServer[]) => Promise<{ connId: string; code: string; compact: string }>>(),
  onPeerHandshake: vi.fn<(name: string | undefined, connId: string) => void>(),
}));

vi.mock('../../net/connections', () => ({
  applyAnswer,
  answerOffer,
  openOffer,
  parseConnectionCode: (text: string) => JSON.parse(text) as unknown,
}));
vi.mock('../../net/sync', () => ({ onPeerHandshake }));
vi.mock('../../shared/core', () => import('./real_core'));

import { hostViaRelay } from '../../net/relay/host_via_relay';
import { joinRoomLinkAtStartup, joinViaRelay } from '../../net/relay/join_via_relay';
import { reconnectDelay } from '../../net/relay/reconnect';
import { makeRoomSecret, readRoomLink, roomLink } from '../../net/relay/room_link';
import { openFrom, roomKeys, sealFor, type RoomKeys } from '../../net/relay/sealed_room';
import { state } from '../../shared/state';

// A relay socket driven by the test: `open`, `receive` and `fail` play the relay's side.
class FakeSocket {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSED = 3;
  static made: FakeSocket[] = [];
  static refuse = false;

  readyState = FakeSocket.CONNECTING;
  sent: Record<string, unknown>[] = [];
  closedByClient = false;
  private listeners = new Map<string, ((event: unknown) => void)[]>();

  constructor(readonly url: string) {
    if (FakeSocket.refuse) throw new SyntaxError('bad URL');
    FakeSocket.made.push(this);
  }
  addEventListener(type: string, listener: (event: unknown) => void): void {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  send(text: string): void {
    if (this.readyState !== FakeSocket.OPEN) throw new Error('send on a socket that is not open');
    this.sent.push(JSON.parse(text) as Record<string, unknown>);
  }
  close(): void {
    this.closedByClient = true;
    this.ended();
  }
  open(): void {
    this.readyState = FakeSocket.OPEN;
    this.emit('open', {});
  }
  async receive(message: unknown): Promise<void> {
    this.emitMessage(message);
    await flush();
  }
  emitMessage(message: unknown): void {
    this.emit('message', { data: typeof message === 'string' ? message : JSON.stringify(message) });
  }
  fail(): void {
    this.emit('error', {});
    this.ended();
  }
  ended(): void {
    if (this.readyState === FakeSocket.CLOSED) return;
    this.readyState = FakeSocket.CLOSED;
    this.emit('close', {});
  }
  sentOf(type: string): Record<string, unknown>[] {
    return this.sent.filter((m) => m.type === type);
  }
  private emit(type: string, event: unknown): void {
    for (const listener of this.listeners.get(type) ?? []) listener(event);
  }
}

const RELAY = 'ws://127.0.0.1:7000/';
const alertSpy = vi.fn();
const errorSpy = vi.fn();

const $ = <T extends HTMLElement = HTMLElement>(selector: string): T | null => document.querySelector<T>(selector);
const flush = async (): Promise<void> => {
  for (let i = 0; i < 5; i++) await new Promise((done) => setTimeout(done, 0));
};
const lastSocket = (): FakeSocket => FakeSocket.made[FakeSocket.made.length - 1]!;
const toasts = (): { text: string; color: string }[] =>
  Array.from(document.querySelectorAll<HTMLElement>('.toast'), (t) => ({ text: t.textContent ?? '', color: t.style.background }));
const logged = (prefix: string): unknown[] => errorSpy.mock.calls.filter((call) => call[0] === prefix);
const card = (): HTMLElement | null => $('.pairing-progress');

// Answers the standard password prompt on screen: text for OK, null for Cancel.
async function answerPassword(answer: string | null): Promise<string> {
  await flush();
  const title = $('.password-dialog h3')?.textContent ?? '';
  if (answer === null) $('#rm-pwd-cancel')!.click();
  else {
    $<HTMLInputElement>('#rm-pwd-input')!.value = answer;
    $('#rm-pwd-ok')!.click();
  }
  await flush();
  return title;
}

async function startHost(password: string | null = '', address = RELAY): Promise<FakeSocket> {
  const made = FakeSocket.made.length;
  const flow = hostViaRelay(address);
  await answerPassword(password);
  await flow;
  expect(FakeSocket.made.length).toBe(made + 1);
  return lastSocket();
}

const SECRET = Uint8Array.from({ length: 32 }, (_, i) => i + 1);
const OLD_ROOM = 'abcd1234-567';

// A joiner of today's room (by its secret) or of an older link's room (by its name).
async function startJoiner(password: string | null = '', address = RELAY, room: Uint8Array | string = SECRET): Promise<FakeSocket> {
  const made = FakeSocket.made.length;
  const flow = joinViaRelay(address, room);
  await answerPassword(password);
  await flow;
  expect(FakeSocket.made.length).toBe(made + 1);
  return lastSocket();
}

// The room keys a joiner derives from the link in the host's room dialog.
function keysOfShownLink(password = ''): RoomKeys {
  const link = readRoomLink(new URL($<HTMLTextAreaElement>('#qr-host-ct')!.value).hash);
  if (!link || !('secret' in link)) throw new Error('no room link of today on screen');
  return roomKeys(link.secret, password);
}

const turnServer = (username: string) => ({ urls: ['turn:127.0.0.1:3478?transport=udp'], username, credential: 'c2VjcmV0' });

const sealedAnswer = (keys: RoomKeys, fields: Record<string, unknown>) => ({ type: 'answer', code: sealFor(keys, 'answer', fields) });

// A host in its room with two joiners offered: k1 got offer c1, k2 got offer c2.
async function hostWithTwoOffers(): Promise<{ socket: FakeSocket; keys: RoomKeys }> {
  const socket = await startHost();
  socket.open();
  await socket.receive({ type: 'welcome', clientId: 'h' });
  const keys = keysOfShownLink();
  openOffer.mockResolvedValueOnce({ connId: 'c1', code: '{"type":"offer","connId":"c1"}', compact: 'o|c1|x' });
  openOffer.mockResolvedValueOnce({ connId: 'c2', code: '{"type":"offer","connId":"c2"}', compact: 'o|c2|x' });
  await socket.receive({ type: 'peer_joined', clientId: 'k1' });
  await socket.receive({ type: 'peer_joined', clientId: 'k2' });
  return { socket, keys };
}

beforeEach(() => {
  // Timers run in real time, but what a test leaves (a reconnect after a socket it ended) is
  // cleared before the next test rather than opening a socket in it.
  vi.useFakeTimers({ shouldAdvanceTime: true, toFake: ['setTimeout', 'clearTimeout'] });
  document.body.innerHTML = '';
  FakeSocket.made = [];
  FakeSocket.refuse = false;
  vi.stubGlobal('WebSocket', FakeSocket);
  vi.stubGlobal('alert', alertSpy);
  vi.spyOn(console, 'error').mockImplementation(errorSpy);
  alertSpy.mockReset();
  errorSpy.mockReset();
  applyAnswer.mockReset().mockResolvedValue(undefined);
  answerOffer.mockReset();
  openOffer.mockReset();
  onPeerHandshake.mockReset();
  state.user.id = 'u-me';
  state.displayName = 'Me';
  state.currentSet = 'set-mine';
  state.hostedConnections.clear();
  window._renderUI = vi.fn();
  window._switchSet = vi.fn(async () => undefined);
  history.replaceState(null, '', '/app');
});

afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('room links', () => {
  it('draws a fresh 32-byte secret for every room', () => {
    const a = makeRoomSecret();
    expect(a).toHaveLength(32);
    expect(makeRoomSecret()).not.toEqual(a);
  });

  it.each([
    ['a plain address', 'wss://relay.test/ws'],
    ['a trailing "/"', 'ws://127.0.0.1:7000/'],
    ['"%", "&", "#", "+" and "=" in it', 'wss://relay.test/a%20b?x=1&room=evil#frag+y'],
  ])('carries %s and the secret through the link unchanged', (_case, address) => {
    const secret = Uint8Array.from({ length: 32 }, (_, i) => 250 - i * 7);
    const link = roomLink(address, secret, { origin: 'http://127.0.0.1:5173', pathname: '/app/' });
    expect(link).toMatch(new RegExp(`^http://127\\.0\\.0\\.1:5173/app/#relay=${encodeURIComponent(address).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}&key=[A-Za-z0-9_-]{43}$`));
    expect(readRoomLink(new URL(link).hash)).toEqual({ relay: address, secret });
  });

  it.each([
    ['an older link, by its room name', `#relay=ws%3A%2F%2Fh&room=${OLD_ROOM}`, { relay: 'ws://h', room: OLD_ROOM }],
    ['a secret of 16 bytes', '#relay=ws%3A%2F%2Fh&key=AAECAwQFBgcICQoLDA0ODw', { relay: 'ws://h', secret: Uint8Array.from({ length: 16 }, (_, i) => i) }],
    ['a secret, which wins over a room name', '#relay=ws%3A%2F%2Fh&room=abc&key=AAECAwQFBgcICQoLDA0ODw', { relay: 'ws://h', secret: Uint8Array.from({ length: 16 }, (_, i) => i) }],
    ['no room', '#relay=ws%3A%2F%2Fh', undefined],
    ['an empty room', '#relay=ws%3A%2F%2Fh&room=', undefined],
    ['an empty relay', '#relay=&room=abc', undefined],
    ['a secret of 15 bytes', '#relay=ws%3A%2F%2Fh&key=AAECAwQFBgcICQoLDA0O', undefined],
    ['a secret that is not base64url', '#relay=ws%3A%2F%2Fh&key=AAECAwQFBgcICQoLDA0ODw%3D%3D', undefined],
    ['another fragment', '#join=abc&room=abc', undefined],
    ['nothing', '', undefined],
  ])('reads %s', (_case, hash, expected) => {
    expect(readRoomLink(hash)).toEqual(expected);
  });
});

describe('the relay socket', () => {
  it.each([
    ['ws://127.0.0.1:7000/', 'ws://127.0.0.1:7000'],
    ['ws://127.0.0.1:7000', 'ws://127.0.0.1:7000'],
    ['wss://relay.test/path//', 'wss://relay.test/path/'],
  ])('opens %s as %s', async (address, url) => {
    expect((await startJoiner('', address)).url).toBe(url);
  });

  it.each([
    ['a typed password', 'secret', { type: 'join', room: roomKeys(SECRET, 'secret').room, pw: roomKeys(SECRET, 'secret').token }],
    ['an empty password', '', { type: 'join', room: roomKeys(SECRET, '').room, pw: roomKeys(SECRET, '').token }],
    ['Cancel in the prompt', null, { type: 'join', room: roomKeys(SECRET, '').room, pw: roomKeys(SECRET, '').token }],
    ['an older link and a typed password', 'secret', { type: 'join', room: OLD_ROOM, pw: 'secret' }, OLD_ROOM],
    ['an older link and no password', '', { type: 'join', room: OLD_ROOM }, OLD_ROOM],
  ])('joins with %s on opening and again on every hello', async (_case, password, join, room: string | undefined = undefined) => {
    const socket = await startJoiner(password, RELAY, room ?? SECRET);
    expect(card()).not.toBeNull();
    socket.open();
    await socket.receive({ type: 'hello' });
    await socket.receive({ type: 'hello', extra: 1 });
    expect(socket.sent).toEqual([join, join, join]);
    // Neither the password nor the link's secret goes to a relay of today's room.
    if (room === undefined) expect(JSON.stringify(socket.sent)).not.toMatch(/secret|AQIDBAUG/);
  });

  it('turns the card into "Relay full" with Retry and Close when the relay has no room', async () => {
    const socket = await startJoiner();
    socket.open();
    await socket.receive({ type: 'error', message: 'Something else' });
    expect(card()?.querySelector('h3')?.textContent).toBe('Join Peer');
    await socket.receive({ type: 'error', message: 'Relay full' });
    expect(card()?.querySelector('h3')?.textContent).toBe('Relay full');
    expect($('#relay-retry')).not.toBeNull();
    socket.ended();
    expect(card()?.querySelector('h3')?.textContent).toBe('Relay full');
  });

  it('ignores what is not a relay message', async () => {
    const socket = await startHost();
    socket.open();
    for (const junk of ['not json', '[1]', 'null', '{"type":7}', { type: 'who_knows' }]) await socket.receive(junk);
    expect(socket.sent).toHaveLength(1);
    expect(errorSpy).not.toHaveBeenCalled();
    expect(card()).not.toBeNull();
  });

  it.each([
    ['hosting', () => hostViaRelay(RELAY)],
    ['joining', () => joinViaRelay(RELAY, SECRET)],
  ])('alerts "Invalid relay URL" when %s and the address is refused at once', async (_case, start) => {
    FakeSocket.refuse = true;
    const flow = start();
    await answerPassword('');
    await flow;
    expect(alertSpy).toHaveBeenCalledWith('Invalid relay URL');
    expect(document.querySelector('.dialog-overlay')).toBeNull();
  });

  describe('an unreachable relay', () => {
    it.each([
      ['hosting', () => startHost()],
      ['joining', () => startJoiner()],
    ])('turns the card into "Relay unreachable" when %s, which outlasts the close event', async (_case, start) => {
      const socket = await start();
      socket.fail();
      expect(card()?.querySelector('h3')?.textContent).toBe('Relay unreachable');
      expect($('#relay-retry')?.textContent).toBe('Retry');
      expect($('#relay-close')?.textContent).toBe('Close');
      // The backdrop does not dismiss it.
      $('.dialog-overlay')!.click();
      expect($('#relay-retry')).not.toBeNull();
    });

    it('closes on Close and starts nothing', async () => {
      const socket = await startJoiner();
      socket.fail();
      $('#relay-close')!.click();
      await flush();
      expect(document.querySelector('.dialog-overlay')).toBeNull();
      expect(socket.closedByClient).toBe(true);
      expect(FakeSocket.made).toHaveLength(1);
    });

    it('retries joining the same room after a new password prompt', async () => {
      const socket = await startJoiner('first', RELAY, OLD_ROOM);
      socket.fail();
      $('#relay-retry')!.click();
      expect(socket.closedByClient).toBe(true);
      expect(card()).toBeNull();
      expect(await answerPassword('second')).toBe('Room password (leave blank if none)');
      const again = lastSocket();
      expect(again).not.toBe(socket);
      again.open();
      expect(again.sent).toEqual([{ type: 'join', room: OLD_ROOM, pw: 'second' }]);
    });

    it('retries hosting in a new room', async () => {
      const socket = await startHost();
      socket.open();
      const firstRoom = socket.sent[0]!.room;
      socket.fail();
      $('#relay-retry')!.click();
      expect(await answerPassword('')).toBe('Room password (optional)');
      const again = lastSocket();
      again.open();
      expect(again.sent[0]!.room).toMatch(/^[0-9a-f]{24}$/);
      expect(again.sent[0]!.room).not.toBe(firstRoom);
    });
  });

  describe('a socket that ends once in its room', () => {
    it.each([
      [0, 0.5, 250],
      [1, 0.5, 500],
      [2, 0.5, 1000],
      [3, 0.5, 2000],
      [4, 0.5, 4000],
      [5, 0.5, 5000],
      [60, 0.5, 5000],
      [0, 0, 188],
      [0, 0.999, 312],
      [5, 0, 3750],
      [5, 0.999, 6248],
    ])('waits before try %i (jitter %f) %i ms', (attempt, jitter, ms) => {
      expect(reconnectDelay(attempt, jitter)).toBe(ms);
    });

    it('is opened again on the same address, joins again, and backs off while the relay is down', async () => {
      const socket = await startJoiner();
      socket.open();
      await socket.receive({ type: 'welcome', clientId: 'j1' });
      vi.useFakeTimers();
      try {
        vi.spyOn(Math, 'random').mockReturnValue(0.5);
        socket.ended();
        expect(card()).not.toBeNull(); // still waiting for its offer
        await vi.advanceTimersByTimeAsync(249);
        expect(FakeSocket.made).toHaveLength(1);
        await vi.advanceTimersByTimeAsync(1);
        const down = lastSocket();
        expect(down.url).toBe(socket.url);
        down.fail(); // nobody answers yet: no "Relay unreachable", another try later
        expect(card()?.querySelector('h3')?.textContent).toBe('Join Peer');
        await vi.advanceTimersByTimeAsync(499);
        expect(FakeSocket.made).toHaveLength(2);
        await vi.advanceTimersByTimeAsync(1);
        const up = lastSocket();
        up.open();
        expect(up.sent).toEqual(socket.sent);
        // Back in: the schedule starts again from its first step.
        up.emitMessage({ type: 'welcome', clientId: 'j2' });
        await vi.advanceTimersByTimeAsync(0);
        up.ended();
        await vi.advanceTimersByTimeAsync(250);
        expect(FakeSocket.made).toHaveLength(4);
      } finally {
        vi.useRealTimers();
      }
    });

    it('keeps the host in its room and its one dialog, and stops when closed', async () => {
      const socket = await startHost();
      socket.open();
      await socket.receive({ type: 'welcome', clientId: 'h' });
      const link = $<HTMLTextAreaElement>('#qr-host-ct')!.value;
      vi.useFakeTimers();
      try {
        socket.ended();
        await vi.advanceTimersByTimeAsync(400);
        const again = lastSocket();
        again.open();
        again.emitMessage({ type: 'welcome', clientId: 'h2' });
        await vi.advanceTimersByTimeAsync(0);
        expect(again.sent).toEqual(socket.sent);
        expect(document.querySelectorAll('#qr-host-ct')).toHaveLength(1);
        expect($<HTMLTextAreaElement>('#qr-host-ct')!.value).toBe(link);
        // A relay still catching up turns the rejoin away: it is asked again.
        again.emitMessage({ type: 'error', message: 'Relay full' });
        await vi.advanceTimersByTimeAsync(400);
        expect(again.sentOf('join')).toHaveLength(2);
        expect($('#relay-retry')).toBeNull();
      } finally {
        vi.useRealTimers();
      }
    });

    it('is not opened again once the joiner has answered and left', async () => {
      answerOffer.mockResolvedValue({ connId: '2', setId: 'set-host', code: '{"type":"answer","connId":"7"}', compact: 'a|7|x' });
      const socket = await startJoiner();
      socket.open();
      await socket.receive({ type: 'welcome', clientId: 'j1' });
      await socket.receive({ type: 'offer', code: sealFor(roomKeys(SECRET, ''), 'offer', { code: '{"type":"offer","connId":"7"}', connId: '7' }) });
      expect(socket.closedByClient).toBe(true);
      vi.useFakeTimers();
      try {
        await vi.advanceTimersByTimeAsync(10_000);
        expect(FakeSocket.made).toHaveLength(1);
      } finally {
        vi.useRealTimers();
      }
    });
  });

  it('removes the card without a word when the relay ends the socket', async () => {
    const socket = await startJoiner();
    socket.open();
    socket.ended();
    expect(card()).toBeNull();
    expect(document.querySelector('.dialog-overlay')).toBeNull();
    expect(alertSpy).not.toHaveBeenCalled();
  });
});

describe('hosting', () => {
  it('does nothing without an open set', async () => {
    state.currentSet = undefined;
    await hostViaRelay(RELAY);
    expect($('.password-dialog')).toBeNull();
    expect(FakeSocket.made).toHaveLength(0);
  });

  it('opens the room dialog on welcome with a link to the room on the address as configured', async () => {
    const socket = await startHost('sesame');
    socket.open();
    await socket.receive({ type: 'welcome', clientId: 'h' });
    expect(card()).toBeNull();
    const link = $<HTMLTextAreaElement>('#qr-host-ct')!.value;
    expect(link.startsWith(`${window.location.origin}/app#relay=${encodeURIComponent(RELAY)}&key=`)).toBe(true);
    expect(link).not.toContain('sesame');
    // The link's secret with the password gives what the host joined with; the relay saw neither.
    const keys = keysOfShownLink('sesame');
    expect(socket.sent).toEqual([{ type: 'join', room: keys.room, pw: keys.token }]);
    expect($('#qr-host-box svg')).not.toBeNull();
    // The room dialog survives the relay going away.
    socket.ended();
    expect($('#qr-host-ct')).not.toBeNull();
  });

  it('offers each joiner its own sealed connection code and matches answers by connId or sender', async () => {
    const { socket, keys } = await hostWithTwoOffers();
    expect(openOffer).toHaveBeenCalledWith('u-me', 'Me', 'set-mine', []);
    const offers = socket.sentOf('offer');
    expect(offers.map(({ to, code: _code, ...rest }) => [to, rest])).toEqual([
      ['k1', { type: 'offer' }],
      ['k2', { type: 'offer' }],
    ]);
    expect(offers.map((o) => openFrom(keys, 'offer', o.code))).toEqual([
      { code: '{"type":"offer","connId":"c1"}', connId: 'c1' },
      { code: '{"type":"offer","connId":"c2"}', connId: 'c2' },
    ]);
    // An offer does not open as an answer, nor under the keys of another password.
    expect(openFrom(keys, 'answer', offers[0]!.code)).toBeUndefined();
    expect(openFrom(roomKeys(SECRET, 'x'), 'offer', offers[0]!.code)).toBeUndefined();
    expect([...state.hostedConnections]).toEqual(['c1', 'c2']);

    // What the relay says beside the seal counts for nothing.
    await socket.receive({ ...sealedAnswer(keys, { code: 'ans2', connId: 'c2', from: 'k2', display_name: 'Bea' }), connId: 'c1', display_name: 'Eve' });
    await socket.receive(sealedAnswer(keys, { code: 'ans1', from: 'k1' }));
    expect(applyAnswer.mock.calls).toEqual([['c2', 'ans2'], ['c1', 'ans1']]);
    expect(onPeerHandshake.mock.calls).toEqual([['Bea', 'c2'], ['Peer', 'c1']]);
    expect(window._renderUI).toHaveBeenCalled();
    expect(toasts()).toEqual([]);
  });

  it.each([
    ['a sender with no waiting offer', { from: 'k9' }],
    ['no connId and no sender', {}],
    ['a connId this room never offered', { connId: 'c9', from: 'k9' }],
    ['an offer already answered', { connId: 'c1' }],
  ])('warns "Received answer for unknown peer" for %s', async (_case, fields) => {
    const { socket, keys } = await hostWithTwoOffers();
    await socket.receive(sealedAnswer(keys, { code: 'ans1', connId: 'c1' }));
    applyAnswer.mockClear();
    await socket.receive(sealedAnswer(keys, { code: 'late', ...fields }));
    expect(applyAnswer).not.toHaveBeenCalled();
    expect(toasts()).toEqual([{ text: 'Received answer for unknown peer', color: expect.stringMatching(/#f97316|rgb\(249, 115, 22\)/) }]);
  });

  it('offers with the TURN servers of its latest welcome, and with none once a welcome has none', async () => {
    const socket = await startHost();
    socket.open();
    openOffer.mockResolvedValue({ connId: 'c1', code: '{"type":"offer","connId":"c1"}', compact: 'o|c1|x' });
    const offeredWith = (): unknown => openOffer.mock.calls.at(-1)![3];
    await socket.receive({ type: 'welcome', clientId: 'h', ice_servers: [turnServer('100:h')] });
    await socket.receive({ type: 'peer_joined', clientId: 'k1' });
    expect(offeredWith()).toEqual([turnServer('100:h')]);
    // A new welcome (after the relay's hello) brings fresh credentials.
    await socket.receive({ type: 'welcome', clientId: 'h', ice_servers: [turnServer('200:h')] });
    await socket.receive({ type: 'peer_joined', clientId: 'k2' });
    expect(offeredWith()).toEqual([turnServer('200:h')]);
    await socket.receive({ type: 'welcome', clientId: 'h' });
    await socket.receive({ type: 'peer_joined', clientId: 'k3' });
    expect(offeredWith()).toEqual([]);
  });

  it('forgets the waiting offer of a joiner that left, yet applies its late answer by connId', async () => {
    const { socket, keys } = await hostWithTwoOffers();
    await socket.receive({ type: 'peer_left', clientId: 'k1' });
    await socket.receive(sealedAnswer(keys, { code: 'ans1', from: 'k1' }));
    expect(applyAnswer).not.toHaveBeenCalled();
    expect(toasts().map((t) => t.text)).toEqual(['Received answer for unknown peer']);

    await socket.receive(sealedAnswer(keys, { code: 'ans1', connId: 'c1', from: 'k1' }));
    expect(applyAnswer).toHaveBeenCalledWith('c1', 'ans1');
    expect(onPeerHandshake).toHaveBeenCalledWith('Peer', 'c1');
  });

  it('logs failures and keeps the socket open', async () => {
    const { socket, keys } = await hostWithTwoOffers();
    openOffer.mockRejectedValueOnce(new Error('no ICE'));
    await socket.receive({ type: 'peer_joined', clientId: 'k3' });
    expect(logged('offer failed:')).toHaveLength(1);
    expect(socket.sentOf('offer')).toHaveLength(2);

    applyAnswer.mockRejectedValueOnce(new Error('bad sdp'));
    await socket.receive(sealedAnswer(keys, { code: 'junk', connId: 'c1' }));
    expect(logged('Relay host error:')).toHaveLength(1);
    expect(onPeerHandshake).not.toHaveBeenCalled();
    expect(socket.closedByClient).toBe(false);
    // The other joiner still completes.
    await socket.receive(sealedAnswer(keys, { code: 'ans2', from: 'k2' }));
    expect(onPeerHandshake).toHaveBeenCalledWith('Peer', 'c2');
  });

  it('drops answers that do not open, and warns once when a few came', async () => {
    const { socket, keys } = await hostWithTwoOffers();
    const forged = [
      { type: 'answer', code: '{"type":"answer","connId":"c1"}', connId: 'c1' }, // in the clear
      { type: 'answer', code: sealFor(roomKeys(SECRET, 'other'), 'answer', { code: 'x', connId: 'c1' }) }, // another key
      { type: 'answer', code: sealFor(keys, 'offer', { code: 'x', connId: 'c1' }) }, // an offer passed off as an answer
      { type: 'answer', code: sealFor(keys, 'answer', { code: 'x', connId: 'c1' }).replace(/.$/, (c) => (c === '0' ? '1' : '0')) },
    ];
    for (const message of forged) await socket.receive(message);
    expect(applyAnswer).not.toHaveBeenCalled();
    expect(toasts().map((t) => t.text)).toEqual(["This room's messages were altered"]);
    expect(socket.closedByClient).toBe(false);
    // A good answer still completes.
    await socket.receive(sealedAnswer(keys, { code: 'ans1', connId: 'c1' }));
    expect(applyAnswer).toHaveBeenCalledWith('c1', 'ans1');
  });
});

describe('joining', () => {
  // The answer is filed locally under "2", but carries the host's offer id "7" back.
  const answered = { connId: '2', setId: 'set-host', code: '{"type":"answer","connId":"7"}', compact: 'a|7|x' };
  const keys = roomKeys(SECRET, '');
  const sealedOffer = (fields: Record<string, unknown>) => ({ type: 'offer', code: sealFor(keys, 'offer', fields) });
  const offerCode = '{"type":"offer","connId":"7"}';

  it.each([
    ['after its welcome, with its client id', true, 'j1'],
    ['before any welcome, with from null', false, null],
  ])('answers a sealed offer %s with a sealed answer, then leaves the room', async (_case, welcomed, from) => {
    answerOffer.mockResolvedValue(answered);
    const socket = await startJoiner();
    socket.open();
    if (welcomed) await socket.receive({ type: 'welcome', clientId: 'j1' });
    await socket.receive({ type: 'peer_joined', clientId: 'j2' });
    await socket.receive({ type: 'answer', code: 'someone else', connId: '5' });
    await socket.receive(sealedOffer({ code: offerCode, connId: '7' }));

    expect(answerOffer).toHaveBeenCalledWith(offerCode, 'u-me', 'Me', []);
    const [answer] = socket.sentOf('answer');
    expect(Object.keys(answer!)).toEqual(['type', 'code']);
    expect(openFrom(keys, 'answer', answer!.code)).toEqual({ code: answered.code, connId: '7', from, display_name: 'Me' });
    expect(window._switchSet).toHaveBeenCalledWith('set-host');
    expect(socket.closedByClient).toBe(true);
    expect(card()).toBeNull();
    expect(toasts()).toEqual([{ text: 'Connected via relay', color: expect.stringMatching(/#16a34a|rgb\(22, 163, 74\)/) }]);
  });

  it.each([
    ['usable TURN servers', [turnServer('100:j1')], [turnServer('100:j1')]],
    ['a STUN server in their place', [{ urls: ['stun:127.0.0.1:3478'] }], []],
  ])('answers with the %s of its welcome', async (_case, given, used) => {
    answerOffer.mockResolvedValue(answered);
    const socket = await startJoiner();
    socket.open();
    await socket.receive({ type: 'welcome', clientId: 'j1', ice_servers: given });
    await socket.receive(sealedOffer({ code: offerCode, connId: '7' }));
    expect(answerOffer).toHaveBeenCalledWith(offerCode, 'u-me', 'Me', used);
  });

  it('answers an older room in the clear, under a warning that the relay can read it', async () => {
    answerOffer.mockResolvedValue(answered);
    const socket = await startJoiner('', RELAY, OLD_ROOM);
    expect(card()?.querySelector('.relay-warning')?.textContent).toBe('This is an older room link: the relay can read and change this pairing.');
    socket.open();
    await socket.receive({ type: 'welcome', clientId: 'j1' });
    await socket.receive({ type: 'offer', code: offerCode, connId: '7' });
    expect(socket.sentOf('answer')).toEqual([{ type: 'answer', code: answered.code, connId: '7', from: 'j1', display_name: 'Me' }]);
  });

  it.each([
    ['a few offers that do not open', 3, 0],
    ['one offer that does not open and nothing good after it', 1, 5000],
  ])('stops with "This room\'s messages were altered" after %s', async (_case, count, wait) => {
    const socket = await startJoiner();
    socket.open();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const forged = [
        { type: 'offer', code: offerCode, connId: '7' }, // the relay's own offer, in the clear
        { type: 'offer', code: sealFor(roomKeys(SECRET, 'guess'), 'offer', { code: offerCode }) },
        { type: 'offer', code: sealFor(keys, 'answer', { code: offerCode }) },
      ];
      for (const message of forged.slice(0, count)) socket.emitMessage(message);
      await vi.advanceTimersByTimeAsync(wait);
      expect(answerOffer).not.toHaveBeenCalled();
      expect(socket.sentOf('answer')).toEqual([]);
      expect(card()?.querySelector('h3')?.textContent).toBe("This room's messages were altered");
      expect(socket.closedByClient).toBe(true);
      $('#relay-close')!.click();
      expect(card()).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('answers a good offer that follows a stray one', async () => {
    answerOffer.mockResolvedValue(answered);
    const socket = await startJoiner();
    socket.open();
    await socket.receive({ type: 'offer', code: 'sealed1:00:00' });
    await socket.receive(sealedOffer({ code: offerCode, connId: '7' }));
    expect(answerOffer).toHaveBeenCalledTimes(1);
    expect(card()).toBeNull();
  });

  it('ignores an offer without a code', async () => {
    const socket = await startJoiner('', RELAY, OLD_ROOM);
    socket.open();
    await socket.receive({ type: 'offer', connId: '7' });
    expect(answerOffer).not.toHaveBeenCalled();
    expect(socket.closedByClient).toBe(false);
  });

  it('logs an offer it cannot answer, closes the socket and removes the card', async () => {
    answerOffer.mockRejectedValue(new Error('bad offer'));
    const socket = await startJoiner();
    socket.open();
    await socket.receive(sealedOffer({ code: 'junk' }));
    expect(logged('Relay join error:')).toHaveLength(1);
    expect(socket.closedByClient).toBe(true);
    expect(card()).toBeNull();
    expect(toasts()).toEqual([]);
  });
});

describe('a room link at start-up', () => {
  it('joins the room of the secret and cleans the address', async () => {
    const link = roomLink('ws://127.0.0.1:7000/a%b', SECRET, { origin: window.location.origin, pathname: '/app' });
    history.replaceState(null, '', new URL(link).pathname + new URL(link).hash);
    const flow = joinRoomLinkAtStartup();
    expect(await answerPassword('pw1')).toBe('Room password (leave blank if none)');
    await flow;
    expect(window.location.pathname + window.location.hash).toBe('/app');
    const socket = lastSocket();
    expect(socket.url).toBe('ws://127.0.0.1:7000/a%b');
    socket.open();
    const keys = roomKeys(SECRET, 'pw1');
    expect(socket.sent).toEqual([{ type: 'join', room: keys.room, pw: keys.token }]);
  });

  it('joins the room of an older link by its name', async () => {
    history.replaceState(null, '', `/app#relay=${encodeURIComponent(RELAY)}&room=${OLD_ROOM}`);
    const flow = joinRoomLinkAtStartup();
    await answerPassword('pw1');
    await flow;
    lastSocket().open();
    expect(lastSocket().sent).toEqual([{ type: 'join', room: OLD_ROOM, pw: 'pw1' }]);
  });

  it('does nothing with a link that lacks the room', async () => {
    history.replaceState(null, '', `/app#relay=${encodeURIComponent(RELAY)}`);
    await joinRoomLinkAtStartup();
    expect(window.location.hash).toBe(`#relay=${encodeURIComponent(RELAY)}`);
    expect($('.password-dialog')).toBeNull();
    expect(FakeSocket.made).toHaveLength(0);
  });
});
