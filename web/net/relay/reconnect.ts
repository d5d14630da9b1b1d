// When a socket that was in its room ends without our asking (the relay restarted, or the
// process behind its address was replaced), it is opened again after a delay that doubles
// with each failed try, up to a ceiling: soon enough to be back within seconds, sparse enough
// that a relay coming back up is not met by every client at once.
export const RECONNECT_FIRST_MS = 250;
export const RECONNECT_MAX_MS = 5000;

// The delay before try number `attempt` (0 for the first), spread by ±25% with `jitter` in [0, 1).
export function reconnectDelay(attempt: number, jitter = Math.random()): number {
  const base = Math.min(RECONNECT_FIRST_MS * 2 ** Math.min(attempt, 16), RECONNECT_MAX_MS);
  return Math.round(base * (0.75 + 0.5 * jitter));
}
