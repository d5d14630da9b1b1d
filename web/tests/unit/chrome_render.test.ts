// The tabs row, top bar and peer list drawn from the state, with hostile names.
import { beforeEach, describe, expect, it, vi } from 'vitest';

const { deleteKnownPeer, putProfile } = vi.hoisted(() => ({
  deleteKnownPeer: vi.fn<(userId: string) => Promise<void>>(),
  putProfile: vi.fn<(p: { user_id: string; display_name: string }) => Promise<IDBValidKey>>(),
}));
vi.mock('../../store/database', () => ({ deleteKnownPeer, putProfile }));
vi.mock('../../workspace/sets_dialog', () => ({ showSetsDialog: vi.fn() }));

import { connectionCount, connections, type PeerConnection } from '../../net/connections';
import { forgetPeer } from '../../workspace/chrome/peer_list';
import { renderUI } from '../../workspace/chrome/render';
import { names } from '../../shared/hooks';
import { state } from '../../shared/state';

const HOSTILE = `<img src=x>"Tom's" & co</b>`;
const el = (id: string): HTMLElement => document.getElementById(id)!;
const elementCount = (id: string): number => el(id).querySelectorAll('*').length;

beforeEach(() => {
  // The top bar counts connections through its hook, as start-up installs it.
  window._connectionCount = connectionCount;
  document.body.innerHTML = '<div id="tabs-row"></div><div id="peer-list"></div><div id="top-bar" class="hidden"></div>';
  state.peers.clear();
  state.currentSet = undefined;
  state.displayName = 'Me';
  state.followMap = true;
  names().clear();
  connections.clear();
  deleteKnownPeer.mockReset();
  putProfile.mockReset().mockResolvedValue('me');
});

describe('tabs row', () => {
  it.each([
    ['no open set', undefined, undefined, 'No map'],
    ['hostile name', 'set-1', HOSTILE, HOSTILE],
    ['41 characters', 'set-1', 'x'.repeat(41), 'x'.repeat(40)],
    ['emoji at the cut', 'set-1', 'x'.repeat(39) + '🗺🗺', 'x'.repeat(39) + '🗺'],
  ])('%s', (_case, setId, name, shown) => {
    if (setId && name) names().set(setId, name);
    state.currentSet = setId;
    renderUI();
    expect(el('tabs-row').querySelector('.current-set-name')?.textContent).toBe(shown);
    expect(elementCount('tabs-row')).toBe(3);
    expect(el('tabs-row').querySelector('.sets-open-btn')?.textContent).toBe('🗺 Maps');
  });

  it('shows the green dot only while an online peer has the open set', () => {
    names().set('set-1', 'Trip');
    state.currentSet = 'set-1';
    state.peers.set('known_u1', { name: 'Ann', userId: 'u1', setId: 'set-1', offline: true });
    renderUI();
    expect(el('tabs-row').querySelector('.set-online-dot')).toBeNull();
    state.peers.set('conn-1', { name: 'Bob', setId: 'set-1' });
    renderUI();
    expect(el('tabs-row').querySelector('.current-set-name')?.textContent).toBe('Trip ●');
  });
});

describe('top bar', () => {
  it.each([
    [0, '○ no peer', 'alone', undefined],
    [1, '● 1 peer', 'connected', 'Following'],
    [3, '● 3 peers', 'connected', 'Following'],
  ])('%i connections', (count, status, statusClass, follow) => {
    for (let i = 0; i < count; i++) connections.set(`c${i}`, {} as PeerConnection);
    renderUI();
    const shown = el('top-bar').querySelector('.peer-status')!;
    expect(shown.textContent).toBe(status);
    expect(shown.classList.contains(statusClass)).toBe(true);
    expect(el('top-bar').querySelector('#follow-btn')?.textContent).toBe(follow);
    expect(el('top-bar').classList.contains('hidden')).toBe(true);
  });

  it('keeps a hostile display name literal in the input', () => {
    state.displayName = HOSTILE;
    renderUI();
    const input = el('top-bar').querySelector<HTMLInputElement>('#name-input')!;
    expect(input.value).toBe(HOSTILE);
    expect(el('top-bar').children).toHaveLength(2 + 6);
    expect(el('top-bar').querySelector('img')).toBeNull();
  });

  it.each([
    ['   ', 'Me'],
    ['  Ann  ', 'Ann'],
  ])('commits %j as %j', async (typed, stored) => {
    renderUI();
    const input = el('top-bar').querySelector<HTMLInputElement>('#name-input')!;
    input.value = typed;
    input.dispatchEvent(new Event('change'));
    await vi.waitFor(() => expect(putProfile).toHaveBeenCalledWith({ user_id: state.user.id, display_name: stored }));
    expect(state.displayName).toBe(stored);
  });
});

describe('peer list', () => {
  it('is hidden and empty without peers', () => {
    el('peer-list').className = 'visible';
    el('peer-list').innerHTML = '<h4>old</h4>';
    renderUI();
    expect(el('peer-list').className).toBe('');
    expect(el('peer-list').innerHTML).toBe('');
  });

  it('lists online peers with their map, then known peers, all literally', () => {
    names().set('set-1', HOSTILE);
    state.peers.set('c1', { name: HOSTILE, setId: 'set-1' });
    state.peers.set('c2', { name: 'Bob', setId: '0123456789abcdef' });
    state.peers.set('c3', { name: 'Cy' });
    state.peers.set('known_u9', { name: HOSTILE, userId: 'u9', offline: true });
    renderUI();
    const list = el('peer-list');
    expect(list.className).toBe('visible');
    expect(Array.from(list.querySelectorAll('h4'), (h) => h.textContent)).toEqual(['Peers (3)', 'Known (1)']);
    expect(Array.from(list.querySelectorAll('.peer-row'), (r) => r.textContent)).toEqual([
      `${HOSTILE} — ${HOSTILE}`,
      'Bob — 01234567',
      'Cy — ?',
      `${HOSTILE} (offline) ×`,
    ]);
    // 2 headings, 4 rows with a dot each, one offline label and one forget button.
    expect(elementCount('peer-list')).toBe(2 + 4 * 2 + 2);
    expect(list.querySelector<HTMLElement>('.forget-peer')?.dataset.uid).toBe('u9');
  });

  it('shows Peers (0) when only known peers exist', () => {
    state.peers.set('known_u1', { name: 'Ann', userId: 'u1', offline: true });
    renderUI();
    expect(Array.from(el('peer-list').querySelectorAll('h4'), (h) => h.textContent)).toEqual(['Peers (0)', 'Known (1)']);
  });

  it('forgets a known peer, but keeps it listed when the store fails', async () => {
    state.peers.set('known_u1', { name: 'Ann', userId: 'u1', offline: true });
    state.peers.set('known_u2', { name: 'Bea', userId: 'u2', offline: true });
    renderUI();
    deleteKnownPeer.mockRejectedValueOnce(new Error('store closed'));
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await forgetPeer('u1');
    expect(state.peers.has('known_u1')).toBe(true);

    deleteKnownPeer.mockResolvedValue(undefined);
    el('peer-list').querySelector<HTMLButtonElement>('[data-uid="u1"]')!.click();
    await vi.waitFor(() => expect(state.peers.has('known_u1')).toBe(false));
    expect(deleteKnownPeer).toHaveBeenLastCalledWith('u1');
    expect(el('peer-list').querySelectorAll('.peer-row')).toHaveLength(1);
  });
});
