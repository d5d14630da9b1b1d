// Types of the crypto core module as the page sees it.
export type BytesIn = Uint8Array | number[];

export interface EncryptedOutput {
  ciphertext: string;
  nonce: string;
  salt: string;
}

export interface PinOutput {
  title: string;
  note: string;
  lat: number;
  lng: number;
  color: string;
}

export interface KeyPair {
  public: number[];
  secret: number[];
}

export interface RoomKeys {
  room: string;
  token: string;
  key: Uint8Array;
}

// Sealing under a password in pieces: the file is "ENCRYPTED:" salt ":" (update's hex, in order,
// then finish's) ":" nonce, the same as encrypt_with_password of all pieces joined.
export interface PasswordSealer {
  readonly salt: string;
  readonly nonce: string;
  // The ciphertext's hex (ASCII bytes) for the next piece: text is sealed as UTF-8.
  update(piece: string | BytesIn): Uint8Array[];
  // The tag's hex; ends the sealer.
  finish(): string;
  abort(): void;
}

// Opening in pieces of the ciphertext's hex text, cut anywhere. The plaintext stays inside until
// finish has verified the tag: finish returns it (UTF-8 bytes, in order) or throws the text that
// decrypt_with_password would, having wiped it.
export interface PasswordOpener {
  update(hexPiece: string): void;
  finish(): Uint8Array[];
  abort(): void;
}

export interface E2eCore {
  generate_user_keypair(): KeyPair;
  generate_dek(): Uint8Array;
  wrap_dek(dek: BytesIn, publicKeyHex: string): string;
  unwrap_dek(wrappedDekHex: string, secretKeyHex: string): Uint8Array;
  public_key_of(secretKeyHex: string): string;
  encrypt_pin_data(title: string, note: string, lat: number, lng: number, color: string, dek: BytesIn): EncryptedOutput;
  decrypt_pin_data(ciphertext: string, nonce: string, dek: BytesIn): PinOutput;
  encrypt_geojson(text: string, dek: BytesIn): EncryptedOutput;
  decrypt_geojson(ciphertext: string, nonce: string, dek: BytesIn): string;
  encrypt_raw_bytes(bytes: BytesIn, dek: BytesIn): EncryptedOutput;
  decrypt_raw_bytes(ciphertext: string, nonce: string, dek: BytesIn): Uint8Array;
  derive_password_key(password: string, salt: BytesIn): Uint8Array;
  encrypt_with_password(plaintext: string, password: string): EncryptedOutput;
  decrypt_with_password(ciphertext: string, nonce: string, salt: string, password: string): string;
  password_sealer(password: string): PasswordSealer;
  // Throws "aead::Error" at once when the nonce does not read as 12 bytes.
  password_opener(salt: string, nonce: string, password: string): PasswordOpener;
  simplify_freehand(points: string, tolerance: number): string;
  freehand_to_geojson(points: string): string;
  // A relay room's name and access token (what the relay sees) and sealing key, from the link's
  // secret (at least 16 bytes) and the room password ("" for none).
  derive_room_keys(secret: BytesIn, password: string): RoomKeys;
  // The DEK seal with `context` as associated data; the text is sealed as UTF-8.
  seal_with_context(plaintext: string, key: BytesIn, context: string): EncryptedOutput;
  open_with_context(ciphertext: string, nonce: string, key: BytesIn, context: string): string;
  // Eight digits from two DTLS fingerprints, the same in either order.
  comparison_code(fingerprintA: string, fingerprintB: string): string;
  generate_qr_svg(data: string): string;
  generate_uuid(): string;
  encode_hex(bytes: BytesIn): string;
  decode_hex(text: string): Uint8Array;
}

export interface LoadOptions {
  wasmBinary?: ArrayBuffer | Uint8Array;
  locateFile?: (path: string, prefix: string) => string;
}

export default function loadCore(options?: LoadOptions): Promise<E2eCore>;
