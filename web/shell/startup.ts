// Start-up: everything the page does once, in a fixed order. The order matters: hooks exist before
// anything that calls through them, and the set list exists before a set is chosen.
import { openCrossTabChannel } from '../net/pairing/cross_tab';
import { answerInviteLink, joinPeer } from '../net/pairing/join';
import { hostGroupOrRoom, openConnectionSettings } from '../net/peer_actions';
import { withdrawFrom } from '../net/sync/given_sets';
import { joinRoomLinkAtStartup } from '../net/relay/join_via_relay';
import { getKnownPeers, getProfile, openDatabase, purgeTombstones, putProfile } from '../store/database';
import { prefetchSetStart } from '../store/set_start_prefetch';
import { readActiveSet, readMapSetting, readRelayOnly, readStoredIceServers, readTombstoneDays } from '../store/settings';
import { serviceWorkerUrl } from '../workspace/base_map/tile_settings';
import { escapeHtml } from '../shared/escape';
import { addFullscreenButton } from '../workspace/chrome/fullscreen';
import { addHistory, clearHistory } from '../workspace/chrome/history';
import { installInstallPromptListeners } from '../workspace/chrome/install_prompt';
import { installMenuToggle } from '../workspace/chrome/menu_toggle';
import { renderPeerList } from '../workspace/chrome/peer_list';
import { renderUI } from '../workspace/chrome/render';
import { core, loadCore } from '../shared/core';
import { installHooks, names } from '../shared/hooks';
import { applyMapView, createMap } from '../workspace/map_view';
import { acceptFileDrops } from '../workspace/export/import_set';
import { createSet, loadSetList, switchSet } from '../workspace/sets';
import { addPinFilter } from '../workspace/pins/pin_filter';
import { drawnPins, loadPins } from '../workspace/pins/pins';
import { addPlacementButton } from '../workspace/pins/placement';
import { addDrawingToolbar } from '../workspace/drawings/drawing_toolbar';
import { drawnDrawings, loadDrawings } from '../workspace/drawings/drawings';
import { addFreeDrawButton } from '../workspace/drawings/free_draw';
import { loadUnitPreference } from '../workspace/drawings/measurements';
import { installPopupClickHandler } from '../workspace/popup_clicks';
import { knownPeerKey, state } from '../shared/state';
import { connectionCount, setIceServers, setRelayOnly } from '../net/connections';
import { loadRelayAddress } from '../net/relay_address';
import { announceSwitch, broadcastMessage, installSyncHandlers } from '../net/sync';

const DAY_MS = 24 * 60 * 60 * 1000;

export async function startApp(): Promise<void> {
  try {
    loadUnitPreference();
    // Offline shell: optional, so not awaited and a failure changes nothing (the desktop host's
    // web view may not offer service workers at all).
    if ('serviceWorker' in navigator) navigator.serviceWorker.register(serviceWorkerUrl(readMapSetting('tileUrl'), readMapSetting('tileCacheMiB'))).catch(() => {});
    // Cross-tab channel: answers from invite links opened in other tabs of this origin.
    openCrossTabChannel();
    installInstallPromptListeners();
    installMenuToggle();
    const coreLoading = loadCore();
    // The store opens while the core loads and the map is made, not after: its first open is one of
    // start-up's longest waits. A failure here is left to the first read, which opens it again.
    openDatabase().catch(() => {});
    // The set last open is read meanwhile too, so that opening it finds it read.
    const active = readActiveSet();
    if (active !== null) prefetchSetStart(['pins', 'drawings'], active);
    // Document-wide click handler for the links and buttons of every popup.
    installPopupClickHandler();
    await coreLoading;
    await startWorkspace();
  } catch (error) {
    showStartupFailure(error);
  }
}

async function startWorkspace(): Promise<void> {
  // 1. The map.
  const map = createMap();

  // 2. Pin placement button and pin filter.
  addPlacementButton(map);
  addPinFilter(map.getContainer());
  addFullscreenButton(map.getContainer());
  acceptFileDrops(map.getContainer());

  // 3. Free-draw button and its pointer handlers.
  addFreeDrawButton(map);
  // 4. Drawing toolbar.
  addDrawingToolbar(map);

  // 5. Connection settings. A stored ICE list that is not JSON throws here and stops start-up.
  setIceServers(readStoredIceServers());
  setRelayOnly(readRelayOnly());
  loadRelayAddress();

  // 6. The profile: the stored identity wins over the page-load one.
  const profile = await getProfile();
  if (profile) {
    state.user.id = profile.user_id;
    state.displayName = profile.display_name || 'Me';
  } else {
    await putProfile({ user_id: state.user.id, display_name: 'Me' });
  }

  // Deletions older than the user's retention are forgotten (not awaited: nothing waits on it).
  purgeTombstones(Date.now() - readTombstoneDays() * DAY_MS).catch((error: unknown) => console.error('tombstone purge failed:', error));

  // 7. Page-global hooks, all in one step.
  installHooks({
    _broadcast: broadcastMessage,
    _addHistory: addHistory,
    _clearHistory: clearHistory,
    _renderUI: renderUI,
    _renderPeerList: renderPeerList,
    _loadPins: loadPins,
    _loadDrawings: loadDrawings,
    _loadSetList: loadSetList,
    _switchSet: switchSet,
    _announceSwitch: announceSwitch,
    _applyMapView: applyMapView,
    _hostGroup: hostGroupOrRoom,
    _joinPeer: joinPeer,
    _openConnectionSettings: openConnectionSettings,
    _connectionCount: connectionCount,
    _withdrawFrom: withdrawFrom,
    _generate_user_keypair: () => core().generate_user_keypair(),
    _generate_dek: () => core().generate_dek(),
    _encode_hex: (bytes) => core().encode_hex(bytes),
    _wrap_dek: (dek, publicKeyHex) => core().wrap_dek(dek, publicKeyHex),
    _unwrap_dek: (wrappedDek, secretKeyHex) => core().unwrap_dek(wrappedDek, secretKeyHex),
  });

  window._mapContents = () => ({ pins: drawnPins(), drawings: drawnDrawings() });

  // 8. Sync message and connection state handlers.
  installSyncHandlers();

  // 9. The set list.
  await loadSetList();

  // 10. Peers met before, shown as offline until they connect again.
  for (const peer of await getKnownPeers()) {
    state.peers.set(knownPeerKey(peer.user_id), { name: peer.display_name, userId: peer.user_id, offline: true });
  }

  // 11. The last open set if it still exists, else the first, else a new one.
  const active = readActiveSet();
  const first = names().keys().next().value;
  if (active !== null && names().has(active)) await switchSet(active);
  else if (first !== undefined) await switchSet(first);
  else await createSet('Default');

  // 12. The chrome.
  renderUI();

  // 13. Invite links in the address: #join= answers an offer, #relay= joins a relay room (failures
  // of either are only logged).
  await answerInviteLink();
  await joinRoomLinkAtStartup();
}

function showStartupFailure(error: unknown): void {
  console.error('start-up failed:', error);
  const message = error instanceof Error ? error.message : String((error as { message?: unknown })?.message ?? error);
  const container = document.getElementById('map-container');
  if (container) container.innerHTML = `<p style="color:red;padding:20px">Failed: ${escapeHtml(message)}</p>`;
}
