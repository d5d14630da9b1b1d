// The relay address that "Host Group" uses: read at start-up and again after the settings dialog
// saved. Empty means no relay: hosting goes by hand.
import { readRelayUrl } from '../store/settings';

let relayUrl = '';
export const relayAddress = (): string => relayUrl;
export function loadRelayAddress(): void {
  relayUrl = readRelayUrl();
}
