// TURN servers a relay hands each member on `welcome` (short-lived credentials for a TURN server its
// operator runs). They come from the relay, so they are read as strictly as anything else from it:
// only a small list of turn:/turns: URLs with a user name and credential each is taken, and a value
// that breaks any rule is dropped whole. They serve the connections of that one pairing and are
// never stored.
export const MAX_RELAY_ICE_SERVERS = 4;
export const MAX_URLS_PER_SERVER = 8;
export const MAX_URL_LENGTH = 256;
export const MAX_CREDENTIAL_LENGTH = 256; // user name and credential each

// Printable ASCII without spaces: the relay sends nothing else, and anything else is not a URL.
const TURN_URL = /^turns?:[\x21-\x7e]+$/;

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);

const boundedText = (value: unknown, max: number): value is string => typeof value === 'string' && value !== '' && value.length <= max;

function turnServer(value: unknown): RTCIceServer | undefined {
  if (!isRecord(value)) return undefined;
  const urls = typeof value.urls === 'string' ? [value.urls] : value.urls;
  if (!Array.isArray(urls) || urls.length === 0 || urls.length > MAX_URLS_PER_SERVER) return undefined;
  if (!urls.every((url) => boundedText(url, MAX_URL_LENGTH) && TURN_URL.test(url))) return undefined;
  if (!boundedText(value.username, MAX_CREDENTIAL_LENGTH) || !boundedText(value.credential, MAX_CREDENTIAL_LENGTH)) return undefined;
  // Only these fields: nothing else the relay adds reaches the browser's configuration.
  return { urls: [...(urls as string[])], username: value.username, credential: value.credential };
}

// The welcome's `ice_servers`: the servers, or [] when there are none or they break a rule.
export function relayIceServers(value: unknown): RTCIceServer[] {
  if (value === undefined) return [];
  if (!Array.isArray(value) || value.length > MAX_RELAY_ICE_SERVERS) return refused();
  const servers: RTCIceServer[] = [];
  for (const entry of value) {
    const server = turnServer(entry);
    if (!server) return refused();
    servers.push(server);
  }
  return servers;
}

function refused(): RTCIceServer[] {
  console.warn('relay room: the TURN servers from the relay were not usable and are ignored');
  return [];
}
