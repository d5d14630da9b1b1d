// Which keys of a set are current. A rotation raises `key_version` and draws a new `key_id`; a set
// that never rotated has neither (generation 0). Both travel as extra fields of the set record and
// of `keys` messages, which peers that do not know them store or ignore as they are.
import { core } from './core';

export interface KeyGeneration {
  version: number;
  id: string;
}

export function generationOf(fields: Record<string, unknown> | undefined): KeyGeneration {
  const version = fields?.key_version;
  const id = fields?.key_id;
  return {
    version: typeof version === 'number' && Number.isSafeInteger(version) && version > 0 ? version : 0,
    id: typeof id === 'string' ? id : '',
  };
}

// True when keys of generation `a` were retired by those of generation `b`. Two rotations of the
// same version (made apart, offline) are ordered by their ids, so every peer picks the same one.
export function isOlder(a: KeyGeneration, b: KeyGeneration): boolean {
  if (a.version !== b.version) return a.version < b.version;
  return a.version > 0 && a.id < b.id;
}

export function nextGeneration(current: KeyGeneration): KeyGeneration {
  return { version: current.version + 1, id: core().generate_uuid() };
}

export function generationFields(g: KeyGeneration): { key_version?: number; key_id?: string } {
  return g.version > 0 ? { key_version: g.version, key_id: g.id } : {};
}
