import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { builtInIceServers } from '../../net/ice_servers';

type Connections = typeof import('../../net/connections');

// --- A small stand-in for the browser's WebRTC objects --------------------------------------------

// 'instant': setLocalDescription finds one host candidate and completes gathering before it returns.
// 'manual': gathering stays open until the test finds candidates and completes it.
let gatheringMode: 'instant' | 'manual' = 'instant';
let serial = 0;

class FakeChannel extends EventTarget {
  readyState: RTCDataChannelState = 'connecting';
  readonly sent: string[] = [];
  peer?: FakeChannel;
  maxMessageSize = 262144;

  constructor(readonly label: string) {
    super();
  }

  send(text: string): void {
    if (this.readyState !== 'open') throw new DOMException('channel not open', 'InvalidStateError');
    if (text.length > this.maxMessageSize) throw new TypeError('message too large');
    this.sent.push(text);
    this.peer?.receive(text);
  }

  open(): void {
    this.readyState = 'open';
    this.dispatchEvent(new Event('open'));
  }

  close(): void {
    this.readyState = 'closed';
    this.dispatchEvent(new Event('close'));
  }

  receive(data: unknown): void {
    this.dispatchEvent(new MessageEvent('message', { data }));
  }
}

// Both ends of a channel open together, as they do between two browsers.
function openLinked(a: FakeChannel, b: FakeChannel): void {
  a.peer = b;
  b.peer = a;
  a.readyState = b.readyState = 'open';
  a.dispatchEvent(new Event('open'));
  b.dispatchEvent(new Event('open'));
}

class FakePeerConnection extends EventTarget {
  static created: FakePeerConnection[] = [];
  iceGatheringState: RTCIceGatheringState = 'new';
  connectionState: RTCPeerConnectionState = 'new';
  closed = false;
  localDescription: RTCSessionDescriptionInit | null = null;
  remoteDescription: RTCSessionDescriptionInit | null = null;
  readonly channels: FakeChannel[] = [];
  readonly found: RTCIceCandidateInit[] = [];
  readonly added: unknown[] = [];

  constructor(readonly config: RTCConfiguration) {
    super();
    for (const server of config.iceServers ?? []) {
      for (const url of [server.urls].flat()) {
        if (!/^(stun|turns?):/.test(url)) throw new DOMException(`bad ICE server URL ${url}`, 'SyntaxError');
      }
    }
    FakePeerConnection.created.push(this);
  }

  createDataChannel(label: string): FakeChannel {
    const channel = new FakeChannel(label);
    this.channels.push(channel);
    return channel;
  }

  async createOffer(): Promise<RTCSessionDescriptionInit> {
    return { type: 'offer', sdp: `v=0\r\no=- ${++serial} 2 IN IP4 127.0.0.1\r\n` };
  }

  async createAnswer(): Promise<RTCSessionDescriptionInit> {
    if (this.remoteDescription?.type !== 'offer') throw new DOMException('no remote offer', 'InvalidStateError');
    return { type: 'answer', sdp: `v=0\r\no=- ${++serial} 2 IN IP4 127.0.0.1\r\n` };
  }

  async setLocalDescription(description: RTCSessionDescriptionInit): Promise<void> {
    this.localDescription = { ...description };
    this.iceGatheringState = 'gathering';
    if (gatheringMode === 'instant') {
      this.findCandidate();
      this.completeGathering();
    }
  }

  async setRemoteDescription(description: RTCSessionDescriptionInit): Promise<void> {
    if (description.type !== 'offer' && description.type !== 'answer') throw new TypeError('bad description type');
    if (description.type === 'answer' && this.localDescription?.type !== 'offer') {
      throw new DOMException('answer without offer', 'InvalidStateError');
    }
    this.remoteDescription = { ...description };
  }

  async addIceCandidate(candidate: unknown): Promise<void> {
    const init = candidate as RTCIceCandidateInit | null;
    if (typeof init?.candidate !== 'string') throw new TypeError('bad candidate');
    this.added.push(candidate);
  }

  close(): void {
    this.closed = true;
  }

  setConnectionState(next: RTCPeerConnectionState): void {
    this.connectionState = next;
    this.dispatchEvent(new Event('connectionstatechange'));
  }

