// RTCPeerConnection for a web view built without WebRTC: every connection lives in the host
// (a native peer connection with one data channel), reached through the script message handler
// "roamletRtc". The host answers and reports events by calling the dispatch function below with
// one JSON text. Defined only when the web view has no RTCPeerConnection of its own, and only in
// the top frame.
(() => {
  'use strict';
  if (typeof window.RTCPeerConnection !== 'undefined') return;
  // The host injects this into the top frame alone; should it ever reach a subframe, it stays
  // out, as the key below must not reach one.
  if (window.self !== window.top) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.roamletRtc;
  if (!handler) return;
  // Held now, so that nothing the page does later can redirect what reaches the host.
  const postMessage = handler.postMessage.bind(handler);
  // Drawn by the host per window and written here. Every frame of the page can post to the
  // handler and the host cannot tell which one did, so it serves only messages that carry this.
  const key = '@ROAMLET_BRIDGE_KEY@';
  // Drawn per page load: the host keys connections by it, and this page ignores what belongs to
  // an earlier one.
  const page =
    typeof crypto.randomUUID === 'function' ? crypto.randomUUID() : String(Math.random()).slice(2) + String(Date.now());
  const post = (message) => postMessage({ ...message, key, page });
  // The host's cap (page_bridge.hpp): connections not closed yet, whatever their state.
  const maxConnections = 32;

  const peers = new Map(); // connection id -> RTCPeerConnection
  const replies = new Map(); // request id -> { resolve, reject }
  let nextPeer = 0;
  let nextRequest = 0;

  const utf8Length = (text) => {
    let bytes = 0;
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c < 0x80) bytes += 1;
      else if (c < 0x800) bytes += 2;
      else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
        bytes += 4;
        i++;
      } else bytes += 3;
    }
    return bytes;
  };

  const domError = (error) => {
    if (error.name === 'TypeError') return new TypeError(error.message);
    return new DOMException(error.message, error.name || 'OperationError');
  };

  // Emits `type` to listeners and to the matching on<type> property, as the built-in objects do.
  const emit = (target, event) => {
    const property = target['on' + event.type];
    if (typeof property === 'function') {
      try {
        property.call(target, event);
      } catch (error) {
        setTimeout(() => {
          throw error;
        });
      }
    }
    target.dispatchEvent(event);
  };

  const eventWith = (type, fields) => {
    const event = new Event(type);
    for (const [name, value] of Object.entries(fields)) Object.defineProperty(event, name, { value, enumerable: true });
    return event;
  };

  class RTCSessionDescription {
    constructor(init = {}) {
      this.type = init.type;
      this.sdp = init.sdp === undefined ? '' : String(init.sdp);
    }
    toJSON() {
      return { type: this.type, sdp: this.sdp };
    }
  }

  class RTCIceCandidate {
    constructor(init = {}) {
      if (init.sdpMid == null && init.sdpMLineIndex == null) {
        throw new TypeError("Failed to construct 'RTCIceCandidate': sdpMid and sdpMLineIndex are both null.");
      }
      this.candidate = init.candidate === undefined ? '' : String(init.candidate);
      this.sdpMid = init.sdpMid == null ? null : String(init.sdpMid);
      this.sdpMLineIndex = init.sdpMLineIndex == null ? null : Number(init.sdpMLineIndex);
      this.usernameFragment = init.usernameFragment == null ? null : String(init.usernameFragment);
    }
    toJSON() {
      return {
        candidate: this.candidate,
        sdpMid: this.sdpMid,
        sdpMLineIndex: this.sdpMLineIndex,
        usernameFragment: this.usernameFragment,
      };
    }
  }

  class RTCDataChannel extends EventTarget {
    #pc;
    #label;
    #state = 'connecting';
    #pending = 0; // bytes handed to the host and not yet reported back
    #hostBuffered = 0; // what the host's channel still holds
    #threshold = 0;
    #maxMessageSize = 65536;

    constructor(pc, label) {
      super();
      this.#pc = pc;
      this.#label = label;
      this.onopen = null;
      this.onmessage = null;
      this.onclose = null;
      this.onerror = null;
      this.onbufferedamountlow = null;
      this.binaryType = 'blob';
    }
    get label() {
      return this.#label;
    }
    get ordered() {
      return true;
    }
    get protocol() {
      return '';
    }
    get readyState() {
      return this.#state;
    }
    get bufferedAmount() {
      return this.#pending + this.#hostBuffered;
    }
    get bufferedAmountLowThreshold() {
      return this.#threshold;
    }
    set bufferedAmountLowThreshold(value) {
      this.#threshold = Math.max(0, Math.floor(Number(value) || 0));
    }

    send(data) {
      if (this.#state !== 'open') {
        throw new DOMException(
          "Failed to execute 'send' on 'RTCDataChannel': RTCDataChannel.readyState is not 'open'",
          'InvalidStateError',
        );
      }
      if (typeof data !== 'string') throw new TypeError('Only text messages can be sent on this channel');
      const bytes = utf8Length(data);
      if (bytes > this.#maxMessageSize) {
        throw new TypeError("Failed to execute 'send' on 'RTCDataChannel': Trying to send message larger than max-message-size");
      }
      this.#pending += bytes;
      post({ op: 'send', pc: this.#pc.id, text: data, bytes });
    }

    close() {
      if (this.#state === 'closing' || this.#state === 'closed') return;
      this.#state = 'closing';
      post({ op: 'closeChannel', pc: this.#pc.id });
    }

    // From the host.
    _open(maxMessageSize) {
      if (this.#state !== 'connecting') return;
      if (maxMessageSize > 0) this.#maxMessageSize = maxMessageSize;
      this.#state = 'open';
      emit(this, new Event('open'));
    }
    _message(text) {
      if (this.#state !== 'open') return;
      emit(this, new MessageEvent('message', { data: text }));
    }
    _closed() {
      if (this.#state === 'closed') return;
      this.#state = 'closed';
      this.#pending = 0;
      this.#hostBuffered = 0;
      emit(this, new Event('close'));
    }
    // Silently, as a connection closed by its own page ends its channel.
    _drop() {
      this.#state = 'closed';
      this.#pending = 0;
      this.#hostBuffered = 0;
    }
    // The host has taken `sent` bytes and holds `buffered`; crossing down to the threshold fires.
    _buffered(sent, buffered) {
      const before = this.bufferedAmount;
      this.#pending = Math.max(0, this.#pending - sent);
      this.#hostBuffered = buffered;
      const after = this.bufferedAmount;
      if (this.#state === 'open' && before > this.#threshold && after <= this.#threshold) {
        emit(this, new Event('bufferedamountlow'));
      }
    }
  }

  class RTCPeerConnection extends EventTarget {
    #id;
    #channel = null;
    #local = null;
    #remote = null;
    #gathering = 'new';
    #closed = false;

    constructor(configuration = {}) {
      if (peers.size >= maxConnections) throw new DOMException('Too many peer connections', 'OperationError');
      super();
      this.#id = ++nextPeer;
      this.onicecandidate = null;
      this.onicegatheringstatechange = null;
      this.ondatachannel = null;
      this.onconnectionstatechange = null;
      const servers = Array.isArray(configuration && configuration.iceServers) ? configuration.iceServers : [];
      const iceServers = servers.map((server) => {
        const urls = server.urls !== undefined ? server.urls : server.url;
        return {
          urls: (Array.isArray(urls) ? urls : urls === undefined ? [] : [urls]).map(String),
          username: server.username === undefined ? '' : String(server.username),
          credential: server.credential === undefined ? '' : String(server.credential),
        };
      });
      peers.set(this.#id, this);
      post({ op: 'create', pc: this.#id, iceServers });
    }

    get id() {
      return this.#id;
    }
    get localDescription() {
      return this.#local;
    }
    get remoteDescription() {
      return this.#remote;
    }
    get currentLocalDescription() {
      return this.#local;
    }
    get currentRemoteDescription() {
      return this.#remote;
    }
    get iceGatheringState() {
      return this.#gathering;
    }
    get signalingState() {
      return this.#closed ? 'closed' : 'stable';
    }

    #request(op, fields = {}) {
      if (this.#closed) {
        return Promise.reject(new DOMException('The RTCPeerConnection\'s signalingState is \'closed\'.', 'InvalidStateError'));
      }
      const req = ++nextRequest;
      return new Promise((resolve, reject) => {
        replies.set(req, { resolve, reject });
        post({ op, pc: this.#id, req, ...fields });
      });
    }

    createDataChannel(label, options = {}) {
      if (this.#closed) {
        throw new DOMException("Failed to execute 'createDataChannel' on 'RTCPeerConnection': The RTCPeerConnection's signalingState is 'closed'.", 'InvalidStateError');
      }
      if (this.#channel) throw new DOMException('This connection carries one data channel only.', 'OperationError');
      this.#channel = new RTCDataChannel(this, String(label));
      post({ op: 'createDataChannel', pc: this.#id, label: String(label) });
      return this.#channel;
    }

    async createOffer() {
      return new RTCSessionDescription(await this.#request('createOffer'));
    }
    async createAnswer() {
      return new RTCSessionDescription(await this.#request('createAnswer'));
    }

    async setLocalDescription(description) {
      const d = description || (this.#remote && this.#remote.type === 'offer' ? await this.createAnswer() : await this.createOffer());
      const local = await this.#request('setLocalDescription', { description: { type: d.type, sdp: d.sdp } });
      this.#local = new RTCSessionDescription(local || d);
    }

    async setRemoteDescription(description) {
      const d = { type: String(description.type), sdp: String(description.sdp) };
      await this.#request('setRemoteDescription', { description: d });
      this.#remote = new RTCSessionDescription(d);
    }

    async addIceCandidate(candidate) {
      if (!candidate || !candidate.candidate) return; // end of candidates
      const c = candidate instanceof RTCIceCandidate ? candidate : new RTCIceCandidate(candidate);
      await this.#request('addIceCandidate', {
        candidate: { candidate: c.candidate, sdpMid: c.sdpMid === null ? '' : c.sdpMid, sdpMLineIndex: c.sdpMLineIndex ?? 0 },
      });
    }

    close() {
      if (this.#closed) return;
      this.#closed = true;
      this.#gathering = 'complete';
      if (this.#channel) this.#channel._drop();
      peers.delete(this.#id);
      post({ op: 'close', pc: this.#id });
    }

    // From the host.
    _event(message) {
      if (message.local) this.#local = new RTCSessionDescription(message.local);
      switch (message.ev) {
        case 'icecandidate':
          emit(this, eventWith('icecandidate', { candidate: message.candidate ? new RTCIceCandidate(message.candidate) : null }));
          break;
        case 'gathering':
          if (this.#gathering === message.state) break;
          this.#gathering = message.state;
          emit(this, new Event('icegatheringstatechange'));
          if (message.state === 'complete') emit(this, eventWith('icecandidate', { candidate: null }));
          break;
        case 'datachannel':
          if (this.#channel) break;
          this.#channel = new RTCDataChannel(this, message.label);
          emit(this, eventWith('datachannel', { channel: this.#channel }));
          break;
        case 'open':
          if (this.#channel) this.#channel._open(message.maxMessageSize);
          break;
        case 'message':
          if (this.#channel) this.#channel._message(message.text);
          break;
        case 'buffered':
          if (this.#channel) this.#channel._buffered(message.sent || 0, message.buffered || 0);
          break;
        case 'close':
          if (this.#channel) this.#channel._closed();
          break;
      }
    }
  }

  const dispatch = (text) => {
    const message = JSON.parse(text);
    if (message.page !== page) return;
    if (message.req !== undefined) {
      const waiting = replies.get(message.req);
      if (!waiting) return;
      replies.delete(message.req);
      if (message.error) waiting.reject(domError(message.error));
      else waiting.resolve(message.value);
      return;
    }
    const pc = peers.get(message.pc);
    if (pc) pc._event(message);
  };

  const define = (name, value) =>
    Object.defineProperty(window, name, { value, writable: false, configurable: false, enumerable: false });
  define('__roamletRtcDispatch', dispatch);
  window.RTCPeerConnection = RTCPeerConnection;
  window.RTCSessionDescription = RTCSessionDescription;
  window.RTCIceCandidate = RTCIceCandidate;
  window.RTCDataChannel = RTCDataChannel;
})();
