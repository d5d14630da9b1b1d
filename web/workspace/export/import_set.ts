// Import: reads an export file (plain or sealed under a password) and stores its content as a new
// set, which it then opens; or a map file of another tool (GeoJSON, GPX, KML, KMZ), whose pins and
// drawings join the open set. Which one a file is, its content tells, not its name.
import { putDrawing, putPin, putSet, putSetSettings } from '../../store/database';
import type { DrawingRecord, PinRecord, SetRecord } from '../../store/records';
import { whileBusy } from '../chrome/busy';
import { CANCELLED } from '../../shared/password_prompts';
import { core, type PasswordOpener } from '../../shared/core';
import { names } from '../../shared/hooks';
import { loadSetList, switchSet } from '../sets';
import { askPassword } from './ask_password';
import { SEALED_PREFIX } from './export_set';
import { heldIdentifiers, planIdentifiers } from './identifiers';
import { detectFormat } from '../interchange/detect_format';

export const IMPORT_PASSWORD_TITLE = 'Import — enter password:';
export const WRONG_PASSWORD_ALERT = 'Wrong password or invalid data';
export const INVALID_DATA_ALERT = 'Invalid data';
export const IMPORTED_NAME = 'Imported';

const FILE_INPUT_CLASS = 'import-file-input';

export function importSet(): void {
  // An engine that reports neither a choice nor a cancel leaves its input behind; the next import
  // clears it.
  for (const stale of document.querySelectorAll(`.${FILE_INPUT_CLASS}`)) stale.remove();
  const input = document.createElement('input');
  input.type = 'file';
  input.accept = '.txt,.json,.geojson,.gpx,.kml,.kmz';
  input.className = FILE_INPUT_CLASS;
  input.style.display = 'none';
  // In the page while the chooser is open, so nothing collects it before the choice arrives.
  document.body.appendChild(input);
  input.addEventListener('cancel', () => input.remove());
  input.addEventListener('change', () => {
    const file = input.files?.[0];
    input.remove();
    if (!file) return;
    importFile(file);
  });
  input.click();
}

// A chosen or dropped file, to the importer its content calls for. Map files of other tools load
// their reader only when one comes, and one past the size limit is refused before it is read.
export function importFile(file: File): void {
  routeFile(file).catch((error: unknown) => {
    console.error('import failed:', error);
    alert(INVALID_DATA_ALERT);
  });
}

const HEAD_BYTES = 1 << 20;
const MAP_FORMATS = new Set(['geojson', 'gpx', 'kml', 'kmz']);

async function routeFile(file: File): Promise<void> {
  let bytes: ArrayBuffer | undefined;
  let format = detectFormat(new Uint8Array(await file.slice(0, HEAD_BYTES).arrayBuffer()));
  if (format === undefined && file.size > HEAD_BYTES) {
    // A JSON object whose first members are large only tells what it is as a whole.
    bytes = await file.arrayBuffer();
    format = detectFormat(new Uint8Array(bytes));
  }
  if (format !== undefined && MAP_FORMATS.has(format)) {
    const { importMapFile, refuseTooBig } = await import('./map_file_import');
    if (refuseTooBig(file.size)) return;
    return importMapFile(file.name, bytes ?? (await file.arrayBuffer()));
  }
  bytes = undefined;
  return importContent(file);
}

// Files dropped on the map are imported like a chosen one (the first of several).
export function acceptFileDrops(target: HTMLElement): void {
  const carriesFiles = (event: DragEvent): boolean => event.dataTransfer?.types.includes('Files') ?? false;
  target.addEventListener('dragover', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    event.dataTransfer!.dropEffect = 'copy';
  });
  target.addEventListener('drop', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    const file = event.dataTransfer?.files[0];
    if (file) importFile(file);
  });
}

// A file's text: sealed when it starts with the prefix exactly, plain JSON otherwise.
export function importText(text: string): Promise<void> {
  return importRead(text.startsWith(SEALED_PREFIX), new Blob([text]));
}

// A file is read as UTF-8 text (a leading byte order mark dropped, bytes that are not UTF-8
// replaced), in slices of this size: smaller slices made each reading of a large file slower
// (4 MiB took twice as long as 16 MiB in Chromium). Tests make it small to cut files everywhere.
export const fileReading = { sliceBytes: 16 << 20 };

// A file's content, as importText reads a text.
export async function importContent(file: Blob): Promise<void> {
  const head = new TextDecoder().decode(await file.slice(0, 64).arrayBuffer());
  return importRead(head.startsWith(SEALED_PREFIX), file);
}

