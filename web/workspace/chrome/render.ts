// renderUI: redraws the tabs row, the top bar and the peer list from the state. Safe at any time:
// each part that fails is logged and the others are still drawn.
import { renderPeerList } from './peer_list';
import { renderTabsRow } from './tabs_row';
import { renderTopBar } from './top_bar';

const parts: ReadonlyArray<() => void> = [renderTabsRow, renderTopBar, renderPeerList];

export function renderUI(): void {
  for (const draw of parts) {
    try {
      draw();
    } catch (error) {
      console.error('renderUI failed:', error);
    }
  }
}
