// What a drawn item remembers of the sealed text it was opened from: enough to tell a resealed or
// replaced record from the same one (a new seal has a new nonce, and its tag ends the text), with
// none of the sealed bytes kept.
export interface SealSummary {
  nonce: string;
  length: number;
  // The sealed text's last characters (the AEAD tag), copied so they pin nothing bigger.
  tail: string;
}

// 8 bytes of the tag: with the nonce and the length, no accidental match.
const TAIL = 16;

export function sealSummary(ciphertext: unknown, nonce: unknown): SealSummary {
  const text = typeof ciphertext === 'string' ? ciphertext : '';
  // A slice of a long string can keep the whole string alive; joining its characters copies them.
  return { nonce: String(nonce), length: text.length, tail: Array.from(text.slice(-TAIL)).join('') };
}

export function sameSeal(ciphertext: unknown, nonce: unknown, summary: SealSummary): boolean {
  const text = typeof ciphertext === 'string' ? ciphertext : '';
  return String(nonce) === summary.nonce && text.length === summary.length && text.endsWith(summary.tail);
}

// The summary as three values for a stored copy, and read back from one (undefined: not one).
export const savedSeal = ({ nonce, length, tail }: SealSummary): [string, number, string] => [nonce, length, tail];

export function readSavedSeal(values: readonly unknown[], at: number): SealSummary | undefined {
  const nonce = values[at];
  const length = values[at + 1];
  const tail = values[at + 2];
  if (typeof nonce !== 'string' || typeof length !== 'number' || typeof tail !== 'string') return undefined;
  return { nonce, length, tail };
}