// A sealed file is read and opened in pieces, never held whole; the text is let go once parsed, so
// that a large file is not held beside its opened records while they are stored.
async function importRead(sealed: boolean, file: Blob): Promise<void> {
  if (!sealed) {
    // Decoded slice by slice: the page then holds the text once, in one byte a character where it
    // is ASCII, not beside a copy of the file's bytes.
    let text = '';
    for await (const piece of textPieces(file)) text += piece;
    try {
      await whileBusy('Importing…', () => {
        const document: unknown = JSON.parse(text);
        text = '';
        return applyImport(document, { release: true });
      });
    } catch {
      alert(INVALID_DATA_ALERT);
    }
    return;
  }
  const answer = await askPassword(IMPORT_PASSWORD_TITLE);
  // Cancel stands for the empty password, which no sealed file opens with.
  const password = answer === CANCELLED ? '' : answer;
  try {
    await whileBusy('Importing…', async () => {
      let opened = await openSealed(file, password);
      const document: unknown = JSON.parse(opened);
      opened = '';
      return applyImport(document, { release: true });
    });
  } catch {
    alert(WRONG_PASSWORD_ALERT);
  }
}

// The file's text in pieces, decoded as the whole text would be (no character cut between two).
async function* textPieces(file: Blob): AsyncGenerator<string> {
  const decoder = new TextDecoder();
  const slice = fileReading.sliceBytes;
  for (let at = 0; at < file.size; at += slice) {
    const text = decoder.decode(new Uint8Array(await file.slice(at, at + slice).arrayBuffer()), { stream: true });
    if (text !== '') yield text;
  }
  const rest = decoder.decode();
  if (rest !== '') yield rest;
}

// Hands `visit` the text of the file's colon-separated fields 0 to 3 in pieces, with each field's
// number; `visit` returns true to stop reading. Returns how many colons it passed (at most 4).
async function visitFields(file: Blob, visit: (field: number, text: string) => boolean | void): Promise<number> {
  let field = 0;
  for await (let text of textPieces(file)) {
    while (field < 4) {
      const colon = text.indexOf(':');
      const end = colon < 0 ? text.length : colon;
      if (visit(field, text.slice(0, end))) return field;
      if (colon < 0) break;
      field += 1;
      text = text.slice(colon + 1);
    }
    if (field >= 4) break;
  }
  return field;
}

// One reading of a sealed file: its ciphertext fed to an opener made with `nonce` (none when the
// core refuses that nonce), and the file's own nonce. Throws when fields are missing.
async function openWithNonce(
  file: Blob,
  password: string,
  nonce: string,
): Promise<{ opener: PasswordOpener | undefined; nonce: string }> {
  let salt = '';
  let fileNonce = '';
  let opener: PasswordOpener | undefined;
  let refused = false;
  try {
    const colons = await visitFields(file, (field, text) => {
      if (field === 1) salt += text;
      if (field >= 2 && !opener && !refused) {
        try {
          opener = core().password_opener(salt, nonce, password);
        } catch {
          refused = true;
        }
      }
      if (field === 2) opener?.update(text);
      if (field === 3) fileNonce += text;
    });
    if (colons < 3) throw new Error('missing pieces');
  } catch (error) {
    opener?.abort();
    throw error;
  }
  return { opener, nonce: fileNonce };
}

// Salt, ciphertext and nonce are the second to fourth colon-separated fields; more are ignored.
// The nonce follows the ciphertext: the opening starts with the text after the file's last colon,
// which is the nonce unless fields follow it, and reads the file a second time, with the nonce
// found, only when it was not. What the core opens is handed out only once the tag over all of it
// verified.
export async function openSealed(file: Blob, password: string): Promise<string> {
  const tail = new TextDecoder().decode(await file.slice(Math.max(0, file.size - 64)).arrayBuffer());
  const guess = tail.slice(tail.lastIndexOf(':') + 1);
  let found = await openWithNonce(file, password, guess);
  if (found.nonce !== guess || !found.opener) {
    found.opener?.abort();
    found = await openWithNonce(file, password, found.nonce);
    if (!found.opener) throw new Error('no opener');
  }
  let pieces: Uint8Array[];
  try {
    pieces = found.opener.finish();
  } finally {
    found.opener.abort();
  }
  // Decoded as the core's one-shot opening hands its text to the page; each piece is wiped once read.
  const decoder = new TextDecoder();
  let text = '';
  for (let i = 0; i < pieces.length; i += 1) {
    text += decoder.decode(pieces[i], { stream: true });
    pieces[i]!.fill(0);
  }
  return text + decoder.decode();
}

type Members = Record<string, unknown>;

// A copy of a file's record under the new set, with its id replaced when that was needed. Elements
// that are not objects become records without an id, which the store refuses.
function importedRecord(item: unknown, idField: string, id: unknown, setId: string): Members {
  const copy: Members = { ...(item as object), team_id: setId };
  if (id !== (item as Members | null)?.[idField]) copy[idField] = id;
  return copy;
}

