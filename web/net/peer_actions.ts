// What the top bar's peer buttons do. Start-up installs them as hooks, so the chrome never
// reaches into the peer code itself.
import { setIceServers } from './connections';
import { showIceSettings } from './ice_settings_dialog';
import { hostGroup } from './pairing/host';
import { hostViaRelay } from './relay/host_via_relay';
import { loadRelayAddress, relayAddress } from './relay_address';

// With a relay address set, hosting opens a relay room instead of showing a code.
export function hostGroupOrRoom(): void {
  const relay = relayAddress();
  if (relay !== '') void hostViaRelay(relay);
  else void hostGroup();
}

// New connections use the saved servers; the relay address applies to the next Host Group.
export function openConnectionSettings(): void {
  showIceSettings((servers) => {
    setIceServers(servers);
    loadRelayAddress();
  });
}
