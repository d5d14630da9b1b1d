// Long messages travel in chunks; this cuts them and puts received ones back together. What a
// partial message holds is what has arrived (never slots sized by a peer's `total`), and what one
// connection and all of them may hold together is capped.
import { limits, PeerOverLimit } from '../limits';

export const CHUNK_FROM = 16000; // characters of a serialised message
// Slices for a peer that has not said it takes more; any peer takes these.
export const CHUNK_SIZE = 15000;
// Bytes of a whole chunk message for a peer that said it takes long slices: the data channel
// message size every endpoint takes. Per message, a channel costs far more than per byte, so a
// message of this size moves several times faster than one of 15,000 characters.
export const LONG_CHUNK_BYTES = 65_536;
// Room in a chunk message for everything but the slice (type, id, index, total, ts).
const CHUNK_ENVELOPE_BYTES = 256;
export const MAX_CHUNKS = limits.chunksPerMessage;
export const CHUNK_MAX_AGE_MS = 60000;
export const CHUNK_SWEEP_MS = 30000;

export interface Chunked {
  id: string;
  total: number;
  parts: string[];
}

export function splitIntoChunks(text: string, id: string): Chunked {
  const total = Math.ceil(text.length / CHUNK_SIZE);
  const parts: string[] = [];
  for (let i = 0; i < total; i += 1) parts.push(text.slice(i * CHUNK_SIZE, (i + 1) * CHUNK_SIZE));
  return { id, total, parts };
}

// UTF-8 bytes of `text` once written as a JSON string's contents: quotes and backslashes are
// escaped, as are control characters and unpaired surrogates (\uXXXX).
export function jsonStringBytes(text: string, from = 0, to = text.length): number {
  let bytes = 0;
  for (let i = from; i < to; i += 1) {
    const c = text.charCodeAt(i);
    if (c === 0x22 || c === 0x5c) bytes += 2;
    else if (c < 0x20) bytes += 6;
    else if (c < 0x80) bytes += 1;
    else if (c < 0x800) bytes += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < to && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      bytes += 4;
      i += 1;
    } else if (c >= 0xd800 && c <= 0xdfff) bytes += 6;
    else bytes += 3;
  }
  return bytes;
}

// Cuts like splitIntoChunks, but each slice as long as fits in a chunk message of `messageBytes`
// bytes (and at most limits.chunkLength characters); a surrogate pair is never cut in two.
export function splitIntoLongChunks(text: string, id: string, messageBytes = LONG_CHUNK_BYTES): Chunked {
  const room = messageBytes - CHUNK_ENVELOPE_BYTES;
  const parts: string[] = [];
  for (let at = 0; at < text.length; ) {
    let n = Math.min(room, limits.chunkLength, text.length - at);
    for (;;) {
      if (n > 1 && at + n < text.length && (text.charCodeAt(at + n - 1) & 0xfc00) === 0xd800) n -= 1;
      const bytes = jsonStringBytes(text, at, at + n);
      if (bytes <= room || n === 1) break;
      // Shrink in proportion to the excess, at least by one.
      n = Math.max(1, Math.min(n - 1, Math.floor((n * room) / bytes)));
    }
    parts.push(text.slice(at, at + n));
    at += n;
  }
  return { id, total: parts.length, parts };
}

interface Assembly {
  owner: string; // the connection it came on
  chunks: Map<number, string>;
  total: number;
  chars: number;
  ts: number; // receiver's clock at the latest chunk
}

// Keyed by connection and message id, so that one peer cannot add to (or finish) another's message.
const chunkAssembly = new Map<string, Assembly>();
const held = new Map<string, { messages: number; chars: number }>();
let heldInAll = 0;

const keyOf = (owner: string, id: string): string => `${owner}\u0000${id}`;

function release(key: string, entry: Assembly): void {
  chunkAssembly.delete(key);
  heldInAll -= entry.chars;
  const mine = held.get(entry.owner);
  if (!mine) return;
  mine.messages -= 1;
  mine.chars -= entry.chars;
  if (mine.messages === 0) held.delete(entry.owner);
}

// Takes one chunk; returns the whole text once the last missing one arrived. Chunks that could not
// belong to a well-formed message (index outside the slots or not whole, a total that is not a
// whole number in range or that differs from the first chunk's) are dropped and change nothing.
// A chunk that would take its connection over a cap throws PeerOverLimit.
export function acceptChunk(id: string, index: number, total: number, chunk: string, now = Date.now(), owner = ''): string | undefined {
  if (!Number.isInteger(total) || total < 1 || total > MAX_CHUNKS) return undefined;
  if (!Number.isInteger(index) || index < 0 || index >= total) return undefined;
  if (chunk.length > limits.chunkLength) throw new PeerOverLimit(`a chunk of ${chunk.length} characters`);
  const key = keyOf(owner, id);
  let entry = chunkAssembly.get(key);
  const mine = held.get(owner) ?? { messages: 0, chars: 0 };
  if (!entry) {
    if (mine.messages >= limits.openMessagesPerConnection) throw new PeerOverLimit(`${mine.messages} unfinished chunked messages`);
    entry = { owner, chunks: new Map(), total, chars: 0, ts: now };
    chunkAssembly.set(key, entry);
    mine.messages += 1;
    held.set(owner, mine);
  } else if (entry.total !== total) {
    return undefined;
  }
  entry.ts = now;
  if (!entry.chunks.has(index)) {
    if (mine.chars + chunk.length > limits.charsInFlightPerConnection || heldInAll + chunk.length > limits.charsInFlightInAll) {
      release(key, entry);
      throw new PeerOverLimit('too many characters in unfinished chunked messages');
    }
    entry.chunks.set(index, chunk);
    entry.chars += chunk.length;
    mine.chars += chunk.length;
    heldInAll += chunk.length;
  }
  if (entry.chunks.size !== entry.total) return undefined;
  release(key, entry);
  const parts: string[] = [];
  for (let i = 0; i < entry.total; i += 1) parts.push(entry.chunks.get(i)!);
  return parts.join('');
}

// A connection that ended leaves nothing behind.
export function dropChunksOf(owner: string): void {
  for (const [key, entry] of chunkAssembly) if (entry.owner === owner) release(key, entry);
}

export function sweepChunks(now = Date.now()): void {
  for (const [key, entry] of chunkAssembly) {
    if (now - entry.ts > CHUNK_MAX_AGE_MS) release(key, entry);
  }
}

export const pendingChunkedMessages = (): number => chunkAssembly.size;
export const charsInFlight = (): number => heldInAll;

let sweepTimer: ReturnType<typeof setInterval> | undefined;
export function startChunkSweep(): void {
  sweepTimer ??= setInterval(() => sweepChunks(), CHUNK_SWEEP_MS);
}
