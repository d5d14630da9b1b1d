// The persistent records of the database "team-pins". A set is a "team" in every stored name.
// Records that come from peers or files may carry more fields; those are kept as they are.

export interface AttachmentRecord {
  type: string;
  name: string;
  ciphertext: string;
  nonce: string;
  [extra: string]: unknown;
}

export interface SetRecord {
  team_id: string;
  name: string;
  public_key: string;
  secret_key: string;
  wrapped_dek: string;
  [extra: string]: unknown;
}

export interface PinRecord {
  pin_id: string;
  team_id: string;
  ciphertext: string;
  nonce: string;
  media?: AttachmentRecord;
  ts?: number;
  revision?: number;
  tiebreak?: string;
  [extra: string]: unknown;
}

export interface DrawingRecord {
  drawing_id: string;
  team_id: string;
  encrypted_geojson: string;
  nonce: string;
  media?: AttachmentRecord;
  ts?: number;
  revision?: number;
  tiebreak?: string;
  [extra: string]: unknown;
}

// What a deletion leaves behind, so that an older copy of the record is never stored again.
// Stored under `key` = kind + ":" + id, since a pin and a drawing may share an id.
export interface Tombstone {
  key?: string;
  kind: 'pins' | 'drawings';
  id: string;
  team_id: string;
  revision: number;
  tiebreak: string;
  deleted_at: number;
}

export interface ProfileRecord {
  key: 'me';
  user_id: string;
  display_name: string;
}

export interface SetSettings {
  team_id: string;
  map_center: [number, number];
  map_zoom: number;
}

export interface KnownPeer {
  user_id: string;
  display_name: string;
  last_seen: number;
}
