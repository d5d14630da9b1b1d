import { describe, expect, it } from 'vitest';
import { keepsSdpLine, leanSdp } from '../../net/connection_codes';
import { compactCode, descriptionFromCode, parseConnectionCode } from '../../net/connections';

const FINGERPRINT =
  'a=fingerprint:sha-256 AB:84:53:08:BF:AE:B7:9E:FE:E3:69:97:12:1B:0E:9D:BD:2C:40:8F:E0:3C:6E:DD:49:9B:0B:00:B9:CB:1C:49';

// Chromium's offer for a data channel (loopback, camera allowed, so raw addresses), as made.
const CHROMIUM_OFFER = [
  'v=0',
  'o=- 2936184373229289166 2 IN IP4 127.0.0.1',
  's=-',
  't=0 0',
  'a=group:BUNDLE 0',
  'a=extmap-allow-mixed',
  'a=msid-semantic: WMS',
  'm=application 38777 UDP/DTLS/SCTP webrtc-datachannel',
  'c=IN IP4 127.0.0.1',
  'a=candidate:653334418 1 udp 2122260223 127.0.0.1 38777 typ host generation 0 network-id 1 network-cost 50',
  'a=candidate:3629892358 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active generation 0 network-id 1 network-cost 50',
  'a=ice-ufrag:fWKc',
  'a=ice-pwd:PO06izxZ7tigZXtH3SboUsas',
  'a=ice-options:trickle',
  FINGERPRINT,
  'a=setup:actpass',
  'a=mid:0',
  'a=sctp-port:5000',
  'a=max-message-size:262144',
  '',
].join('\r\n');

describe('SDP lines in compact codes', () => {
  it.each([
    // What a data channel needs to connect: session, transport, DTLS and ICE credentials.
    ['v=0', true],
    ['o=- 2936184373229289166 2 IN IP4 127.0.0.1', true],
    ['s=-', true],
    ['t=0 0', true],
    ['a=group:BUNDLE 0', true],
    ['m=application 38777 UDP/DTLS/SCTP webrtc-datachannel', true],
    ['c=IN IP4 127.0.0.1', true],
    ['a=ice-ufrag:fWKc', true],
    ['a=ice-pwd:PO06izxZ7tigZXtH3SboUsas', true],
    ['a=ice-options:trickle', true],
    [FINGERPRINT, true],
    ['a=setup:actpass', true],
    ['a=mid:0', true],
    ['a=sctp-port:5000', true],
    ['a=max-message-size:262144', true],
    ['a=end-of-candidates', true],
    // Candidates the other side can reach or use: UDP of every kind, TCP that listens.
    ['a=candidate:653334418 1 udp 2122260223 127.0.0.1 38777 typ host generation 0 network-id 1 network-cost 50', true],
    ['a=candidate:1 1 udp 2113937151 4f1c3a2e-7d0b-4c1e-9a51-3c2f1e0d9b7a.local 54400 typ host generation 0 network-cost 999', true],
    ['a=candidate:842163049 1 udp 1677729535 203.0.113.7 61234 typ srflx raddr 0.0.0.0 rport 0 generation 0 network-cost 999', true],
    ['a=candidate:3 1 udp 41885439 198.51.100.9 50000 typ relay raddr 203.0.113.7 rport 61234 generation 0', true],
    ['a=candidate:3 1 TCP 1010827519 127.0.0.1 41549 typ host tcptype passive', true],
    ['a=candidate:9 1 TCP 1010827000 127.0.0.1 41550 typ host tcptype so', true],
    // Unknown lines stay: the other side decides what they mean.
    ['a=x-anything-new', true],
    // RTP and media-stream lines, and TCP candidates that only dial out.
    ['a=extmap-allow-mixed', false],
    ['a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level', false],
    ['a=msid-semantic: WMS', false],
    ['a=msid-semantic:WMS *', false],
    ['a=candidate:3629892358 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active generation 0 network-id 1 network-cost 50', false],
    ['a=candidate:2 1 TCP 1015021823 127.0.0.1 9 typ host tcptype active', false],
  ])('%s → kept: %s', (line, kept) => {
    expect(keepsSdpLine(line)).toBe(kept);
  });

  it('leaves out whole lines only, keeping the others in order with their line ends', () => {
    const activeTcp = CHROMIUM_OFFER.split('\r\n').find((line) => line.includes('tcptype active'))!;
    const lean = leanSdp(CHROMIUM_OFFER);
    expect(lean).toBe(
      CHROMIUM_OFFER.replace('a=extmap-allow-mixed\r\n', '').replace('a=msid-semantic: WMS\r\n', '').replace(`${activeTcp}\r\n`, ''),
    );
    expect(lean.endsWith('a=max-message-size:262144\r\n')).toBe(true);
    // Bare line feeds stay bare; a description with nothing to leave out is returned as it was.
    expect(leanSdp('v=0\na=extmap-allow-mixed\ns=-\n')).toBe('v=0\ns=-\n');
    expect(leanSdp(lean)).toBe(lean);
    expect(leanSdp('')).toBe('');
  });
});

describe('compact codes', () => {
  it('carry the lean SDP, which reads back as a bare description', () => {
    for (const type of ['offer', 'answer'] as const) {
      const code = compactCode(type, '7', CHROMIUM_OFFER);
      expect(code.startsWith(`${type[0]}|7|`)).toBe(true);
      const parsed = parseConnectionCode(code);
      expect(parsed).toMatchObject({ type, connId: '7' });
      expect(descriptionFromCode(parsed)).toEqual({ type, sdp: leanSdp(CHROMIUM_OFFER) });
    }
  });
});
