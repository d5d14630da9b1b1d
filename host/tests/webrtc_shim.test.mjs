// The page-side RTCPeerConnection of the desktop window, run against a scripted host: what it asks
// the host for, and how it turns the host's answers and events into what the page sees.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { describe, test } from 'node:test';

const source = fs.readFileSync(path.resolve(import.meta.dirname, '../src/webrtc/shim.js'), 'utf8');

// A page with the shim loaded; `sent` holds what it posted to the host, `host(message)` answers.
function loadPage({ native, top } = {}) {
  const sent = [];
  const page = { EventTarget, Event, MessageEvent, DOMException, crypto, setTimeout };
  page.window = page;
  page.self = page;
  page.top = top ?? page;
  page.webkit = { messageHandlers: { roamletRtc: { postMessage: (m) => sent.push(structuredClone(m)) } } };
  if (native) page.RTCPeerConnection = native;
  vm.createContext(page);
  vm.runInContext(source, page);
  const token = () => sent[0]?.page;
  const host = (message) => page.__roamletRtcDispatch(JSON.stringify({ page: token(), ...message }));
  return { page, sent, host, token };
}

const settle = () => new Promise((r) => setImmediate(r));

// A connection whose channel the host has opened, with a limit of 1000 bytes per message.
function openChannel() {
  const p = loadPage();
  const pc = new p.page.RTCPeerConnection({ iceServers: [{ urls: 'stun:127.0.0.1:3478' }, { urls: ['turn:127.0.0.1'], username: 'u', credential: 'c' }] });
  const dc = pc.createDataChannel('pins');
  const seen = [];
  for (const type of ['open', 'message', 'close', 'bufferedamountlow']) dc.addEventListener(type, (e) => seen.push(type === 'message' ? `message:${e.data}` : type));
  p.host({ pc: 1, ev: 'open', maxMessageSize: 1000 });
  return { ...p, pc, dc, seen };
}

