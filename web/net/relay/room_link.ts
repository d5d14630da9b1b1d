// Relay rooms: their names and the links that bring a joiner into one. The link carries the relay
// address and the room, never the password.
import { core } from '../../workspace/core';

const RELAY_MARK = '#relay=';

export interface RoomLink {
  relay: string;
  room: string;
}

// 8 hex digits, "-", 3 hex digits: the front of a fresh random id.
export function makeRoomName(): string {
  return core().generate_uuid().slice(0, 12);
}

// The address as configured (a trailing "/" included), percent-encoded so that any "&", "#" or
// "%" in it survives the fragment.
export function roomLink(relay: string, room: string, where: Pick<Location, 'origin' | 'pathname'> = window.location): string {
  return `${where.origin}${where.pathname}${RELAY_MARK}${encodeURIComponent(relay)}&room=${encodeURIComponent(room)}`;
}

// The relay and room of a "#relay=" fragment, read as query parameters (each value decoded once);
// undefined unless both are there and non-empty.
export function readRoomLink(hash: string): RoomLink | undefined {
  if (!hash.startsWith(RELAY_MARK)) return undefined;
  const params = new URLSearchParams(hash.slice(1));
  const relay = params.get('relay') ?? '';
  const room = params.get('room') ?? '';
  return relay !== '' && room !== '' ? { relay, room } : undefined;
}
