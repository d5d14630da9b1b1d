// Export: the open set, as the store holds it (still sealed under its DEK), written to a text file,
// optionally sealed as a whole under a password; or, chosen in the same dialog, as a map file of
// another tool.
import { eachSetRecord, getSet, getSetSettings } from '../../store/database';
import type { DrawingRecord, PinRecord, SetRecord, SetSettings } from '../../store/records';
import { whileBusy } from '../chrome/busy';
import { CANCELLED } from '../../shared/password_prompts';
import { core, type PasswordSealer } from '../../shared/core';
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

// The document's text up to its first pin, between its lists, and after them: with the records'
// texts between, the same text as JSON.stringify of the whole document.
function documentHead(source: ExportSource): string {
  const { pins: _pins, drawings: _drawings, ...head } = exportDocument(source);
  return `${JSON.stringify(head).slice(0, -1)},"pins":[`;
}
const BETWEEN_LISTS = '],"drawings":[';
const DOCUMENT_END = ']}';

// A list's records as text pieces, one per record: a comma before all but the first.
function recordPieces(): (record: unknown) => string {
  let first = true;
  return (record) => {
    const text = JSON.stringify(record);
    if (first) {
      first = false;
      return text;
    }
    return `,${text}`;
  };
}

// The document's JSON text in pieces, one per record, without first building one string of the
// whole set (attachments make it large).
export function* documentPieces(source: ExportSource): Generator<string> {
  yield documentHead(source);
  const pin = recordPieces();
  for (const record of source.pins) yield pin(record);
  yield BETWEEN_LISTS;
  const drawing = recordPieces();
  for (const record of source.drawings) yield drawing(record);
  yield DOCUMENT_END;
}

export const exportDocumentParts = (source: ExportSource): string[] => [...documentPieces(source)];

// Pieces gathered into a Blob every few MiB and those into the file's Blob: the page never holds
// the whole file as one string, nor all of it as small pieces at once.
const BLOB_BATCH = 8 << 20;

// The file, written from the document's pieces: as they are for an empty password; otherwise
// sealed piece by piece as prefix, salt, ciphertext and nonce, colon-separated, nothing after the
// nonce (the same file as sealing the whole text at once). abort() after finish() does nothing.
class ExportWriter {
  private blobs: Blob[] = [];
  private parts: (string | Uint8Array<ArrayBuffer>)[] = [];
  private size = 0;
  private readonly sealer: PasswordSealer | undefined;

  constructor(password: string) {
    if (password === '') return;
    this.sealer = core().password_sealer(password);
    this.append(SEALED_PREFIX);
    this.append(this.sealer.salt);
    this.append(':');
  }

  add(piece: string): void {
    if (!this.sealer) return this.append(piece);
    for (const hex of this.sealer.update(piece)) this.append(hex as Uint8Array<ArrayBuffer>);
  }

  finish(): Blob {
    if (this.sealer) {
      this.append(this.sealer.finish());
      this.append(':');
      this.append(this.sealer.nonce);
    }
    this.flush();
    return new Blob(this.blobs, { type: 'text/plain' });
  }

  abort(): void {
    this.sealer?.abort();
  }

  private append(part: string | Uint8Array<ArrayBuffer>): void {
    this.parts.push(part);
    this.size += part.length;
    if (this.size >= BLOB_BATCH) this.flush();
  }

  private flush(): void {
    if (this.parts.length === 0) return;
    this.blobs.push(new Blob(this.parts));
    this.parts = [];
    this.size = 0;
  }
}

export function exportFile(documentPieces: Iterable<string>, password: string): Blob {
  const writer = new ExportWriter(password);
  try {
    for (const piece of documentPieces) writer.add(piece);
    return writer.finish();
  } finally {
    writer.abort();
  }
}

// The open set's file, its records read (in the order set, settings, pins, drawings) and written
// one at a time, so that neither the records nor the file's text are ever held whole.
export async function writeExport(setId: string, password: string): Promise<{ blob: Blob; name: string }> {
  const set = await getSet(setId);
  const settings = await getSetSettings(setId);
  const name = exportName(setId);
  const writer = new ExportWriter(password);
  try {
    writer.add(documentHead({ name, set, settings, pins: [], drawings: [] }));
    const pin = recordPieces();
    await eachSetRecord<PinRecord>('pins', setId, (record) => writer.add(pin(record)));
    writer.add(BETWEEN_LISTS);
    const drawing = recordPieces();
    await eachSetRecord<DrawingRecord>('drawings', setId, (record) => writer.add(drawing(record)));
    writer.add(DOCUMENT_END);
    return { blob: writer.finish(), name: exportFileName(name) };
  } finally {
    writer.abort();
  }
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
      const { blob, name } = await writeExport(setId, password);
      saveBlob(blob, name);
    });
  } catch (error) {
    // An export that fails offers no file and tells the user nothing.
    console.error('export failed:', error);
  }
}