describe('page shim', () => {
  test('stays out of the way of a web view that has WebRTC, of a subframe, and of a page without the host', () => {
    const native = function RTCPeerConnection() {};
    assert.equal(loadPage({ native }).page.RTCPeerConnection, native);
    const subframe = loadPage({ top: {} });
    assert.equal(subframe.page.RTCPeerConnection, undefined);
    assert.equal(subframe.page.__roamletRtcDispatch, undefined);
    const bare = { window: undefined };
    bare.window = bare;
    vm.createContext(bare);
    vm.runInContext(source, bare);
    assert.equal(bare.RTCPeerConnection, undefined);
  });

  test('creates its connection on the host with the ICE servers, and negotiates through replies', async () => {
    const { page, sent, host } = loadPage();
    const pc = new page.RTCPeerConnection({ iceServers: [{ urls: 'stun:127.0.0.1:3478' }, { urls: ['turn:127.0.0.1'], username: 'u', credential: 'c' }] });
    assert.deepEqual(sent[0], {
      key: '@ROAMLET_BRIDGE_KEY@', // the host writes its own into the source
      page: sent[0].page,
      op: 'create',
      pc: 1,
      iceServers: [
        { urls: ['stun:127.0.0.1:3478'], username: '', credential: '' },
        { urls: ['turn:127.0.0.1'], username: 'u', credential: 'c' },
      ],
    });
    const offering = pc.createOffer();
    assert.equal(sent[1].op, 'createOffer');
    host({ req: sent[1].req, value: { type: 'offer', sdp: 'v=0 o' } });
    const offer = await offering;
    assert.deepEqual(JSON.parse(JSON.stringify(offer)), { type: 'offer', sdp: 'v=0 o' });

    const setting = pc.setLocalDescription(offer);
    host({ req: sent[2].req, value: { type: 'offer', sdp: 'v=0 o+candidates' } });
    await setting;
    assert.equal(pc.localDescription.sdp, 'v=0 o+candidates');

    // A failure comes back as the error the browser would throw.
    const failing = pc.setRemoteDescription({ type: 'answer', sdp: 'junk' });
    host({ req: sent[3].req, error: { name: 'OperationError', message: 'Failed to parse SessionDescription.' } });
    await assert.rejects(failing, (e) => e.name === 'OperationError' && e.message === 'Failed to parse SessionDescription.');
    assert.equal(pc.remoteDescription, null);
  });

  test('reports gathering with the local description as it grows, and ends it with a null candidate', () => {
    const { page, host } = loadPage();
    const pc = new page.RTCPeerConnection();
    const seen = [];
    pc.addEventListener('icegatheringstatechange', () => seen.push(`state:${pc.iceGatheringState}`));
    pc.onicecandidate = (e) => seen.push(e.candidate ? `candidate:${e.candidate.toJSON().sdpMid}` : 'end');
    host({ pc: 1, ev: 'gathering', state: 'gathering' });
    host({ pc: 1, ev: 'icecandidate', candidate: { candidate: 'candidate:1 1 UDP 1 127.0.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0 }, local: { type: 'offer', sdp: 'with one' } });
    assert.equal(pc.localDescription.sdp, 'with one');
    host({ pc: 1, ev: 'gathering', state: 'complete', local: { type: 'offer', sdp: 'with all' } });
    assert.deepEqual(seen, ['state:gathering', 'candidate:0', 'state:complete', 'end']);
    assert.equal(pc.localDescription.sdp, 'with all');
  });

  test('ignores what the host sends for an earlier page or an unknown request', async () => {
    const { page, sent, host, token } = loadPage();
    const pc = new page.RTCPeerConnection();
    const offering = pc.createOffer();
    page.__roamletRtcDispatch(JSON.stringify({ page: 'earlier', req: sent[1].req, value: { type: 'offer', sdp: 'old' } }));
    page.__roamletRtcDispatch(JSON.stringify({ page: 'earlier', pc: 1, ev: 'gathering', state: 'complete' }));
    host({ req: 999, value: null });
    assert.equal(pc.iceGatheringState, 'new');
    host({ req: sent[1].req, value: { type: 'offer', sdp: 'new' } });
    assert.equal((await offering).sdp, 'new');
    assert.ok(token().length >= 16);
  });

  test('a 33rd connection not yet closed is refused as a browser refuses one, and a closed one frees its place', () => {
    const { page, sent } = loadPage();
    const made = Array.from({ length: 32 }, () => new page.RTCPeerConnection());
    const asked = sent.length;
    for (let i = 0; i < 2; i++) {
      assert.throws(() => new page.RTCPeerConnection(), (e) => e instanceof DOMException && e.name === 'OperationError' && e.message === 'Too many peer connections');
    }
    assert.equal(sent.length, asked); // the host never hears of them
    made[5].close();
    made[5].close(); // twice frees one place only
    const again = new page.RTCPeerConnection();
    assert.equal(sent.at(-1).op, 'create');
    assert.equal(sent.at(-1).pc, again.id);
    assert.throws(() => new page.RTCPeerConnection(), (e) => e.name === 'OperationError');
  });

  test('a channel sends only while open and within the peer\'s size limit', () => {
    const p = loadPage();
    const dc = new p.page.RTCPeerConnection().createDataChannel('pins');
    assert.throws(() => dc.send('early'), (e) => e.name === 'InvalidStateError');
    p.host({ pc: 1, ev: 'open', maxMessageSize: 10 });
    assert.equal(dc.readyState, 'open');
    dc.send('é'.repeat(5)); // 10 bytes
    assert.throws(() => dc.send('é'.repeat(5) + 'x'), (e) => e.name === 'TypeError' && /max-message-size/.test(e.message));
    assert.deepEqual(p.sent.at(-1), { key: '@ROAMLET_BRIDGE_KEY@', page: p.token(), op: 'send', pc: 1, text: 'é'.repeat(5), bytes: 10 });
  });

  test('buffered amount counts what the host has not taken yet, and fires low on the way down', () => {
    const { dc, host, seen } = openChannel();
    dc.bufferedAmountLowThreshold = 500;
    dc.send('a'.repeat(400));
    dc.send('b'.repeat(400));
    assert.equal(dc.bufferedAmount, 800);
    host({ pc: 1, ev: 'buffered', sent: 400, buffered: 300 }); // 400 pending + 300 held: above
    assert.equal(dc.bufferedAmount, 700);
    host({ pc: 1, ev: 'buffered', sent: 400, buffered: 450 }); // 450: crossed
    host({ pc: 1, ev: 'buffered', sent: 0, buffered: 0 }); // already low: no second event
    assert.equal(dc.bufferedAmount, 0);
    assert.deepEqual(seen, ['open', 'bufferedamountlow']);
  });

  test('messages and close reach the channel; closing the connection tells the host and goes quiet', async () => {
    const { pc, dc, host, seen, sent } = openChannel();
    host({ pc: 1, ev: 'message', text: '{"type":"x"}' });
    host({ pc: 1, ev: 'close' });
    host({ pc: 1, ev: 'message', text: 'after close' });
    assert.deepEqual(seen, ['open', 'message:{"type":"x"}', 'close']);
    assert.equal(dc.readyState, 'closed');
    pc.close();
    assert.equal(sent.at(-1).op, 'close');
    await assert.rejects(pc.createOffer(), (e) => e.name === 'InvalidStateError');
  });

  test('the answering side gets the remote channel as a datachannel event', async () => {
    const { page, host } = loadPage();
    const pc = new page.RTCPeerConnection();
    const channels = [];
    pc.addEventListener('datachannel', (e) => channels.push(e.channel));
    host({ pc: 1, ev: 'datachannel', label: 'pins' });
    host({ pc: 1, ev: 'open', maxMessageSize: 262144 });
    await settle();
    assert.equal(channels.length, 1);
    assert.equal(channels[0].label, 'pins');
    assert.equal(channels[0].readyState, 'open');
  });
});
