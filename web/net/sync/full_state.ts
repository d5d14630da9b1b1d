// The full copy of a set that goes to peers when a channel opens, after a host's handshake, when a
// peer asks for it, and after this side caught up with a rotation it had missed.
import { getSet, getSetDrawings, getSetPins, getSetSettings, getSetTombstones } from '../../store/database';
import type { Tombstone } from '../../store/records';
import { names } from '../../shared/hooks';
import { isMapCenter } from '../../shared/map_values';
import { state } from '../../shared/state';
import { hasConnections } from '../connections';
import { generationFields, generationOf } from '../../shared/key_generations';
import { isGiven, removedFrom, userOf } from './given_sets';
import { afterQueued, broadcastMessage } from './send';

// Pushes asked for while an equal one is still on its way (read, or waiting in an outbox) are one
// follow-up push, however many were asked.
const pushing = new Map<string, { again: boolean }>();

// Goes only to connections given the set (see given_sets.ts), never to a user removed from it.
export async function pushFullState(setId: string | undefined = state.currentSet, connId?: string): Promise<void> {
  if (!hasConnections() || setId === undefined) return;
  const key = `${setId}\u0000${connId ?? ''}`;
  const running = pushing.get(key);
  if (running) {
    running.again = true;
    return;
  }
  const entry = { again: false };
  pushing.set(key, entry);
  const finished = (): void => {
    pushing.delete(key);
    if (entry.again) void pushFullState(setId, connId).catch((error: unknown) => console.error('push failed:', error));
  };
  try {
    await pushOnce(setId, connId);
  } catch (error) {
    finished();
    throw error;
  }
  afterQueued(finished, connId, (id) => isGiven(id, setId));
}

async function pushOnce(setId: string, connId: string | undefined): Promise<void> {
  const removed = await removedFrom(setId);
  for (const id of state.givenSets.keys()) {
    const userId = userOf(id);
    if (userId !== undefined && removed.has(userId)) state.givenSets.get(id)?.delete(setId);
  }
  const send = (type: string, data: Record<string, unknown>): void => broadcastMessage(type, data, connId, setId);
  const set = await getSet(setId);
  if (set) {
    send(
      'keys',
      {
        set_id: setId,
        name: names().get(setId) || setId.slice(0, 8),
        public_key: set.public_key,
        secret_key: set.secret_key,
        wrapped_dek: set.wrapped_dek,
        ...generationFields(generationOf(set)),
        ...(Array.isArray(set.removed_users) && set.removed_users.length > 0 ? { removed_users: set.removed_users } : {}),
      },
    );
  }
  // Deletions first, so that the receiver, merging the records after them, does not answer with
  // copies of what was deleted here.
  const tombstones = await getSetTombstones(setId);
  if (tombstones.length > 0) send('sync_tombstones', { set_id: setId, data: tombstones.map(wireTombstone) });
  send('sync_pins', { set_id: setId, data: await getSetPins(setId) });
  send('sync_drawings', { set_id: setId, data: await getSetDrawings(setId) });
  // A view is stamped with the open set: a push of another set leaves it out.
  const map = state.map;
  if (map && setId === state.currentSet) {
    const settings = await getSetSettings(setId);
    const c = map.getCenter();
    const center = settings && isMapCenter(settings.map_center) ? settings.map_center : [c.lat, c.lng];
    const zoom = settings && typeof settings.map_zoom === 'number' && settings.map_zoom !== 0 ? settings.map_zoom : map.getZoom();
    send('map_view', { center, zoom });
  }
}

// A tombstone as it travels: the stored record without its local key.
export function wireTombstone({ key: _key, ...tomb }: Tombstone): Omit<Tombstone, 'key'> {
  return tomb;
}