  // Like a browser, every candidate found also lands in the local description.
  findCandidate(): RTCIceCandidateInit {
    const init = { candidate: `candidate:${++serial} 1 udp 2122260223 127.0.0.1 ${40000 + serial} typ host`, sdpMid: '0', sdpMLineIndex: 0 };
    this.found.push(init);
    if (this.localDescription) this.localDescription = { ...this.localDescription, sdp: `${this.localDescription.sdp}a=${init.candidate}\r\n` };
    this.dispatchEvent(Object.assign(new Event('icecandidate'), { candidate: { ...init, toJSON: () => init } }));
    return init;
  }

  completeGathering(): void {
    this.iceGatheringState = 'complete';
    this.dispatchEvent(new Event('icegatheringstatechange'));
    this.dispatchEvent(Object.assign(new Event('icecandidate'), { candidate: null }));
  }

  // The channel the offering side created, arriving on the answering side.
  remoteChannel(): FakeChannel {
    const channel = new FakeChannel('pins');
    this.dispatchEvent(Object.assign(new Event('datachannel'), { channel }));
    return channel;
  }
}

// --- Helpers --------------------------------------------------------------------------------------

const toBase64 = (text: string): string => Buffer.from(text, 'utf8').toString('base64');
const fromBase64 = (text: string): string => Buffer.from(text, 'base64').toString('utf8');
const sent = (channel: FakeChannel): unknown[] => channel.sent.map((text) => JSON.parse(text));
const settle = async (): Promise<void> => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

// A fresh copy of the module: a newly loaded page (ids start again) or the other side of a pairing.
async function loadPage(): Promise<Connections> {
  vi.resetModules();
  return import('../../net/connections');
}

let m: Connections;
const pcOf = (page: Connections, id: string): FakePeerConnection => page.connections.get(id)!.pc as unknown as FakePeerConnection;
const dcOf = (page: Connections, id: string): FakeChannel => page.connections.get(id)!.dc as unknown as FakeChannel;

// An offer code as another peer would have made it.
const foreignOffer = (fields: Record<string, unknown>, sdp = 'v=0\r\no=- 99 2 IN IP4 127.0.0.1\r\n'): string =>
  JSON.stringify({ type: 'offer', sdp: toBase64(sdp), user_id: 'u-remote', display_name: 'Remote', ...fields });

