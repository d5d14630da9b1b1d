// @vitest-environment node
// Reading a map file in a worker, handed the bytes once it has started, and on the page when no
// worker starts.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { readMapFileInWorker } from '../../workspace/interchange/read_client';
import { BROKEN_FILE, NOT_A_MAP_FILE, readMapFile } from '../../workspace/interchange/read_map_file';
import { toGeoJson } from '../../workspace/interchange/write_geojson';
import { bytes, pin } from './interchange_fixtures';

describe('reading in a worker', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });
  const file = (): ArrayBuffer => bytes(toGeoJson('s', [pin(1, 2, 'a')])).buffer;

  // A worker that starts, is handed the bytes, and reads them as the real one does.
  class ReadingWorker {
    onmessage: ((event: { data: unknown }) => void) | null = null;
    onerror: ((event: { message: string; preventDefault: () => void }) => void) | null = null;
    static transferred: unknown[] = [];
    constructor() {
      queueMicrotask(() => this.onmessage?.({ data: { ready: true } }));
    }
    postMessage(message: { bytes: ArrayBuffer }, transfer: unknown[]): void {
      ReadingWorker.transferred = transfer;
      queueMicrotask(() => {
        try {
          this.onmessage?.({ data: { ok: true, result: readMapFile(new Uint8Array(message.bytes)) } });
        } catch (error) {
          this.onmessage?.({ data: { ok: false, message: (error as Error).message } });
        }
      });
    }
    terminate(): void {}
  }

  // A worker whose module never loads.
  class FailingWorker {
    onmessage: ((event: { data: unknown }) => void) | null = null;
    onerror: ((event: { message: string; preventDefault: () => void }) => void) | null = null;
    constructor() {
      queueMicrotask(() => this.onerror?.({ message: 'no module', preventDefault: () => undefined }));
    }
    postMessage(): void {
      throw new Error('never started');
    }
    terminate(): void {}
  }

  it('hands the bytes over to a worker that started, and passes on its answer or its refusal', async () => {
    vi.stubGlobal('Worker', ReadingWorker);
    const buffer = file();
    await expect(readMapFileInWorker(buffer)).resolves.toMatchObject({ format: 'geojson', items: [pin(1, 2, 'a')] });
    expect(ReadingWorker.transferred).toEqual([buffer]);
    await expect(readMapFileInWorker(bytes('{"title":"x"}').buffer)).rejects.toThrow(NOT_A_MAP_FILE);
  });

  it.each([
    ['no workers at all', undefined],
    ['a worker that fails to start', FailingWorker],
  ])('with %s, reads on the page', async (_name, worker) => {
    vi.stubGlobal('Worker', worker);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await expect(readMapFileInWorker(file())).resolves.toMatchObject({ items: [pin(1, 2, 'a')] });
    await expect(readMapFileInWorker(bytes('<gpx>').buffer)).rejects.toThrow(BROKEN_FILE);
  });
});
