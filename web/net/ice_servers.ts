// The ICE servers that new connections use unless the user has set their own: two public STUN
// servers (one on 3478, one on 443 for networks that only let web ports out) and a public TURN
// relay for peers that cannot reach each other directly.
//
// The TURN relay's addresses and its open-use account are build-time settings (VITE_TURN_URLS,
// comma-separated; VITE_TURN_USERNAME; VITE_TURN_CREDENTIAL), so a build can point at another
// relay without a code change. The defaults are the values the public service publishes.

// Read by static names: the bundler substitutes only those.
function buildSetting(value: unknown, fallback: string): string {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : fallback;
}

const turnUrls = buildSetting(import.meta.env.VITE_TURN_URLS, 'turn:openrelay.metered.ca:443,turn:openrelay.metered.ca:80')
  .split(',')
  .map((url) => url.trim())
  .filter((url) => url !== '');

export const builtInIceServers: readonly RTCIceServer[] = [
  { urls: ['stun:stun.cloudflare.com:3478'] },
  { urls: ['stun:stun.nextcloud.com:443'] },
  {
    urls: turnUrls,
    username: buildSetting(import.meta.env.VITE_TURN_USERNAME, 'openrelayproject'),
    credential: buildSetting(import.meta.env.VITE_TURN_CREDENTIAL, 'openrelayproject'),
  },
];
