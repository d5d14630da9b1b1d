// The page's way to read a map file: in a worker where one starts, else on the page. The bytes are
// handed over to the worker rather than copied (files run to hundreds of megabytes), and only once
// it reports having started, so that a worker that cannot start leaves them to be read here.
import type { ReadResult } from './exchange_items';
import { BROKEN_FILE, readMapFile } from './read_map_file';

export interface ReadRequest {
  bytes: ArrayBuffer;
}
export type WorkerAnswer = { ready: true } | { ok: true; result: ReadResult } | { ok: false; message: string };

// Rejects with an Error whose message is one of read_map_file's.
export function readMapFileInWorker(bytes: ArrayBuffer): Promise<ReadResult> {
  let worker: Worker | undefined;
  try {
    if (typeof Worker === 'function') {
      worker = new Worker(new URL('./read_worker.ts', import.meta.url), { type: 'module', name: 'map-file-reader' });
    }
  } catch (error) {
    console.error('no map file worker; the file is read on the page:', error);
  }
  if (!worker) return readOnPage(bytes);
  const reader = worker;
  return new Promise((resolve, reject) => {
    let handedOver = false;
    reader.onmessage = (event: MessageEvent<WorkerAnswer>) => {
      const answer = event.data;
      if ('ready' in answer) {
        handedOver = true;
        reader.postMessage({ bytes } satisfies ReadRequest, [bytes]);
        return;
      }
      reader.terminate();
      if (answer.ok) resolve(answer.result);
      else reject(new Error(answer.message));
    };
    reader.onerror = (event) => {
      event.preventDefault();
      reader.terminate();
      if (handedOver) {
        // The bytes went with it.
        reject(new Error(BROKEN_FILE));
        return;
      }
      console.error('map file worker failed to start; the file is read on the page:', event.message);
      readOnPage(bytes).then(resolve, reject);
    };
  });
}

const readOnPage = (bytes: ArrayBuffer): Promise<ReadResult> =>
  Promise.resolve().then(() => readMapFile(new Uint8Array(bytes)));
