// What each connection has made this side do, counted against its caps.
import { limits } from '../limits';

interface Counts {
  userId?: string; // the first user id the connection announced; it cannot change
  answeredPeerInfo?: boolean; // its first peer_info was answered with ours
  longChunks?: boolean; // its peer_info said it takes chunks of a whole data channel message
  setsCreated: number;
  lastRequest?: number; // when a request for a push from it was last acted on
  requestWaiting?: ReturnType<typeof setTimeout>; // a request held for the next free moment
}

const counts = new Map<string, Counts>();
// Offers made for mesh introductions and not yet answered, with their expiry timers.
const pendingMeshOffers = new Map<string, ReturnType<typeof setTimeout>>();

const of = (connId: string): Counts => {
  let entry = counts.get(connId);
  if (!entry) counts.set(connId, (entry = { setsCreated: 0 }));
  return entry;
};

// False when the connection already announced another user id.
export function claimUserId(connId: string, userId: string): boolean {
  const entry = of(connId);
  if (entry.userId === undefined) entry.userId = userId;
  return entry.userId === userId;
}

// True the first time only: the connection's first peer_info is answered, later ones are not.
export function firstPeerInfo(connId: string): boolean {
  const entry = of(connId);
  if (entry.answeredPeerInfo) return false;
  entry.answeredPeerInfo = true;
  return true;
}

// A peer takes long chunks once it said it takes slices of at least `chunkLength` characters.
export function notePeerChunkLength(connId: string, value: unknown): void {
  if (Number.isSafeInteger(value) && (value as number) >= limits.chunkLength) of(connId).longChunks = true;
}

export const takesLongChunks = (connId: string): boolean => counts.get(connId)?.longChunks === true;

// Counts a set created from this connection's keys; false once it has made its share.
export function mayCreateSet(connId: string): boolean {
  const entry = of(connId);
  if (entry.setsCreated >= limits.setsCreatedPerConnection) return false;
  entry.setsCreated += 1;
  return true;
}

export const meshOffersPending = (): number => pendingMeshOffers.size;

// An offer made for a mesh introduction: if no answer comes in time, `expire` ends it, so that an
// introduction nobody completes holds no connection.
export function trackMeshOffer(connId: string, expire: () => void, ms = 30_000): void {
  pendingMeshOffers.set(
    connId,
    setTimeout(() => {
      pendingMeshOffers.delete(connId);
      expire();
    }, ms),
  );
}

export function meshOfferAnswered(connId: string): void {
  clearTimeout(pendingMeshOffers.get(connId));
  pendingMeshOffers.delete(connId);
}

// A connection over one of its caps is cut off: messages of it that were still on their way when
// it closed are dropped, not acted on (nor counted as a second offence). The mark outlives the
// connection's end and is cleared when a new connection opens under the same id.
const cut = new Set<string>();

export function cutOff(connId: string): boolean {
  if (cut.has(connId)) return false;
  cut.add(connId);
  return true;
}

export const isCutOff = (connId: string): boolean => cut.has(connId);

export function connectionOpened(connId: string): void {
  cut.delete(connId);
}

// A push asked for by a connection: at once when it asked nothing for a second, else once at the
// end of that second, however many requests came meanwhile. A flood of requests costs a push a
// second, an honest peer's occasional request costs what it did.
export function pushOnRequest(connId: string, push: () => void, now = Date.now(), gapMs = 1000): void {
  const entry = of(connId);
  if (entry.requestWaiting !== undefined) return;
  const wait = entry.lastRequest === undefined ? 0 : entry.lastRequest + gapMs - now;
  if (wait <= 0) {
    entry.lastRequest = now;
    push();
    return;
  }
  entry.requestWaiting = setTimeout(() => {
    entry.requestWaiting = undefined;
    entry.lastRequest = Date.now();
    push();
  }, wait);
}

export function forgetConnection(connId: string): void {
  clearTimeout(counts.get(connId)?.requestWaiting);
  counts.delete(connId);
  meshOfferAnswered(connId);
}
