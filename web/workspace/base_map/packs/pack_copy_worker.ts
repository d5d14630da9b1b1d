// Copies an imported pack into the origin's private file system through a synchronous access
// handle, which only a worker may open: the bytes go straight to the file, piece by piece, where
// the page's writable stream would hand each piece to the browser as one more blob to hold.
export interface CopyRequest {
  file: File;
  folder: string;
  name: string;
}

export type CopyReport = { done: number } | { ok: true } | { ok: false; message: string };

const PIECE_BYTES = 1024 * 1024;

interface SyncAccessHandle {
  write(buffer: ArrayBufferView, options: { at: number }): number;
  truncate(size: number): void;
  flush(): void;
  close(): void;
}

async function copy({ file, folder, name }: CopyRequest, report: (message: CopyReport) => void): Promise<void> {
  const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle(folder, { create: true });
  const handle = await dir.getFileHandle(name, { create: true });
  const access = (await (handle as unknown as { createSyncAccessHandle(): Promise<SyncAccessHandle> }).createSyncAccessHandle());
  try {
    access.truncate(0);
    let at = 0;
    const write = (bytes: Uint8Array): void => {
      let written = 0;
      while (written < bytes.byteLength) written += access.write(bytes.subarray(written), { at: at + written });
      at += bytes.byteLength;
      report({ done: at });
    };
    const stream = file.stream();
    let byob: ReadableStreamBYOBReader | undefined;
    try {
      byob = stream.getReader({ mode: 'byob' });
    } catch {
      byob = undefined;
    }
    if (byob) {
      // One buffer, read into again and again: the copy makes no garbage, whatever the file's size.
      let buffer = new ArrayBuffer(PIECE_BYTES);
      for (;;) {
        const { value, done } = await byob.read(new Uint8Array(buffer, 0, PIECE_BYTES));
        if (done || !value) break;
        write(value);
        buffer = value.buffer as ArrayBuffer;
      }
    } else {
      const reader = stream.getReader();
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        write(value);
      }
    }
    access.flush();
  } finally {
    access.close();
  }
}

self.onmessage = (event: MessageEvent<CopyRequest>) => {
  const report = (message: CopyReport): void => self.postMessage(message);
  copy(event.data, report).then(
    () => report({ ok: true }),
    (error: unknown) => report({ ok: false, message: error instanceof Error ? error.message : String(error) }),
  );
};
