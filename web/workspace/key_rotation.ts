// Key rotation: a new DEK for the open set, with every pin, drawing and attachment sealed again
// under it. The key pair stays; only the wrapped DEK changes.
import { getSet, getSetDrawings, getSetPins, putRotatedSet } from '../store/database';
import type { AttachmentRecord, DrawingRecord, PinRecord } from '../store/records';
import { whileBusy } from './chrome/busy';
import { showToast, toastColors } from '../shared/toast';
import { core } from '../shared/core';
import { broadcast, names, renderUI, withdrawFrom } from '../shared/hooks';
import { resealDrawing, resealPin } from '../shared/reseal';
import { state } from '../shared/state';
import { makeKeyProof } from '../shared/key_guard';
import { generationFields, generationOf, nextGeneration } from '../shared/key_generations';

export const ROTATE_QUESTION = 'Rotate encryption keys? This re-encrypts all data with a new key.';
export const removeQuestion = (name: string): string =>
  `Remove ${name} from this map? The map gets new keys, and ${name} keeps only what it already has.`;
// Records that do not open under the old DEK are left out: they stay as they are in the store.
function resealAll<T>(records: T[], reseal: (r: T) => T): T[] {
  const out: T[] = [];
  for (const record of records) {
    try {
      out.push(reseal(record));
    } catch {
      // Keeps its old sealing.
    }
  }
  return out;
}

export async function rotateSetKeys(): Promise<void> {
  const setId = state.currentSet;
  const oldDek = state.dek;
  if (!setId || !oldDek) return;
  if (!confirm(ROTATE_QUESTION)) return;
  try {
    await whileBusy('Rotating keys…', () => rotate(setId, oldDek));
  } catch (error) {
    // Nothing was stored: the set keeps its old DEK and every record its old sealing.
    console.error('key rotation failed:', error);
    showToast('Key rotation failed');
  }
}

// Removing someone: a rotation that also replaces the key pair (whoever held the old one could
// unwrap every later DEK) and lists the user as removed. The new keys carry a proof, sealed under
// the DEK the remaining peers hold, so that they take the new key pair; the removed user's
// connections are no longer given the set, so the keys never reach them.
export async function removeFromMap(userId: string, name: string): Promise<void> {
  const setId = state.currentSet;
  const oldDek = state.dek;
  if (!setId || !oldDek || userId === '') return;
  if (!confirm(removeQuestion(name))) return;
  try {
    await whileBusy('Removing…', () => rotate(setId, oldDek, userId));
  } catch (error) {
    console.error('removal failed:', error);
    showToast('Removal failed');
  }
}

const stillOpenWith = (setId: string, dek: Uint8Array): boolean => state.currentSet === setId && state.dek === dek;

// With `removeUser`, the key pair is replaced too and the user is listed as removed.
async function rotate(setId: string, oldDek: Uint8Array, removeUser?: string): Promise<void> {
  const set = await getSet(setId);
  if (!set) return;
  const c = core();
  const pins = await getSetPins(setId);
  const drawings = await getSetDrawings(setId);
  // Another set opened meanwhile (its switch has wiped the old DEK), or new keys came from a peer:
  // nothing can be re-sealed with the DEK in hand, and the user hears that nothing was done.
  if (!stillOpenWith(setId, oldDek)) throw new Error('the open map or its keys changed meanwhile');

  const newDek = c.generate_dek();
  let installed = false;
  const pair = removeUser !== undefined ? c.generate_user_keypair() : undefined;
  try {
    const publicKey = pair ? c.encode_hex(pair.public) : set.public_key;
    const secretKey = pair ? c.encode_hex(pair.secret) : set.secret_key;
    const wrapped = c.wrap_dek(newDek, publicKey);
    // Re-sealed in memory first, then stored with the new wrapped DEK in one transaction.
    const resealedPins = resealAll(pins, (p) => resealPin(p, oldDek, newDek));
    const resealedDrawings = resealAll(drawings, (d) => resealDrawing(d, oldDek, newDek));
    // A new key generation, so that peers holding the retired keys cannot bring them back.
    const generation = nextGeneration(generationOf(set));
    const removed = removeUser !== undefined ? [...new Set([...(Array.isArray(set.removed_users) ? (set.removed_users as string[]) : []), removeUser])] : undefined;
    const rotated = {
      ...set,
      public_key: publicKey,
      secret_key: secretKey,
      wrapped_dek: wrapped,
      ...generationFields(generation),
      ...(removed ? { removed_users: removed } : {}),
    };
    await putRotatedSet(rotated, resealedPins, resealedDrawings);
    if (removed) withdrawFrom(setId, removed);
    const proof = pair ? { key_proof: makeKeyProof(setId, publicKey, generation.version, oldDek) } : {};
    if (stillOpenWith(setId, oldDek)) {
      state.dek = newDek;
      installed = true;
      oldDek.fill(0);
    }
    broadcast('keys', {
      set_id: setId,
      name: names().get(setId) || setId.slice(0, 8),
      public_key: rotated.public_key,
      secret_key: rotated.secret_key,
      wrapped_dek: wrapped,
      ...generationFields(generation),
      ...(removed ? { removed_users: removed } : {}),
      ...proof,
    });
  } finally {
    // Held only when it became the open set's DEK; otherwise the store's wrapped copy is the key.
    if (!installed) newDek.fill(0);
    pair?.secret.fill(0);
  }
  await window._loadPins?.();
  await window._loadDrawings?.();
  renderUI();
  window._renderPeerList?.();
  showToast(removeUser !== undefined ? 'Removed from this map' : 'Keys rotated', toastColors.success);
}
