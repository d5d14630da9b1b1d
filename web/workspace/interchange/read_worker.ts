// Reading a map file off the page's thread: parsing a large GPX or KML takes seconds, during which
// the page stays responsive. One worker reads one file.
import { readFailureMessage, readMapFile } from './read_map_file';
import type { ReadRequest, WorkerAnswer } from './read_client';

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<ReadRequest>) => void) | null;
  postMessage: (message: WorkerAnswer) => void;
};

scope.onmessage = (event) => {
  try {
    scope.postMessage({ ok: true, result: readMapFile(new Uint8Array(event.data.bytes)) });
  } catch (error) {
    scope.postMessage({ ok: false, message: readFailureMessage(error) });
  }
};
// The page hands over the file's bytes only to a worker that has started: until then it can still
// read them itself.
scope.postMessage({ ready: true });
