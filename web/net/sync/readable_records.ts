// Guards a set's readable records against copies sealed under a DEK the set no longer uses (a peer
// that missed a rotation pushes those), and brings local records to a newly received DEK.
import { getSet, getSetDrawings, getSetPins } from '../../store/database';
import type { DrawingRecord, PinRecord } from '../../store/records';
import type { AnyRecord, RecordKind } from '../../store/revisions';
import { core } from '../../shared/core';
import { resealDrawing, resealPin } from '../../shared/reseal';
import { state } from '../../shared/state';

export type { RecordKind } from '../../store/revisions';

export function opens(kind: RecordKind, record: AnyRecord, dek: Uint8Array): boolean {
  try {
    if (kind === 'pins') core().decrypt_pin_data((record as PinRecord).ciphertext, record.nonce, dek);
    else core().decrypt_geojson((record as DrawingRecord).encrypted_geojson, record.nonce, dek);
    return true;
  } catch {
    return false;
  }
}

// The set's DEK: the one in use for the open set, else unwrapped from the stored record. `release`
// wipes a DEK unwrapped here; undefined when the set has no keys that open.
export async function setDek(setId: string): Promise<{ dek: Uint8Array; release: () => void } | undefined> {
  if (setId === state.currentSet && state.dek) return { dek: state.dek, release: () => undefined };
  const set = await getSet(setId);
  if (!set) return undefined;
  try {
    const dek = core().unwrap_dek(set.wrapped_dek, set.secret_key);
    return { dek, release: () => dek.fill(0) };
  } catch {
    return undefined;
  }
}

// Whether a copy opens under the set's DEK, remembered per copy for one merge. Without a DEK
// (keys that do not open) every copy counts as readable: the version alone decides.
export function readableUnder<T extends AnyRecord>(kind: RecordKind, dek: Uint8Array | undefined): (record: T) => boolean {
  if (!dek) return () => true;
  const known = new Map<T, boolean>();
  return (record) => {
    let result = known.get(record);
    if (result === undefined) {
      result = opens(kind, record, dek);
      known.set(record, result);
    }
    return result;
  };
}

// The set's stored records that open under `oldDek` but not under `newDek`, sealed again under
// `newDek` (revision kept: the content is the same): what a peer holds from before a rotation that
// it learnt of late.
export async function resealedForNewDek(setId: string, oldDek: Uint8Array, newDek: Uint8Array): Promise<{ pins: PinRecord[]; drawings: DrawingRecord[] }> {
  const pins: PinRecord[] = [];
  for (const pin of await getSetPins(setId)) {
    if (opens('pins', pin, newDek) || !opens('pins', pin, oldDek)) continue;
    try {
      pins.push(resealPin(pin, oldDek, newDek));
    } catch {
      // An attachment that does not open: the pin keeps its old sealing.
    }
  }
  const drawings: DrawingRecord[] = [];
  for (const drawing of await getSetDrawings(setId)) {
    if (opens('drawings', drawing, newDek) || !opens('drawings', drawing, oldDek)) continue;
    try {
      drawings.push(resealDrawing(drawing, oldDek, newDek));
    } catch {
      // Keeps its old sealing.
    }
  }
  return { pins, drawings };
}
