// AppState: the single in-memory state of the front end. Fixed containers are created once and
// emptied and filled in place, so other modules may keep references to them.
import type { Map as LeafletMap, Layer, Marker } from 'leaflet';

export interface PeerEntry {
  name: string;
  setId?: string;
  userId?: string;
  offline?: boolean;
}

export interface HistoryEntry {
  id: number;
  action: string;
  detail: string;
  time: number;
  // Puts back what this user's change replaced; absent on peers' changes and once used.
  undo?: () => Promise<void>;
}

export interface AppState {
  user: { id: string };
  displayName: string;
  currentSet?: string;
  dek?: Uint8Array;
  map?: LeafletMap;
  // The open set's drawn pins and drawings, and each pin's search text, by record id.
  readonly markers: Map<string, Marker>;
  readonly drawingLayers: Map<string, Layer>;
  readonly pinSearchText: Map<string, string>;
  placingPin: boolean;
  freeDrawing: boolean;
  freePoints: [number, number][];
  freePreview?: Layer;
  pendingConnId?: string;
  readonly peers: Map<string, PeerEntry>;
  suppressMapSync: boolean;
  followMap: boolean;
  readonly hostedConnections: Set<string>;
  // Connections this side joined by answering a host's offer (pasted, invite link, relay room):
  // only such a host may introduce further peers.
  readonly joinedConnections: Set<string>;
  // The sets each connection has been given: the set open when its pairing completed, sets it
  // proved to hold by sending their keys, and sets the user chose to share with it.
  readonly givenSets: Map<string, Set<string>>;
  // Per open connection: the digits both ends show, made from both DTLS fingerprints.
  readonly comparisonCodes: Map<string, string>;
  readonly history: HistoryEntry[];
}

export function createAppState(): AppState {
  return {
    user: { id: crypto.randomUUID() },
    displayName: 'Me',
    currentSet: undefined,
    dek: undefined,
    map: undefined,
    markers: new Map(),
    drawingLayers: new Map(),
    pinSearchText: new Map(),
    placingPin: false,
    freeDrawing: false,
    freePoints: [],
    freePreview: undefined,
    pendingConnId: undefined,
    peers: new Map(),
    suppressMapSync: false,
    followMap: true,
    hostedConnections: new Set(),
    joinedConnections: new Set(),
    givenSets: new Map(),
    comparisonCodes: new Map(),
    history: [],
  };
}

// The state of this page. Modules import it rather than passing it around.
export const state: AppState = createAppState();

// Key of a known (offline) peer's entry in `peers`.
export const knownPeerKey = (userId: string): string => `known_${userId}`;

// Online entries have no offline mark.
export const isOnline = (peer: PeerEntry): boolean => !peer.offline;
