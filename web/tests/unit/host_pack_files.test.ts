import { afterEach, describe, expect, it, vi } from 'vitest';
import { deleteHostPack, HostFileSource, writeHostPack } from '../../workspace/base_map/packs/host_pack_files';

// What the page asked of the desktop host: method, address, Range header and body size.
interface Asked {
  method: string;
  url: string;
  range: string | null;
  size?: number;
}

function stubHost(answer: (asked: Asked) => Response): Asked[] {
  const asked: Asked[] = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
    const entry: Asked = { method: init.method ?? 'GET', url, range: new Headers(init.headers).get('Range') };
    if (init.body instanceof ArrayBuffer) entry.size = init.body.byteLength;
    asked.push(entry);
    return answer(entry);
  });
  return asked;
}

afterEach(() => vi.unstubAllGlobals());

const MiB = 1024 * 1024;

describe('packs kept by the desktop host', () => {
  it('sends a file in 4 MiB pieces at their offsets, then says it is whole', async () => {
    const asked = stubHost(() => new Response('ok'));
    const progress: number[] = [];
    await writeHostPack('p-1', new Blob([new Uint8Array(9 * MiB + 5)]), (done) => progress.push(done));
    expect(asked.map((a) => [a.method, a.url, a.size])).toEqual([
      ['POST', '/_host/packs/p-1?offset=0', 4 * MiB],
      ['POST', `/_host/packs/p-1?offset=${4 * MiB}`, 4 * MiB],
      ['POST', `/_host/packs/p-1?offset=${8 * MiB}`, MiB + 5],
      ['POST', '/_host/packs/p-1?done=1', undefined],
    ]);
    expect(progress).toEqual([4 * MiB, 8 * MiB, 9 * MiB + 5]);
  });

  it('stops at the first refused piece with a message, a full disk in words', async () => {
    for (const [status, message] of [
      [507, 'The map pack could not be written: the disk may be full.'],
      [409, 'The map pack could not be kept (409: pieces out of order).'],
    ] as const) {
      const asked = stubHost((a) => (a.url.endsWith(`offset=${4 * MiB}`) ? new Response('pieces out of order', { status }) : new Response('ok')));
      await expect(writeHostPack('p', new Blob([new Uint8Array(9 * MiB)]), () => {})).rejects.toThrow(message);
      expect(asked).toHaveLength(2);
    }
  });

  it('reads a range as the archive asks for it, and deletes', async () => {
    const asked = stubHost((a) => (a.method === 'GET' ? new Response(new Uint8Array(10), { status: 206 }) : new Response('deleted')));
    const { data } = await new HostFileSource('p').getBytes(127, 10);
    expect(data.byteLength).toBe(10);
    await deleteHostPack('p');
    expect(asked.map((a) => [a.method, a.url, a.range])).toEqual([
      ['GET', '/_host/packs/p', 'bytes=127-136'],
      ['DELETE', '/_host/packs/p', null],
    ]);
    stubHost(() => new Response('no such pack', { status: 404 }));
    await expect(new HostFileSource('p').getBytes(0, 1)).rejects.toThrow('(404: no such pack)');
  });
});
