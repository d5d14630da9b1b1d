// The sync protocol over the peers' data channels: what goes out, what comes in, and the peer table.
import { onPeerMessage, onPeerState } from './connections';
import { startChunkSweep } from './sync/chunks';
import { onConnectionState } from './sync/peers';
import { receiveMessage } from './sync/receive';

export { pushFullState } from './sync/full_state';
export { onPeerHandshake } from './sync/peers';
export { broadcastMessage } from './sync/send';
export { handleSyncMessage } from './sync/receive';
export { announceSwitch } from './sync/switching';

export function installSyncHandlers(): void {
  onPeerMessage((message, connId, size) => void receiveMessage(message, connId, size));
  onPeerState(onConnectionState);
  startChunkSweep();
}
