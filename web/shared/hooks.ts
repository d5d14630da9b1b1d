// The page-global hooks through which the front-end modules call one another: the map and its
// chrome (workspace) and the peers (net) reach each other only through these. Start-up installs
// them in one step; the calls below that may come earlier are skipped until then.
import type { KeyPair } from './core';

export interface PendingMapView {
  center: [number, number];
  zoom: number;
}

export interface Hooks {
  _broadcast: (type: string, data?: Record<string, unknown>) => void;
  _addHistory: (action: string, detail: string, undo?: () => Promise<void>) => void;
  _clearHistory: () => void;
  _renderUI: () => void;
  _renderPeerList: () => void;
  _loadPins: () => Promise<void>;
  _loadDrawings: () => Promise<void>;
  _loadSetList: () => Promise<void>;
  _switchSet: (setId: string) => Promise<void>;
  // Tells peers of a switch of set (and asks the user whether to share it with them).
  _announceSwitch: (setId: string) => Promise<void>;
  // Moves the map to a view without storing or sending it (a peer's view, when following).
  _applyMapView: (center: [number, number], zoom: number) => void;
  // The peers' side of the top bar and of removing someone from a map.
  _hostGroup: () => void;
  _joinPeer: () => void;
  _openConnectionSettings: () => void;
  _connectionCount: () => number;
  _withdrawFrom: (setId: string, userIds: Iterable<string>) => void;
  _generate_user_keypair: () => KeyPair;
  _generate_dek: () => Uint8Array;
  _encode_hex: (bytes: Uint8Array | number[]) => string;
  _wrap_dek: (dek: Uint8Array | number[], publicKeyHex: string) => string;
  _unwrap_dek: (wrappedDek: string, secretKeyHex: string) => Uint8Array;
}

declare global {
  interface Window extends Partial<Hooks> {
    // Set name table: set id -> shown name, in store order, then ids added since.
    _names?: Map<string, string>;
    _pendingSet?: string;
    _pendingJoinSet?: string;
    _pendingMapView?: PendingMapView;
    // How many of the open set's records the map holds: big sets draw drawings on a canvas, where
    // they cannot be counted in the page, so tests and benchmarks ask here.
    _mapContents?: () => { pins: number; drawings: number };
  }
}

export function installHooks(hooks: Hooks): void {
  window._names ??= new Map();
  Object.assign(window, hooks);
}

// The set name table, created on first use.
export function names(): Map<string, string> {
  window._names ??= new Map();
  return window._names;
}

// Calls that are skipped while their hook is not installed yet.
export const broadcast = (type: string, data?: Record<string, unknown>): void => window._broadcast?.(type, data);
export const addHistory = (action: string, detail: string, undo?: () => Promise<void>): void =>
  undo ? window._addHistory?.(action, detail, undo) : window._addHistory?.(action, detail);
export const clearHistory = (): void => window._clearHistory?.();
export const renderUI = (): void => window._renderUI?.();
export const renderPeerList = (): void => window._renderPeerList?.();
export const applyMapView = (center: [number, number], zoom: number): void => window._applyMapView?.(center, zoom);
export const hostGroup = (): void => window._hostGroup?.();
export const joinPeer = (): void => window._joinPeer?.();
export const openConnectionSettings = (): void => window._openConnectionSettings?.();
export const connectionCount = (): number => window._connectionCount?.() ?? 0;
export const withdrawFrom = (setId: string, userIds: Iterable<string>): void => window._withdrawFrom?.(setId, userIds);
