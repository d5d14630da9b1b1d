// What reading a map file fails with: the message of the Error thrown, shown to the user as it is.
export const MAX_IMPORT_BYTES = 200 * 1024 * 1024;
// A KMZ's map unpacked; well past any real map, far short of what a crafted archive would claim.
export const MAX_UNPACKED_BYTES = 64 * 1024 * 1024;

export const NOT_A_MAP_FILE = 'This file is not a map file Roamlet can read (GeoJSON, GPX, KML or KMZ).';
export const BROKEN_FILE = 'This file could not be read: it is damaged or not what its name says.';
export const FILE_TOO_BIG = 'This file is too big to import (at most 200 MB).';
export const UNPACKS_TOO_BIG = 'This KMZ file unpacks to more than 64 MB, too much to import.';
export const ROAMLET_EXPORT = 'This is a Roamlet export: it is imported as a set of its own.';

const MESSAGES = new Set([NOT_A_MAP_FILE, BROKEN_FILE, FILE_TOO_BIG, UNPACKS_TOO_BIG, ROAMLET_EXPORT]);

// The message to show for a failure: ours as they are; anything else (a library's complaint about
// its input) as a damaged file.
export const readFailureMessage = (error: unknown): string =>
  error instanceof Error && MESSAGES.has(error.message) ? error.message : BROKEN_FILE;