// The DEK of the file's keys, or undefined when they do not open.
function fileDek(keys: unknown): Uint8Array | undefined {
  const { wrapped_dek, secret_key } = (keys ?? {}) as Members;
  if (typeof wrapped_dek !== 'string' || typeof secret_key !== 'string') return undefined;
  try {
    return core().unwrap_dek(wrapped_dek, secret_key);
  } catch {
    return undefined;
  }
}

// A drawing's sealed feature names the drawing's id. After a rename it is sealed again with the new
// id when the file's keys open it; otherwise it is kept as the file holds it.
function renameSealedFeature(record: Members, oldId: unknown, dek: Uint8Array | undefined): void {
  if (!dek) return;
  try {
    const text = core().decrypt_geojson(record.encrypted_geojson as string, record.nonce as string, dek);
    const feature: unknown = JSON.parse(text);
    if (typeof feature !== 'object' || feature === null || (feature as Members).id !== oldId) return;
    (feature as Members).id = record.drawing_id;
    const sealed = core().encrypt_geojson(JSON.stringify(feature), dek);
    record.encrypted_geojson = sealed.ciphertext;
    record.nonce = sealed.nonce;
  } catch {
    // Left as the file holds it.
  }
}

// A missing list is an empty one; anything present must be iterable.
const listOf = (value: unknown): unknown[] => (value === undefined ? [] : [...(value as Iterable<unknown>)]);
const idOf = (item: unknown, idField: string): unknown => (item as Members | null)?.[idField];

// Stores a parsed document as a new set and opens it. Rejects with the first failure; records
// stored before it stay, under the new set. With `release` (a document parsed for this import
// alone) its lists are taken out of it and each record let go once stored, so that a large set is
// not held twice while the new set opens.
export async function applyImport(document: unknown, { release = false } = {}): Promise<void> {
  if (document === null || document === undefined) throw new Error('no document');
  // Own members only: an array's inherited keys() is no key material.
  const member = (key: string): unknown => (Object.hasOwn(document, key) ? (document as Members)[key] : undefined);
  const doc = {
    name: member('name'),
    keys: member('keys'),
    pins: member('pins'),
    drawings: member('drawings'),
    map_center: member('map_center'),
    map_zoom: member('map_zoom'),
  };
  const c = core();
  const setId = c.generate_uuid();
  const name = typeof doc.name === 'string' && doc.name !== '' ? doc.name : IMPORTED_NAME;

  if (doc.keys) {
    // The file's members follow team_id and name; a name among them replaces the set's name, and
    // team_id is always the new set's.
    const members = typeof doc.keys === 'object' ? Object.entries(doc.keys) : [];
    const record = Object.fromEntries([
      ['team_id', setId],
      ['name', name],
      ...members.filter(([key]) => key !== 'team_id'),
    ]) as SetRecord;
    await putSet(record);
  }

  const pins = listOf(doc.pins);
  const drawings = listOf(doc.drawings);
  if (release) {
    doc.pins = doc.drawings = undefined;
    for (const key of ['pins', 'drawings']) if (Object.hasOwn(document, key)) delete (document as Members)[key];
  }
  const pinIds = pins.map((p) => idOf(p, 'pin_id'));
  const drawingIds = drawings.map((d) => idOf(d, 'drawing_id'));
  const newPinIds = planIdentifiers(pinIds, await heldIdentifiers('pins', pinIds), () => c.generate_uuid());
  const newDrawingIds = planIdentifiers(drawingIds, await heldIdentifiers('drawings', drawingIds), () => c.generate_uuid());

  for (const [i, pin] of pins.entries()) {
    await putPin(importedRecord(pin, 'pin_id', newPinIds[i], setId) as PinRecord);
    if (release) pins[i] = null;
  }

  const renamed = newDrawingIds.some((id, i) => id !== drawingIds[i]);
  const dek = renamed ? fileDek(doc.keys) : undefined;
  try {
    for (const [i, drawing] of drawings.entries()) {
      const record = importedRecord(drawing, 'drawing_id', newDrawingIds[i], setId);
      if (newDrawingIds[i] !== drawingIds[i]) renameSealedFeature(record, drawingIds[i], dek);
      await putDrawing(record as DrawingRecord);
      if (release) drawings[i] = null;
    }
  } finally {
    dek?.fill(0);
  }

  names().set(setId, name);
  if (doc.map_center) {
    // Stored as the file gives it; opening the set checks the view.
    const view = { map_center: doc.map_center, map_zoom: doc.map_zoom };
    await putSetSettings(setId, view as Parameters<typeof putSetSettings>[1]);
  }
  await loadSetList();
  await switchSet(setId);
}
