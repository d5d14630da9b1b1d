// The comparison code of a connection: eight digits from the DTLS fingerprints of both ends, shown
// on both sides. Codes carried over another app (or a QR code) could be swapped on the way by
// someone who then sits between the two ends; the two screens then show different digits.
import { core } from '../shared/core';

// The first certificate fingerprint of a session description, as "<algorithm> <HEX:HEX...>" in one
// spelling whatever the case the sender used; undefined when there is none.
export function fingerprintOf(sdp: string | undefined): string | undefined {
  if (!sdp) return undefined;
  const match = /^a=fingerprint:(\S+)\s+([0-9A-Fa-f:]+)\s*$/m.exec(sdp);
  return match ? `${match[1]!.toLowerCase()} ${match[2]!.toUpperCase()}` : undefined;
}

// "1234 5678", or undefined while either description is missing or carries no fingerprint.
export function comparisonCode(localSdp: string | undefined, remoteSdp: string | undefined): string | undefined {
  const local = fingerprintOf(localSdp);
  const remote = fingerprintOf(remoteSdp);
  if (local === undefined || remote === undefined) return undefined;
  const digits = core().comparison_code(local, remote);
  return `${digits.slice(0, 4)} ${digits.slice(4)}`;
}
