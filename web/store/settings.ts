// The small settings kept in localStorage; no other key is used anywhere.
export const storageKeys = {
  activeSet: 'activeSet',
  metric: 'pins-metric',
  iceServers: 'pins-ice-servers',
  icePolicy: 'pins-ice-policy',
  relayUrl: 'pins-relay-url',
  tombstoneDays: 'pins-tombstone-days',
  baseMap: 'pins-base-map',
  tileUrl: 'pins-tile-url',
  tileCacheMiB: 'pins-tile-cache-mib',
} as const;

export interface IceServer {
  urls: string[];
  username?: string;
  credential?: string;
}

export const readActiveSet = (): string | null => localStorage.getItem(storageKeys.activeSet);
export const writeActiveSet = (setId: string): void => localStorage.setItem(storageKeys.activeSet, setId);

// Metric unless the stored value is exactly "0".
export const readMetric = (): boolean => localStorage.getItem(storageKeys.metric) !== '0';
export const writeMetric = (metric: boolean): void => localStorage.setItem(storageKeys.metric, metric ? '1' : '0');

// The user's ICE servers, or undefined when none are stored. A value that is not JSON throws:
// only the settings dialog writes it, so anything else means the storage was damaged.
export function readStoredIceServers(): IceServer[] | undefined {
  const raw = localStorage.getItem(storageKeys.iceServers);
  if (raw === null) return undefined;
  const parsed: unknown = JSON.parse(raw);
  return Array.isArray(parsed) && parsed.length > 0 ? (parsed as IceServer[]) : undefined;
}

export const writeStoredIceServers = (servers: IceServer[]): void =>
  localStorage.setItem(storageKeys.iceServers, JSON.stringify(servers));
export const clearStoredIceServers = (): void => localStorage.removeItem(storageKeys.iceServers);

// "relay" keeps every connection to relayed (TURN) candidates; anything else, or nothing, allows all.
export const readRelayOnly = (): boolean => localStorage.getItem(storageKeys.icePolicy) === 'relay';

export const readRelayUrl = (): string => localStorage.getItem(storageKeys.relayUrl) ?? '';
// An empty address removes the key: no relay.
export function writeRelayUrl(url: string): void {
  if (url === '') localStorage.removeItem(storageKeys.relayUrl);
  else localStorage.setItem(storageKeys.relayUrl, url);
}

// How long a deletion is remembered, so that a peer returning with an old copy cannot bring the
// record back: long enough to outlive a realistic time offline.
export const TOMBSTONE_DAYS_DEFAULT = 90;
export const TOMBSTONE_DAYS_MAX = 3650;

export function parseTombstoneDays(raw: string | null): number | undefined {
  if (raw === null || raw.trim() === '') return undefined;
  const days = Number(raw);
  return Number.isInteger(days) && days >= 1 && days <= TOMBSTONE_DAYS_MAX ? days : undefined;
}

export const readTombstoneDays = (): number => parseTombstoneDays(localStorage.getItem(storageKeys.tombstoneDays)) ?? TOMBSTONE_DAYS_DEFAULT;
export const writeTombstoneDays = (days: number): void => localStorage.setItem(storageKeys.tombstoneDays, String(days));

// Device settings of the map's base; null when unset or when storage refuses.
export function readMapSetting(key: 'baseMap' | 'tileUrl' | 'tileCacheMiB'): string | null {
  try {
    return localStorage.getItem(storageKeys[key]);
  } catch {
    return null;
  }
}

export function writeMapSetting(key: 'baseMap' | 'tileUrl' | 'tileCacheMiB', value: string): void {
  try {
    localStorage.setItem(storageKeys[key], value);
  } catch {
    // Storage refused: the setting holds until the page closes.
  }
}
