// Who may change a set's keys. For a set this side holds, `keys` are taken only with the same key
// pair (a rotation keeps it), or with a new key pair and a proof that the sender holds the set's
// current DEK: the new public key and generation sealed under that DEK. Anyone else who merely
// knows the set's id gets nothing.
import type { SetRecord } from '../store/records';
import { core } from './core';

type Fields = Record<string, unknown>;

export interface KeyProof {
  ciphertext: string;
  nonce: string;
}

const proofText = (setId: string, publicKey: string, keyVersion: unknown): string =>
  JSON.stringify({ set_id: setId, public_key: publicKey, key_version: typeof keyVersion === 'number' ? keyVersion : 0 });

// Sealed by the side that changes the key pair, under the DEK the receivers hold now.
export function makeKeyProof(setId: string, publicKey: string, keyVersion: number, currentDek: Uint8Array): KeyProof {
  return core().encrypt_geojson(proofText(setId, publicKey, keyVersion), currentDek);
}

export const samePair = (data: Fields, set: SetRecord): boolean => data.public_key === set.public_key && data.secret_key === set.secret_key;

export function provesCurrentDek(setId: string, data: Fields, currentDek: Uint8Array | undefined): boolean {
  const proof = data.key_proof;
  if (!currentDek || typeof proof !== 'object' || proof === null) return false;
  const { ciphertext, nonce } = proof as Fields;
  if (typeof ciphertext !== 'string' || typeof nonce !== 'string' || ciphertext.length > 1024) return false;
  try {
    return core().decrypt_geojson(ciphertext, nonce, currentDek) === proofText(setId, data.public_key as string, data.key_version);
  } catch {
    return false;
  }
}

// A public key that is not the secret key's would let whoever chose it receive the next DEK.
export function keysBelongTogether(publicKey: string, secretKey: string): boolean {
  try {
    const c = core();
    // Both read as the core reads hex (leniently), so that any spelling of the right key passes.
    return c.public_key_of(secretKey) === c.encode_hex(c.decode_hex(publicKey));
  } catch {
    return false;
  }
}
