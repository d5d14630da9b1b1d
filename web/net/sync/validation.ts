// What a received message must look like, by type. Anything else is dropped without a word.
import { limits } from '../limits';

export interface SyncMessage {
  type: string;
  data?: Record<string, unknown> | unknown[];
  _relay?: boolean;
}

type Fields = Record<string, unknown>;

const isObject = (v: unknown): v is Fields => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown, max = Infinity): boolean => typeof v === 'string' && v.length <= max;
const num = (v: unknown): boolean => typeof v === 'number';
const finite = (v: unknown): boolean => typeof v === 'number' && Number.isFinite(v);
const optional = (v: unknown, check: (v: unknown) => boolean): boolean => v === undefined || check(v);
// Key generations are whole numbers in range; anything else is refused, never read as 0.
const keyVersion = (v: unknown): boolean => Number.isSafeInteger(v) && (v as number) >= 0 && (v as number) <= limits.maxKeyVersion;

const RULES: Record<string, (d: Fields) => boolean> = {
  peer_info: (d) => str(d.display_name, 100) && str(d.user_id, 64),
  new_peer_mesh: (d) => str(d.user_id, 64),
  mesh_offer: (d) => str(d.offer) && str(d.from_user, 64),
  mesh_answer: (d) => str(d.answer),
  keys: (d) =>
    str(d.public_key, 256) &&
    str(d.secret_key, 256) &&
    str(d.wrapped_dek, 512) &&
    optional(d.name, (v) => str(v, limits.nameLength)) &&
    optional(d.key_version, keyVersion) &&
    optional(d.key_id, (v) => str(v, 64)),
  new_pin: (d) =>
    str(d.team_id) &&
    str(d.ciphertext) &&
    str(d.nonce) &&
    str(d.pin_id) &&
    (d.media === undefined || (isObject(d.media) && str(d.media.type, 32) && str(d.media.ciphertext) && str(d.media.nonce))),
  delete_pin: (d) => str(d.pin_id),
  new_drawing: (d) => str(d.team_id) && str(d.encrypted_geojson) && str(d.nonce) && str(d.drawing_id),
  delete_drawing: (d) => str(d.drawing_id),
  sync_pins: (d) => str(d.set_id) && Array.isArray(d.data),
  sync_drawings: (d) => str(d.set_id) && Array.isArray(d.data),
  sync_tombstones: (d) => str(d.set_id) && Array.isArray(d.data),
  sync_request: () => true,
  map_view: (d) =>
    Array.isArray(d.center) && d.center.length === 2 && finite(d.center[0]) && finite(d.center[1]) && str(d.team_id) && optional(d.zoom, finite),
  chunk: (d) => str(d.id) && num(d.index) && num(d.total) && str(d.chunk),
};

export const isKnownType = (type: string): boolean => Object.hasOwn(RULES, type);

// True when the message is an object with a string type that passes its type's row.
export function isValidMessage(m: unknown): m is SyncMessage & { data: Fields } {
  if (!isObject(m) || typeof m.type !== 'string') return false;
  const rule = RULES[m.type];
  if (!rule || !Object.hasOwn(RULES, m.type)) return false;
  if (m.type === 'sync_request') return true;
  return isObject(m.data) && rule(m.data);
}

export const TIME_AHEAD_MS = 5000;
export const TIME_BEHIND_MS = 60000;

// Messages stamped with a send time outside the window around this clock are dropped.
export function inTimeWindow(m: SyncMessage, now = Date.now()): boolean {
  const data = m.data;
  if (!isObject(data) || typeof data.ts !== 'number') return true;
  const age = now - data.ts;
  return age >= -TIME_AHEAD_MS && age <= TIME_BEHIND_MS;
}
