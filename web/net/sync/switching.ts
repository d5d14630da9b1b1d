// Opening a set while peers are connected: the set is not theirs yet. The user is asked once per
// set and peer; a yes gives it to them and pushes it, a no keeps it private.
import { names } from '../../shared/hooks';
import { state } from '../../shared/state';
import { isChannelOpen } from '../connections';
import { pushFullState } from './full_state';
import { connectionsToAsk, declineShare, giveSet } from './given_sets';
import { broadcastMessage } from './send';

export const shareQuestion = (name: string, count: number): string => `Share \u201c${name}\u201d with ${count} connected peers?`;

export async function announceSwitch(setId: string): Promise<void> {
  const open = [...state.peers.keys()].filter(isChannelOpen);
  const ask = await connectionsToAsk(setId, open);
  if (ask.length > 0 && state.currentSet === setId) {
    const name = names().get(setId) || setId.slice(0, 8);
    if (confirm(shareQuestion(name, ask.length))) {
      for (const connId of ask) giveSet(connId, setId);
      await pushFullState(setId);
    } else {
      for (const connId of ask) declineShare(setId, connId);
    }
  }
  broadcastMessage('sync_request');
}
