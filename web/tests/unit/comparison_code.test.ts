// Comparison codes: which fingerprint a description yields, and that both ends get the same digits.
import { describe, expect, it, vi } from 'vitest';

vi.mock('../../shared/core', () => import('./real_core'));

import { comparisonCode, fingerprintOf } from '../../net/comparison_code';

const sdp = (fingerprint: string): string =>
  ['v=0', 'o=- 1 2 IN IP4 127.0.0.1', 'm=application 9 UDP/DTLS/SCTP webrtc-datachannel', fingerprint, 'a=setup:actpass', ''].join('\r\n');
const A = 'a=fingerprint:sha-256 0A:1B:2C:3D';
const B = 'a=fingerprint:sha-256 FF:EE:DD:CC';

describe('comparison codes', () => {
  it.each([
    ['Chromium spelling', A, 'sha-256 0A:1B:2C:3D'],
    ['lower-case hex and an upper-case algorithm', 'a=fingerprint:SHA-256 0a:1b:2c:3d', 'sha-256 0A:1B:2C:3D'],
    ['no fingerprint line', 'a=ice-ufrag:abcd', undefined],
    ['a fingerprint with junk after it', 'a=fingerprint:sha-256 0A:1B <x>', undefined],
  ])('reads the fingerprint of %s', (_case, line, expected) => {
    expect(fingerprintOf(sdp(line))).toBe(expected);
  });

  it('gives both ends the same digits, and other digits when either fingerprint differs', () => {
    const here = comparisonCode(sdp(A), sdp(B));
    expect(here).toMatch(/^\d{4} \d{4}$/);
    // The other end sees the same two descriptions the other way round, spelt its own way.
    expect(comparisonCode(sdp(B.toLowerCase()), sdp(A))).toBe(here);
    expect(comparisonCode(sdp(A), sdp('a=fingerprint:sha-256 FF:EE:DD:CD'))).not.toBe(here);
    expect(comparisonCode(sdp(A), undefined)).toBeUndefined();
  });
});
