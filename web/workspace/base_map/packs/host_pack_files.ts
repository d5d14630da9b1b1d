// Region packs in the desktop window: the host keeps each as a file in its data folder. The page
// sends the archive in pieces (never the whole file at once) and reads it back by range.
import type { RangeResponse, Source } from 'pmtiles';

const PIECE_BYTES = 4 * 1024 * 1024;
const packUrl = (id: string): string => `/_host/packs/${encodeURIComponent(id)}`;

async function failure(response: Response): Promise<Error> {
  const text = await response.text().catch(() => '');
  return new Error(response.status === 507 ? 'The map pack could not be written: the disk may be full.' : `The map pack could not be kept (${response.status}${text ? `: ${text}` : ''}).`);
}

export class HostFileSource implements Source {
  constructor(private readonly id: string) {}

  getKey(): string {
    return this.id;
  }

  async getBytes(offset: number, length: number, signal?: AbortSignal): Promise<RangeResponse> {
    const response = await fetch(packUrl(this.id), { headers: { Range: `bytes=${offset}-${offset + length - 1}` }, signal });
    if (!response.ok) throw await failure(response);
    return { data: await response.arrayBuffer() };
  }
}

// Sends the file piece by piece, telling how far it got; the host keeps it once it is whole.
export async function writeHostPack(id: string, file: Blob, progress: (done: number) => void): Promise<void> {
  let offset = 0;
  do {
    // Read into memory piece by piece: this web view's process crashes on a Blob sent as a body to
    // the app's own scheme, while bytes go through.
    const piece = await file.slice(offset, offset + PIECE_BYTES).arrayBuffer();
    const response = await fetch(`${packUrl(id)}?offset=${offset}`, { method: 'POST', body: piece });
    if (!response.ok) throw await failure(response);
    offset += piece.byteLength;
    progress(offset);
  } while (offset < file.size);
  const done = await fetch(`${packUrl(id)}?done=1`, { method: 'POST' });
  if (!done.ok) throw await failure(done);
}

export async function deleteHostPack(id: string): Promise<void> {
  const response = await fetch(packUrl(id), { method: 'DELETE' });
  if (!response.ok) throw await failure(response);
}
