// Region packs kept on this device: each archive in the origin's private file system (read by range,
// never loaded whole), or where that cannot be written, as a blob in IndexedDB; in the desktop
// window, as a file the host keeps in its data folder. Their listing is in a small IndexedDB
// database of its own. An import that fails leaves nothing behind.
import { PMTiles } from 'pmtiles';
import { inDesktopWindow } from '../desktop_host';
import { BlobSource, readPackInfo, type PackInfo } from './pack_archive';
import { deleteHostPack, HostFileSource, writeHostPack } from './host_pack_files';
import type { CopyReport, CopyRequest } from './pack_copy_worker';

export interface StoredPack {
  id: string;
  name: string;
  size: number;
  info: PackInfo;
  added: number;
  // Only where the file system cannot be written.
  blob?: Blob;
  // Kept by the desktop window's host.
  onHost?: boolean;
}

const DB_NAME = 'roamlet-packs';
const STORE = 'packs';
const FOLDER = 'packs';
const MAX_NAME = 120;

function request<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

let db: Promise<IDBDatabase> | undefined;
function openPackDb(): Promise<IDBDatabase> {
  db ??= new Promise((resolve, reject) => {
    const open = indexedDB.open(DB_NAME, 1);
    open.onupgradeneeded = () => open.result.createObjectStore(STORE, { keyPath: 'id' });
    open.onsuccess = () => resolve(open.result);
    open.onerror = () => reject(open.error);
  });
  return db;
}

async function packFolder(): Promise<FileSystemDirectoryHandle | undefined> {
  try {
    const root = await navigator.storage.getDirectory();
    return await root.getDirectoryHandle(FOLDER, { create: true });
  } catch {
    return undefined;
  }
}

const fileName = (id: string): string => `${id}.pmtiles`;

export async function listPacks(): Promise<StoredPack[]> {
  const all = await request((await openPackDb()).transaction(STORE).objectStore(STORE).getAll() as IDBRequest<StoredPack[]>);
  return all.sort((a, b) => a.added - b.added);
}

// The archive of a kept pack, as a Blob read by range.
export async function packBlob(pack: StoredPack): Promise<Blob | undefined> {
  if (pack.blob) return pack.blob;
  try {
    return await (await (await packFolder())?.getFileHandle(fileName(pack.id)))?.getFile();
  } catch {
    return undefined;
  }
}

export const openPack = async (pack: StoredPack): Promise<PMTiles | undefined> => {
  if (pack.onHost) return new PMTiles(new HostFileSource(pack.id));
  const blob = await packBlob(pack);
  return blob ? new PMTiles(new BlobSource(blob, pack.id)) : undefined;
};

// Copies the file in pieces, telling how far it got: in a worker where one can open the file for
// synchronous writes (the bytes then never pile up in the browser), else through a writable stream.
async function copyToFolder(folder: FileSystemDirectoryHandle, id: string, file: File, progress: (done: number) => void): Promise<void> {
  const copied = await copyInWorker(id, file, progress);
  if (copied) return;
  const handle = await folder.getFileHandle(fileName(id), { create: true });
  const writable = await handle.createWritable();
  let done = 0;
  try {
    const reader = file.stream().getReader();
    for (;;) {
      const { value, done: end } = await reader.read();
      if (end) break;
      await writable.write(value);
      done += value.byteLength;
      progress(done);
    }
    await writable.close();
  } catch (error) {
    await writable.abort().catch(() => undefined);
    throw error;
  }
}

// True once the worker has copied the file; false when no worker could do it (the caller copies
// then); a failure of the copy itself is thrown.
function copyInWorker(id: string, file: File, progress: (done: number) => void): Promise<boolean> {
  let worker: Worker;
  try {
    worker = new Worker(new URL('./pack_copy_worker.ts', import.meta.url), { type: 'module', name: 'pack-copy' });
  } catch {
    return Promise.resolve(false);
  }
  return new Promise<boolean>((resolve, reject) => {
    let started = false;
    worker.onmessage = (event: MessageEvent<CopyReport>) => {
      const report = event.data;
      if ('done' in report) {
        started = true;
        progress(report.done);
        return;
      }
      worker.terminate();
      if (report.ok) resolve(true);
      // A worker that could not even open the file for synchronous writes leaves it to the page.
      else if (!started) resolve(false);
      else reject(new Error(report.message));
    };
    worker.onerror = (event) => {
      event.preventDefault();
      worker.terminate();
      if (started) reject(new Error(event.message));
      else resolve(false);
    };
    const request: CopyRequest = { file, folder: FOLDER, name: fileName(id) };
    worker.postMessage(request);
  });
}

// Checks the file, keeps it, and lists it; NOT_A_PACK (or the storage's failure) thrown otherwise,
// with nothing kept.
export async function importPack(file: File, progress: (done: number, total: number) => void): Promise<StoredPack> {
  const id = crypto.randomUUID();
  const info = await readPackInfo(new PMTiles(new BlobSource(file, id)));
  const name = (file.name.replace(/\.pmtiles$/i, '') || 'Map pack').slice(0, MAX_NAME);
  const pack: StoredPack = { id, name, size: file.size, info, added: Date.now() };
  const onHost = inDesktopWindow();
  const folder = onHost ? undefined : await packFolder();
  try {
    if (onHost) {
      pack.onHost = true;
      await writeHostPack(id, file, (done) => progress(done, file.size));
    } else if (folder && 'createWritable' in FileSystemFileHandle.prototype) {
      await copyToFolder(folder, id, file, (done) => progress(done, file.size));
    } else {
      pack.blob = file;
    }
    const database = await openPackDb();
    await request(database.transaction(STORE, 'readwrite').objectStore(STORE).put(pack));
    progress(file.size, file.size);
    return pack;
  } catch (error) {
    if (onHost) await deleteHostPack(id).catch(() => undefined);
    await folder?.removeEntry(fileName(id)).catch(() => undefined);
    throw error;
  }
}

export async function deletePack(id: string): Promise<void> {
  const database = await openPackDb();
  const pack = await request(database.transaction(STORE).objectStore(STORE).get(id) as IDBRequest<StoredPack | undefined>);
  await request(database.transaction(STORE, 'readwrite').objectStore(STORE).delete(id));
  if (pack?.onHost) await deleteHostPack(id).catch((error: unknown) => console.error('map pack file not deleted:', error));
  else await (await packFolder())?.removeEntry(fileName(id)).catch(() => undefined);
}