beforeEach(async () => {
  gatheringMode = 'instant';
  FakePeerConnection.created = [];
  vi.stubGlobal('RTCPeerConnection', FakePeerConnection);
  m = await loadPage();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

// --- Tests ----------------------------------------------------------------------------------------

describe('offer codes', () => {
  it('numbers offers from "1" and packs the description read after gathering', async () => {
    const first = await m.openOffer('u-1', 'Ann', 'set-1');
    const second = await m.openOffer('u-1', 'Ann', undefined);
    expect([first.connId, second.connId]).toEqual(['1', '2']);
    expect(m.connectionCount()).toBe(2); // unanswered offers count

    const local = pcOf(m, '1').localDescription!;
    expect(local.sdp).toContain('a=candidate:'); // the candidate gathered before the code was made
    expect(first.compact).toBe(`o|1|${toBase64(local.sdp!)}`);

    const code = JSON.parse(first.code);
    expect(Object.keys(code)).toEqual(['type', 'connId', 'sdp', 'user_id', 'display_name', 'set_id']);
    expect(code).toMatchObject({ type: 'offer', connId: '1', user_id: 'u-1', display_name: 'Ann', set_id: 'set-1' });
    expect(JSON.parse(fromBase64(code.sdp))).toEqual({ type: 'offer', sdp: local.sdp });
    expect(JSON.parse(second.code).set_id).toBeNull();
    expect(m.connections.get('1')).toMatchObject({ setId: 'set-1', dc: pcOf(m, '1').channels[0] });
    expect(pcOf(m, '1').channels[0]!.label).toBe('pins');
  });

  it.each([
    ['JSON', '{"type":"offer","connId":"4","sdp":"c2Rw","user_id":"u"}', { type: 'offer', connId: '4', sdp: 'c2Rw', user_id: 'u' }],
    ['JSON with a numeric id', '{"type":"answer","connId":4,"sdp":"c2Rw"}', { type: 'answer', connId: '4', sdp: 'c2Rw' }],
    ['compact offer', 'o|12|c2Rw', { type: 'offer', connId: '12', sdp: 'c2Rw' }],
    ['compact answer', 'a|12|c2Rw', { type: 'answer', connId: '12', sdp: 'c2Rw' }],
    ['compact, any other letter', 'x|12|c2Rw', { type: 'answer', connId: '12', sdp: 'c2Rw' }],
    ['pasted with a line break', 'o|3|c2Rw\n', { type: 'offer', connId: '3', sdp: 'c2Rw' }],
  ])('parses %s', (_, text, expected) => {
    expect(m.parseConnectionCode(text)).toEqual(expected);
  });

  it.each([['hello'], ['o|1'], ['o|1|c2Rw|x'], ['42'], ['{"type":"offer"}'], ['["offer","1","c2Rw"]']])(
    'refuses %j',
    (text) => {
      expect(() => m.parseConnectionCode(text)).toThrow();
    },
  );

  it.each([
    ['a whole description', 'answer', JSON.stringify({ type: 'offer', sdp: 'v=0 a' }), { type: 'offer', sdp: 'v=0 a' }],
    ['bare SDP text', 'offer', 'v=0\r\nb', { type: 'offer', sdp: 'v=0\r\nb' }],
    ['JSON without sdp', 'answer', '{"type":"offer"}', { type: 'answer', sdp: '{"type":"offer"}' }],
  ])('reads a description from %s', (_, type, payload, expected) => {
    expect(m.descriptionFromCode({ type, sdp: toBase64(payload) })).toEqual(expected);
  });
});

describe('answering and applying', () => {
  it.each([
    ['JSON', 'JSON', 'set-1'],
    ['JSON', 'compact', 'set-1'],
    ['compact', 'JSON', undefined],
    ['compact', 'compact', undefined],
  ])('a %s offer answered in %s form completes both sides', async (offerForm, answerForm, setId) => {
    const host = m;
    const guest = await loadPage();
    const offer = await host.openOffer('u-host', 'Host', 'set-1');
    const answer = await guest.answerOffer(offerForm === 'JSON' ? offer.code : offer.compact, 'u-guest', 'Guest');
    expect(answer).toMatchObject({ connId: '1', setId });
    expect(guest.connections.get('1')).toMatchObject({ setId, dc: undefined });

    await host.applyAnswer('1', answerForm === 'JSON' ? answer.code : answer.compact);
    expect(pcOf(host, '1').remoteDescription).toEqual(pcOf(guest, '1').localDescription);
    expect(pcOf(guest, '1').remoteDescription).toEqual(pcOf(host, '1').localDescription);

    const code = JSON.parse(answer.code);
    expect(Object.keys(code)).toEqual(['type', 'connId', 'sdp', 'user_id', 'display_name']);
    expect(code).toMatchObject({ type: 'answer', connId: '1', user_id: 'u-guest', display_name: 'Guest' });
    expect(answer.compact).toBe(`a|1|${toBase64(pcOf(guest, '1').localDescription!.sdp!)}`);
  });

  it.each([
    ['set_id', { set_id: 's-1' }, 's-1'],
    ['set_id null', { set_id: null }, undefined],
    ['setId', { setId: 's-2' }, 's-2'],
    ['neither', {}, undefined],
  ])('takes the set id from a JSON offer with %s', async (_, fields, setId) => {
    const answer = await m.answerOffer(foreignOffer({ connId: '5', ...fields }), 'u', 'Me');
    expect(answer.setId).toBe(setId);
    expect(m.connections.get('5')?.setId).toBe(setId);
  });

  it('takes the type from the code when its sdp is bare SDP text', async () => {
    await m.answerOffer(foreignOffer({ connId: '5' }, 'v=0\r\nbare\r\n'), 'u', 'Me');
    expect(pcOf(m, '5').remoteDescription).toEqual({ type: 'offer', sdp: 'v=0\r\nbare\r\n' });
  });

  // [case, own offers made first, the offer's id, id filed under here]
  it.each([
    ['a free id', 0, '7', '7'],
    ['an id this side already uses', 2, '1', '3'],
    ['no id at all', 1, undefined, '2'],
  ])('files an answered offer with %s without pushing out a live entry', async (_, ownOffers, offerId, filedId) => {
    for (let i = 0; i < ownOffers; i++) await m.openOffer('u', 'Me', undefined);
    const ownPcs = [...m.connections.values()].map((entry) => entry.pc);

    const answer = await m.answerOffer(foreignOffer(offerId === undefined ? {} : { connId: offerId }), 'u', 'Me');
    expect(answer.connId).toBe(filedId);
    expect(JSON.parse(answer.code).connId).toBe(offerId ?? filedId); // the offerer finds its entry by it
    expect(answer.compact.startsWith(`a|${offerId ?? filedId}|`)).toBe(true);
    expect(m.connectionCount()).toBe(ownOffers + 1);
    expect([...m.connections.values()].slice(0, ownOffers).map((entry) => entry.pc)).toEqual(ownPcs);
    expect(pcOf(m, filedId).remoteDescription?.type).toBe('offer');
  });

  it('skips ids taken by answered offers, and ids still gathering', async () => {
    await m.answerOffer(foreignOffer({ connId: '1' }), 'u', 'Me');
    await m.answerOffer(foreignOffer({ connId: '2' }), 'u', 'Me');
    expect((await m.openOffer('u', 'Me', undefined)).connId).toBe('3');

    // Offer "4" is still gathering (not in the table yet) when an offer carrying "4" is answered.
    gatheringMode = 'manual';
    const ownOffer = m.openOffer('u', 'Me', undefined);
    const answering = m.answerOffer(foreignOffer({ connId: '4' }), 'u', 'Me');
    await settle();
    for (const pc of FakePeerConnection.created.slice(-2)) pc.completeGathering();
    expect((await ownOffer).connId).toBe('4');
    expect((await answering).connId).toBe('5');
    expect(pcOf(m, '4').localDescription?.type).toBe('offer');
  });

  it('ignores an answer for an unknown or closed id and refuses a second answer', async () => {
    const guest = await loadPage();
    const offer = await m.openOffer('u', 'Me', undefined);
    const answer = await guest.answerOffer(offer.compact, 'u2', 'Other');

    await expect(m.applyAnswer('9', answer.compact)).resolves.toBeUndefined();
    await m.applyAnswer('1', answer.compact);
    await expect(m.applyAnswer('1', answer.code)).rejects.toThrow(/already/);
    await expect(m.applyAnswer('1', 'not a code')).rejects.toThrow();

    const late = await m.openOffer('u', 'Me', undefined);
    const latePc = pcOf(m, late.connId);
    dcOf(m, late.connId).close();
    await expect(m.applyAnswer(late.connId, answer.compact)).resolves.toBeUndefined();
    expect(latePc.remoteDescription).toBeNull();
  });

  it.each([
    ['an override with a malformed URL', async () => {
      m.setIceServers([{ urls: ['http://127.0.0.1'] }]);
      return m.openOffer('u', 'Me', undefined);
    }],
    ['an sdp that is not base64', () => m.answerOffer('o|1|not base64!', 'u', 'Me')],
    ['an answer where an offer belongs', () => m.answerOffer(`o|1|${toBase64('{"type":"answer","sdp":"v=0"}')}`, 'u', 'Me')],
  ])('rejects %s and keeps nothing', async (_, start) => {
    await expect(start()).rejects.toThrow();
    expect(m.connectionCount()).toBe(0);
  });
});

describe('gathering wait', () => {
  it('makes the code when gathering completes, leaving no timer behind', async () => {
    vi.useFakeTimers();
    gatheringMode = 'manual';
    let done = false;
    const offer = m.openOffer('u', 'Me', undefined).then((result) => {
      done = true;
      return result;
    });
    await settle();
    const pc = FakePeerConnection.created[0]!;
    pc.findCandidate();
    await settle();
    expect(done).toBe(false);

    pc.completeGathering();
    const { compact } = await offer;
    expect(fromBase64(compact.split('|')[2]!)).toContain('a=candidate:');
    expect(vi.getTimerCount()).toBe(0);
  });

  it('makes the code after 2000 ms when gathering does not complete', async () => {
    vi.useFakeTimers();
    gatheringMode = 'manual';
    let done = false;
    const offer = m.openOffer('u', 'Me', undefined).then(() => (done = true));
    await settle();
    await vi.advanceTimersByTimeAsync(1999);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await offer;
    expect(m.hasConnection('1')).toBe(true);
  });
});

describe('channel events', () => {
  it('pairs two pages: queued candidates cross first, then messages reach the handler', async () => {
    const host = m;
    const guest = await loadPage();
    const events: string[] = [];
    host.onPeerState((id, state) => events.push(`host ${id} ${state}`));
    guest.onPeerState((id, state) => events.push(`guest ${id} ${state}`));
    const received: unknown[] = [];
    guest.onPeerMessage((message, id) => received.push([message, id]));

    const offer = await host.openOffer('u-host', 'Host', 'set-1');
    const answer = await guest.answerOffer(offer.compact, 'u-guest', 'Guest');
    await host.applyAnswer('1', answer.compact);
    const hostPc = pcOf(host, '1');
    const guestPc = pcOf(guest, '1');
    const lateCandidate = hostPc.findCandidate(); // after the code was made, before the channel opens

    const guestChannel = guestPc.remoteChannel();
    expect(guest.connections.get('1')?.dc).toBe(guestChannel);
    openLinked(dcOf(host, '1'), guestChannel);

    expect(sent(dcOf(host, '1'))).toEqual([{ type: '_ice', data: [hostPc.found[0], lateCandidate] }]);
    expect(guestPc.added).toEqual([hostPc.found[0], lateCandidate]);
    expect(hostPc.added).toEqual(guestPc.found);
    expect(events).toEqual(['host 1 connected', 'guest 1 connected']);
    expect(received).toEqual([]); // _ice is consumed
    expect([host.isChannelOpen('1'), guest.isChannelOpen('1')]).toEqual([true, true]);

    const openCandidate = hostPc.findCandidate();
    hostPc.completeGathering(); // the end-of-gathering event carries no candidate
    expect(sent(dcOf(host, '1')).slice(1)).toEqual([{ type: '_ice', data: [openCandidate] }]);

    host.sendToPeers({ type: 'peer_info', data: { user_id: 'u-host' } });
    expect(received).toEqual([[{ type: 'peer_info', data: { user_id: 'u-host' } }, '1']]);
  });

  it.each([
    ['a candidate list', { type: '_ice', data: [{ candidate: 'candidate:1 1 udp 1 127.0.0.1 9 typ host', sdpMid: '0' }] }, 1, false],
    ['a candidate that cannot be added', { type: '_ice', data: [{ nonsense: true }, 7] }, 0, false],
    ['_ice whose data is not a list', { type: '_ice', data: 'x' }, 0, true],
    ['an ordinary message', { type: 'new_pin', data: { pin_id: 'p' } }, 0, true],
    ['text that is not JSON', 'not json {', 0, false],
    ['binary data', new ArrayBuffer(4), 0, false],
  ])('on receiving %s', async (_, payload, added, handled) => {
    const received: unknown[] = [];
    m.onPeerMessage((message, id) => received.push([message, id]));
    await m.openOffer('u', 'Me', undefined);
    const channel = dcOf(m, '1');
    channel.open();
    channel.receive(typeof payload === 'object' && !(payload instanceof ArrayBuffer) ? JSON.stringify(payload) : payload);
    await settle();
    expect(pcOf(m, '1').added).toHaveLength(added);
    expect(received).toEqual(handled ? [[payload, '1']] : []);
  });

  it('a closing channel removes its entry and reports it; a stale one changes nothing', async () => {
    const events: string[] = [];
    m.onPeerState((id, state) => events.push(`${id} ${state}`));
    await m.openOffer('u', 'Me', undefined);
    await m.openOffer('u', 'Me', undefined);
    dcOf(m, '1').open();
    dcOf(m, '1').close();
    expect([m.hasConnection('1'), m.connectionCount(), m.hasConnections()]).toEqual([false, 1, true]);
    expect(events).toEqual(['1 connected', '1 disconnected']);

    // A newer connection filed under "2" must survive a late close of the channel that was there before.
    const olderChannel = dcOf(m, '2');
    const newer = { pc: pcOf(m, '2') as unknown as RTCPeerConnection, dc: new FakeChannel('pins') as unknown as RTCDataChannel };
    m.connections.set('2', newer);
    olderChannel.close();
    expect(m.connections.get('2')).toBe(newer);
    expect(events).toHaveLength(2);
  });
  it('a connection that fails ends as if its channel closed; one that is only disconnected stays', async () => {
    const events: string[] = [];
    m.onPeerState((id, state) => events.push(`${id} ${state}`));
    await m.openOffer('u', 'Me', undefined);
    await m.answerOffer(foreignOffer({ connId: '7' }), 'u', 'Me');
    dcOf(m, '1').open();
    const offered = pcOf(m, '1');
    offered.setConnectionState('disconnected');
    expect(m.hasConnection('1')).toBe(true);
    offered.setConnectionState('failed');
    expect([m.hasConnection('1'), offered.closed, dcOf(m, '7') === undefined]).toEqual([false, true, true]);
    // The answering side fails before its channel ever arrived.
    pcOf(m, '7').setConnectionState('failed');
    expect(m.connectionCount()).toBe(0);
    expect(events).toEqual(['1 connected', '1 disconnected', '7 disconnected']);
  });

  it("waits for an offer's answer to be in place, however early the channel opened", async () => {
    const offerer = m;
    const { code } = await offerer.openOffer('u', 'Me', undefined);
    const answerer = await loadPage();
    const answer = await answerer.answerOffer(code, 'u2', 'You');
    dcOf(offerer, '1').open(); // before the answer is applied
    let described = false;
    const waiting = offerer.whenDescribed('1').then(() => (described = true));
    await settle();
    expect([described, offerer.descriptionsOf('1').remote]).toEqual([false, undefined]);
    await offerer.applyAnswer('1', answer.code);
    await waiting;
    expect(offerer.descriptionsOf('1').remote).toContain('v=0');
    // Described already, unknown, or ended while waiting: no one waits for good.
    await offerer.whenDescribed('1');
    await offerer.whenDescribed('9');
    await offerer.openOffer('u', 'Me', undefined);
    const ended = offerer.whenDescribed('2');
    offerer.closeConnection('2');
    await ended;
  });

  it('a failure of a connection no longer in the table changes nothing', async () => {
    await m.openOffer('u', 'Me', undefined);
    const older = pcOf(m, '1');
    const newer = { pc: new FakePeerConnection({}) as unknown as RTCPeerConnection };
    m.connections.set('1', newer);
    older.setConnectionState('failed');
    expect(m.connections.get('1')).toBe(newer);
  });
});

describe('sendToPeers', () => {
  // Offers 1, 2 and 3; the channels of 1 and 3 are open.
  beforeEach(async () => {
    for (let i = 0; i < 3; i++) await m.openOffer('u', 'Me', undefined);
    for (const id of ['1', '3']) {
      dcOf(m, id).open();
      dcOf(m, id).sent.length = 0; // the queued candidates went out on opening
    }
  });

  it.each([
    ['to all', undefined, ['1', '3']],
    ['to an open channel', '3', ['3']],
    ['to a channel not open yet', '2', []],
    ['to an unknown id', '9', []],
  ])('%s', (_, target, receivers) => {
    expect(() => m.sendToPeers({ type: 'map_view', data: { zoom: 3 } }, target)).not.toThrow();
    for (const id of ['1', '2', '3']) {
      expect(sent(dcOf(m, id))).toEqual(receivers.includes(id) ? [{ type: 'map_view', data: { zoom: 3 } }] : []);
    }
  });

  it('lets a send error through and serves no entry after it', () => {
    dcOf(m, '1').maxMessageSize = 10;
    expect(() => m.sendToPeers({ type: 'new_pin', data: { pin_id: 'long enough' } })).toThrow(TypeError);
    expect(dcOf(m, '3').sent).toEqual([]);
  });
});

describe('ICE configuration of new connections', () => {
  it('creates each connection with the configuration in force at that moment', async () => {
    await m.openOffer('u', 'Me', undefined);
    const own = [{ urls: ['turn:127.0.0.1:3478'], username: 'a', credential: 'b' }];
    m.setIceServers(own);
    await m.answerOffer(foreignOffer({ connId: '8' }), 'u', 'Me');
    expect(FakePeerConnection.created.map((pc) => pc.config)).toEqual([{ iceServers: builtInIceServers }, { iceServers: own }]);
  });

  it("puts a pairing's TURN servers in front for its own connection only, and keeps to relayed candidates when told", async () => {
    const own = [{ urls: ['stun:127.0.0.1:3478'] }];
    const pairing = [{ urls: ['turn:127.0.0.1:3478'], username: '100:h', credential: 'c' }];
    m.setIceServers(own);
    await m.openOffer('u', 'Me', undefined, pairing);
    await m.openOffer('u', 'Me', undefined);
    m.setRelayOnly(true);
    await m.answerOffer(foreignOffer({ connId: '8' }), 'u', 'Me', pairing);
    m.setRelayOnly(false);
    expect(FakePeerConnection.created.map((pc) => pc.config)).toEqual([
      { iceServers: [...pairing, ...own] },
      { iceServers: own },
      { iceServers: [...pairing, ...own], iceTransportPolicy: 'relay' },
    ]);
  });
});
