// Long messages travel in chunks; this cuts them and puts received ones back together.
export const CHUNK_FROM = 16000; // characters of a serialised message
export const CHUNK_SIZE = 15000;
// A 10 MiB attachment is 20 Mi characters of hex; whole-set pushes may be larger still. Beyond
// this many chunks (about 300 million characters) a message is refused rather than held.
export const MAX_CHUNKS = 20000;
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

interface Assembly {
  chunks: (string | undefined)[];
  total: number;
  ts: number; // receiver's clock at the latest chunk
  count: number;
}

const chunkAssembly = new Map<string, Assembly>();

// Takes one chunk; returns the whole text once the last missing one arrived. Chunks that could not
// belong to a well-formed message (index outside the slots or not whole, a total that is not a
// whole number in range or that differs from the first chunk's) are dropped and change nothing.
export function acceptChunk(id: string, index: number, total: number, chunk: string, now = Date.now()): string | undefined {
  if (!Number.isInteger(total) || total < 1 || total > MAX_CHUNKS) return undefined;
  if (!Number.isInteger(index) || index < 0 || index >= total) return undefined;
  let entry = chunkAssembly.get(id);
  if (!entry) {
    entry = { chunks: new Array<string | undefined>(total), total, ts: now, count: 0 };
    chunkAssembly.set(id, entry);
  } else if (entry.total !== total) {
    return undefined;
  }
  entry.ts = now;
  if (entry.chunks[index] === undefined) {
    entry.chunks[index] = chunk;
    entry.count += 1;
  }
  if (entry.count !== entry.total) return undefined;
  chunkAssembly.delete(id);
  return entry.chunks.join('');
}

export function sweepChunks(now = Date.now()): void {
  for (const [id, entry] of chunkAssembly) {
    if (now - entry.ts > CHUNK_MAX_AGE_MS) chunkAssembly.delete(id);
  }
}

export const pendingChunkedMessages = (): number => chunkAssembly.size;

let sweepTimer: ReturnType<typeof setInterval> | undefined;
export function startChunkSweep(): void {
  sweepTimer ??= setInterval(() => sweepChunks(), CHUNK_SWEEP_MS);
}
