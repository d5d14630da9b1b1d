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
export function exportDocumentParts(source: ExportSource): string[] {
  const { pins, drawings, ...head } = exportDocument(source);
  const parts = [JSON.stringify(head).slice(0, -1), ',"pins":['];
  pins.forEach((pin, i) => parts.push(i === 0 ? JSON.stringify(pin) : `,${JSON.stringify(pin)}`));
  parts.push('],"drawings":[');
  drawings.forEach((d, i) => parts.push(i === 0 ? JSON.stringify(d) : `,${JSON.stringify(d)}`));
  parts.push(']}');
  return parts;
}

// The sealed file: prefix, salt, ciphertext and nonce, colon-separated, nothing after the nonce.
export function sealedExportParts(text: string, password: string): string[] {
  const { salt, ciphertext, nonce } = core().encrypt_with_password(text, password);
  return [SEALED_PREFIX, salt, ':', ciphertext, ':', nonce];
}

// The file's content from the document's pieces; an empty password leaves the document unsealed.
// Sealing empties the list of pieces once joined, so the document is not held twice meanwhile.
export function exportFileParts(documentParts: string[], password: string): string[] {
  if (password === '') return documentParts;
  const text = documentParts.join('');
  documentParts.length = 0;
  return sealedExportParts(text, password);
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
      const parts = exportDocumentParts(source);
      // The records are not needed once their text is built: sealing a large set needs the room.
      source.pins = [];
      source.drawings = [];
      saveBlob(new Blob(exportFileParts(parts, password), { type: 'text/plain' }), fileName);
    });
  } catch (error) {
    // An export that fails offers no file and tells the user nothing.
    console.error('export failed:', error);
  }
}
