// Export: the open set, as the store holds it (still sealed under its DEK), written to a text file,
// optionally sealed as a whole under a password; or, chosen in the same dialog, as a map file of
// another tool.
import { getSet, getSetDrawings, getSetPins, getSetSettings } from '../../store/database';
import type { DrawingRecord, PinRecord, SetRecord, SetSettings } from '../../store/records';
import { whileBusy } from '../chrome/busy';
import { CANCELLED } from '../../shared/password_prompts';
import { core } from '../../shared/core';
import { names } from '../../shared/hooks';
import { saveBlob } from '../pins/attachments';
import { state } from '../../shared/state';
import { askPassword } from './ask_password';
import { chooseExportFormat } from './export_format_dialog';

export const EXPORT_PASSWORD_TITLE = 'Export — set a password (or leave blank):';
export const SEALED_PREFIX = 'ENCRYPTED:';

export interface ExportSource {
  name: string;
  set: SetRecord | undefined;
  settings: SetSettings | undefined;
  pins: PinRecord[];
  drawings: DrawingRecord[];
}

export interface ExportDocument {
  name: string;
  keys: { public_key: string; secret_key: string; wrapped_dek: string } | null;
  map_center: [number, number] | null;
  map_zoom: number | null;
  pins: PinRecord[];
  drawings: DrawingRecord[];
}

// The name a set goes by in files: its name, or its id when it has none.
export const exportName = (setId: string): string => names().get(setId) || setId;
export const exportFileName = (name: string): string => `${name}.txt`;

// Members in this exact order; a zoom of 0 is no zoom.
export function exportDocument({ name, set, settings, pins, drawings }: ExportSource): ExportDocument {
  return {
    name,
    keys: set ? { public_key: set.public_key, secret_key: set.secret_key, wrapped_dek: set.wrapped_dek } : null,
    map_center: settings?.map_center ?? null,
    map_zoom: settings?.map_zoom || null,
    pins,
    drawings,
  };
}

// The document's JSON text in pieces, one per record: the same text as JSON.stringify of the whole
// document, without first building one string of the whole set (attachments make it large).
// With `release`, each record is let go from the source's lists once its text is made.
export function* documentPieces(source: ExportSource, release = false): Generator<string> {
  const { pins, drawings, ...head } = exportDocument(source);
  yield JSON.stringify(head).slice(0, -1);
  yield ',"pins":[';
  yield* recordPieces(pins, release);
  yield '],"drawings":[';
  yield* recordPieces(drawings, release);
  yield ']}';
}

function* recordPieces(records: unknown[], release: boolean): Generator<string> {
  for (let i = 0; i < records.length; i += 1) {
    const text = JSON.stringify(records[i]);
    if (release) records[i] = null;
    yield i === 0 ? text : `,${text}`;
  }
}

export const exportDocumentParts = (source: ExportSource): string[] => [...documentPieces(source)];

// Pieces gathered into a Blob every few MiB and those into the file's Blob: the page never holds
// the whole file as one string, nor all of it as small pieces at once.
const BLOB_BATCH = 8 << 20;

class FileParts {
  private blobs: Blob[] = [];
  private parts: (string | Uint8Array<ArrayBuffer>)[] = [];
  private size = 0;

  add(part: string | Uint8Array<ArrayBuffer>): void {
    this.parts.push(part);
    this.size += part.length;
    if (this.size >= BLOB_BATCH) this.flush();
  }

  blob(): Blob {
    this.flush();
    return new Blob(this.blobs, { type: 'text/plain' });
  }

  private flush(): void {
    if (this.parts.length === 0) return;
    this.blobs.push(new Blob(this.parts));
    this.parts = [];
    this.size = 0;
  }
}

// The file from the document's pieces: as they are for an empty password; otherwise sealed piece by
// piece, written as prefix, salt, ciphertext and nonce, colon-separated, nothing after the nonce
// (the same file as sealing the whole text at once).
export function exportFile(documentPieces: Iterable<string>, password: string): Blob {
  const file = new FileParts();
  if (password === '') {
    for (const piece of documentPieces) file.add(piece);
    return file.blob();
  }
  const sealer = core().password_sealer(password);
  try {
    file.add(SEALED_PREFIX);
    file.add(sealer.salt);
    file.add(':');
    for (const piece of documentPieces) {
      for (const hex of sealer.update(piece)) file.add(hex as Uint8Array<ArrayBuffer>);
    }
    file.add(sealer.finish());
    file.add(':');
    file.add(sealer.nonce);
  } finally {
    sealer.abort();
  }
  return file.blob();
}

// The open set's records, read in this order, as the export document needs them.
async function readExportSource(setId: string): Promise<ExportSource> {
  const set = await getSet(setId);
  const settings = await getSetSettings(setId);
  const pins = await getSetPins(setId);
  const drawings = await getSetDrawings(setId);
  return { name: exportName(setId), set, settings, pins, drawings };
}

export async function exportSet(): Promise<void> {
  const setId = state.currentSet;
  if (!setId) return;
  const format = await chooseExportFormat();
  if (format === undefined) return;
  if (format !== 'roamlet') {
    const { exportMapFile } = await import('./map_file_export');
    return exportMapFile(format);
  }
  const password = await askPassword(EXPORT_PASSWORD_TITLE);
  if (password === CANCELLED) return;
  try {
    await whileBusy('Exporting…', async () => {
      // Read only now, so the file holds the set as it is when the user answered.
      const source = await readExportSource(setId);
      const fileName = exportFileName(source.name);
      // Each record is let go once its text is sealed or written: a large set needs the room.
      saveBlob(exportFile(documentPieces(source, true), password), fileName);
    });
  } catch (error) {
    // An export that fails offers no file and tells the user nothing.
    console.error('export failed:', error);
  }
}
