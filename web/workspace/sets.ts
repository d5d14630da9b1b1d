// The life of sets ("maps" in the interface): listing, opening, creating, removing, renaming.
// Exactly one set is open at a time, and only its DEK is held in memory.
import { deleteSet, getAllSets, getSet, getSetSettings, putSet, renameSet } from '../store/database';
import type { SetRecord } from '../store/records';
import { writeActiveSet } from '../store/settings';
import { core } from '../shared/core';
import { clearHistory, names, renderUI } from '../shared/hooks';
import { isMapCenter, viewZoom } from '../shared/map_values';
import { applyMapView } from './map_view';
import { removeDrawingLayers } from './drawings/drawings';
import { clearPins } from './pins/pins';
import { state } from '../shared/state';

// The open set's stored keys would not open. Keeps the core's message, so start-up shows it as is.
export class SetKeysError extends Error {
  constructor(cause: unknown) {
    super(cause instanceof Error ? cause.message : String(cause), { cause });
    this.name = 'SetKeysError';
  }
}

export async function loadSetList(): Promise<void> {
  const sets = await getAllSets();
  // A new table, not the old one refilled: readers fetch it through names() each time.
  window._names = new Map(sets.map((s) => [s.team_id, s.name]));
}

// Forgets everything in memory of the open set: its DEK (overwritten first), history, markers, layers.
function clearOpenSet(): void {
  state.dek?.fill(0);
  state.dek = undefined;
  clearHistory();
  clearPins();
  removeDrawingLayers();
}

// True while no later switch has taken over since this one began.
const stillOpen = (setId: string): boolean => state.currentSet === setId;

export async function switchSet(setId: string): Promise<void> {
  if (setId === state.currentSet) return;
  state.currentSet = setId;
  writeActiveSet(setId);
  clearOpenSet();

  const record = await getSet(setId);
  // Two quick switches: the later one owns the state; this one must not install its DEK over it.
  if (!stillOpen(setId)) return;
  if (record) {
    try {
      state.dek = core().unwrap_dek(record.wrapped_dek, record.secret_key);
    } catch (error) {
      // The set stays open, empty and without a DEK; the tabs row must still name it.
      renderUI();
      throw new SetKeysError(error);
    }
  }

  const settings = await getSetSettings(setId);
  if (!stillOpen(setId)) return;
  if (settings && isMapCenter(settings.map_center) && state.map) {
    applyMapView(settings.map_center, viewZoom(settings.map_zoom));
  }

  // Pins and drawings open side by side, in slices; the tabs row names the set meanwhile.
  const opening = Promise.all([window._loadPins?.(), window._loadDrawings?.()]);
  renderUI();
  await opening;
  if (!stillOpen(setId)) return;
  renderUI();

  // A view a peer sent for this set while it was closed wins over the set's own.
  const pending = window._pendingMapView;
  if (pending && state.map) {
    if (isMapCenter(pending.center)) applyMapView(pending.center, viewZoom(pending.zoom));
    delete window._pendingMapView;
  }

  await window._announceSwitch?.(setId);
}

export async function createSet(name: string): Promise<void> {
  const c = core();
  const teamId = c.generate_uuid();
  const keyPair = c.generate_user_keypair();
  const dek = c.generate_dek();
  let record: SetRecord;
  try {
    const publicHex = c.encode_hex(keyPair.public);
    record = {
      team_id: teamId,
      name,
      public_key: publicHex,
      secret_key: c.encode_hex(keyPair.secret),
      wrapped_dek: c.wrap_dek(dek, publicHex),
    };
  } finally {
    // The DEK in use is the one opened from the stored record; these working copies go now.
    dek.fill(0);
    keyPair.secret.fill(0);
  }
  await putSet(record);
  names().set(teamId, name);
  await switchSet(teamId);
  await loadSetList();
}

export async function removeSet(setId: string): Promise<void> {
  await deleteSet(setId);
  names().delete(setId);
  try {
    if (state.currentSet === setId) {
      // The removed set's keys and contents leave memory even if opening another set fails below.
      clearOpenSet();
      state.currentSet = undefined;
      const first = names().keys().next().value;
      if (first !== undefined) await switchSet(first);
      else await createSet('Default');
    }
  } finally {
    await loadSetList();
    renderUI();
  }
}

export async function changeSetName(setId: string, name: string): Promise<void> {
  await renameSet(setId, name);
  names().set(setId, name);
  renderUI();
}
