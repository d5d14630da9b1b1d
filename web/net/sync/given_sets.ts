// Which sets each connection may receive. Being connected is not enough: a set goes to a peer only
// when it was open as their pairing completed, when the peer proved to hold it (keys accepted from
// it), or when the user chose to share it; a user removed from a set never gets it again.
import { getSet } from '../../store/database';
import { state } from '../../shared/state';

// Shares the user declined, per set and user id, for this session.
const declined = new Set<string>();
const declineKey = (setId: string, userId: string): string => `${setId}\u0000${userId}`;

export const userOf = (connId: string): string | undefined => state.peers.get(connId)?.userId;

export function giveSet(connId: string, setId: string | undefined): void {
  if (setId === undefined) return;
  let sets = state.givenSets.get(connId);
  if (!sets) state.givenSets.set(connId, (sets = new Set()));
  sets.add(setId);
}

export const isGiven = (connId: string, setId: string | undefined): boolean => setId !== undefined && state.givenSets.get(connId)?.has(setId) === true;

export function forgetGiven(connId: string): void {
  state.givenSets.delete(connId);
}

export function declineShare(setId: string, connId: string): void {
  const userId = userOf(connId);
  if (userId !== undefined) declined.add(declineKey(setId, userId));
}

const hasDeclined = (setId: string, connId: string): boolean => {
  const userId = userOf(connId);
  return userId !== undefined && declined.has(declineKey(setId, userId));
};

// Users removed from a set are listed in its record; they never get it again.
export async function removedFrom(setId: string): Promise<ReadonlySet<string>> {
  const set = await getSet(setId);
  const list = set?.removed_users;
  return new Set(Array.isArray(list) ? list.filter((u): u is string => typeof u === 'string') : []);
}

export async function isRemoved(setId: string | undefined, connId: string): Promise<boolean> {
  const userId = userOf(connId);
  return setId !== undefined && userId !== undefined && (await removedFrom(setId)).has(userId);
}

// Connected peers that have not been given this set and were not refused it: those the user is
// asked about when the set opens.
export async function connectionsToAsk(setId: string, open: readonly string[]): Promise<string[]> {
  const removed = await removedFrom(setId);
  return open.filter((connId) => {
    const userId = userOf(connId);
    return !isGiven(connId, setId) && !hasDeclined(setId, connId) && !(userId !== undefined && removed.has(userId));
  });
}

// After a removal: the removed users' connections no longer have the set.
export function withdrawFrom(setId: string, userIds: Iterable<string>): void {
  const removed = new Set(userIds);
  for (const [connId, sets] of state.givenSets) {
    const userId = userOf(connId);
    if (userId !== undefined && removed.has(userId)) sets.delete(setId);
  }
}
