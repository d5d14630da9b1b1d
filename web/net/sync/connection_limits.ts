// What each connection has made this side do, counted against its caps.
import { limits } from '../limits';

interface Counts {
  userId?: string; // the first user id the connection announced; it cannot change
  setsCreated: number;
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

export function forgetConnection(connId: string): void {
  counts.delete(connId);
  meshOfferAnswered(connId);
}
