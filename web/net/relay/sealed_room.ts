// What a relay room's members say to each other through the relay, sealed under the key derived
// from the room link's secret and password. The relay forwards the sealed text as a connection
// code; it can drop or replay it, but cannot read, forge or turn an offer into an answer.
import { core } from '../../shared/core';

export interface RoomKeys {
  room: string; // the name the relay files the room under
  token: string; // sent as the join's `pw`: the relay checks it as it checks a password
  key: Uint8Array;
}

export type SealedKind = 'offer' | 'answer';

const SEALED_MARK = 'sealed1:';

export const ROOM_ALTERED = "This room's messages were altered";

export function roomKeys(secret: Uint8Array, password: string): RoomKeys {
  return core().derive_room_keys(secret, password);
}

const context = (keys: RoomKeys, kind: SealedKind): string => `roamlet relay ${kind} ${keys.room}`;

export function sealFor(keys: RoomKeys, kind: SealedKind, fields: Record<string, unknown>): string {
  const sealed = core().seal_with_context(JSON.stringify(fields), keys.key, context(keys, kind));
  return `${SEALED_MARK}${sealed.nonce}:${sealed.ciphertext}`;
}

// The fields sealed in `code`, or undefined when it is not a sealed text of this room and kind
// (altered, forged, sealed under another key, or not sealed at all).
export function openFrom(keys: RoomKeys, kind: SealedKind, code: unknown): Record<string, unknown> | undefined {
  if (typeof code !== 'string' || !code.startsWith(SEALED_MARK)) return undefined;
  const [nonce, ciphertext, extra] = code.slice(SEALED_MARK.length).split(':');
  if (nonce === undefined || ciphertext === undefined || extra !== undefined) return undefined;
  try {
    const fields: unknown = JSON.parse(core().open_with_context(ciphertext, nonce, keys.key, context(keys, kind)));
    return typeof fields === 'object' && fields !== null && !Array.isArray(fields) ? (fields as Record<string, unknown>) : undefined;
  } catch {
    return undefined;
  }
}

// Counts what arrived and did not open. A few strays are tolerated (a member with a stale tab);
// past that, or when the first one is not followed by a good message soon, the room is taken as
// tampered with.
export class AlteredCounter {
  private count = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private reported = false;

  constructor(
    private readonly onAltered: () => void,
    private readonly threshold = 3,
    private readonly graceMs = 5000,
  ) {}

  unopened(): void {
    this.count += 1;
    if (this.count >= this.threshold) this.report();
    else this.timer ??= setTimeout(() => this.report(), this.graceMs);
  }

  // A good message came: the strays so far were just strays.
  opened(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
  }

  stop(): void {
    clearTimeout(this.timer);
    this.reported = true;
  }

  private report(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
    if (this.reported) return;
    this.reported = true;
    this.onAltered();
  }
}
