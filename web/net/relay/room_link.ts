// Relay room links. Today's links carry the relay address and a random room secret; the room's
// name, its access token and the key that seals its offers and answers are all derived from that
// secret (and the password), so the relay never learns it. Links of the older kind carry a room
// name instead and are still read.
const RELAY_MARK = '#relay=';
const SECRET_BYTES = 32;
const MIN_SECRET_BYTES = 16;

export type RoomLink = { relay: string; secret: Uint8Array } | { relay: string; room: string };

export function makeRoomSecret(): Uint8Array {
  return crypto.getRandomValues(new Uint8Array(SECRET_BYTES));
}

function base64url(bytes: Uint8Array): string {
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function fromBase64url(text: string): Uint8Array | undefined {
  if (!/^[A-Za-z0-9_-]+$/.test(text)) return undefined;
  try {
    return Uint8Array.from(atob(text.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0));
  } catch {
    return undefined;
  }
}

// The address as configured (a trailing "/" included), percent-encoded so that any "&", "#" or
// "%" in it survives the fragment. The fragment never reaches a server.
export function roomLink(relay: string, secret: Uint8Array, where: Pick<Location, 'origin' | 'pathname'> = window.location): string {
  return `${where.origin}${where.pathname}${RELAY_MARK}${encodeURIComponent(relay)}&key=${base64url(secret)}`;
}

// The relay and room of a "#relay=" fragment, read as query parameters (each value decoded once).
// A `key` must read as a secret of at least 16 bytes; without one, an older link's `room` is
// taken. Undefined when neither is usable.
export function readRoomLink(hash: string): RoomLink | undefined {
  if (!hash.startsWith(RELAY_MARK)) return undefined;
  const params = new URLSearchParams(hash.slice(1));
  const relay = params.get('relay') ?? '';
  if (relay === '') return undefined;
  const key = params.get('key');
  if (key !== null) {
    const secret = fromBase64url(key);
    return secret && secret.length >= MIN_SECRET_BYTES ? { relay, secret } : undefined;
  }
  const room = params.get('room') ?? '';
  return room !== '' ? { relay, room } : undefined;
}
