import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { iceConfiguration, setIceServers } from '../../net/connections';
import { builtInIceServers } from '../../net/ice_servers';
import { serversFromRows, showIceSettings } from '../../net/ice_settings_dialog';
import { storageKeys } from '../../store/settings';

const ICE_KEY = storageKeys.iceServers;
const RELAY_KEY = storageKeys.relayUrl;

const panel = (): HTMLElement | null => document.querySelector('.dialog-panel');
const button = (id: string): HTMLButtonElement => document.getElementById(id) as HTMLButtonElement;
const rows = (): string[][] =>
  [...document.querySelectorAll('.ice-row')].map((row) =>
    [...row.querySelectorAll('input')].map((input) => (input as HTMLInputElement).value),
  );
const urlFields = (): HTMLInputElement[] => [...document.querySelectorAll<HTMLInputElement>('.ice-url')];
const relayField = (): HTMLInputElement => document.getElementById('relay-url-input') as HTMLInputElement;
const toasts = (): string[] => [...document.querySelectorAll('.toast')].map((toast) => toast.textContent ?? '');

let onSaved: ReturnType<typeof vi.fn<(servers: unknown) => void>>;

function open(stored?: unknown, relay?: string): void {
  if (stored !== undefined) localStorage.setItem(ICE_KEY, JSON.stringify(stored));
  if (relay !== undefined) localStorage.setItem(RELAY_KEY, relay);
  showIceSettings(onSaved);
}

beforeEach(() => {
  localStorage.clear();
  document.body.replaceChildren();
  onSaved = vi.fn();
});

afterEach(() => setIceServers(undefined));

describe('ICE settings dialog', () => {
  it('shows the stored servers and relay address', () => {
    open(
      [
        { urls: ['stun:127.0.0.1:3478', 'turn:127.0.0.1:443'], username: 'ann', credential: 'pw' },
        { url: 'stun:127.0.0.1:19302' },
        { urls: 'turn:127.0.0.1:80' },
      ],
      'ws://127.0.0.1:8080',
    );
    expect(panel()?.querySelector('h3')?.textContent).toBe('ICE / TURN Servers');
    expect(rows()).toEqual([
      ['stun:127.0.0.1:3478,turn:127.0.0.1:443', 'ann', 'pw'],
      ['stun:127.0.0.1:19302', '', ''],
      ['turn:127.0.0.1:80', '', ''],
    ]);
    expect([...document.querySelectorAll('.ice-row input')].map((input) => input.getAttribute('placeholder')).slice(0, 3)).toEqual([
      'stun:host:port',
      'username',
      'credential',
    ]);
    expect(relayField().value).toBe('ws://127.0.0.1:8080');
    expect(relayField().placeholder.startsWith('wss://')).toBe(true);
    const link = panel()!.querySelector('a')!;
    expect([link.textContent, link.target, link.rel]).toEqual(['What is RTC?', '_blank', 'noopener noreferrer']);
  });

  it('keeps hostile stored text literal in the fields', () => {
    const hostile = '"><img src=x>';
    open([{ urls: [hostile], username: hostile }]);
    expect(rows()).toEqual([[hostile, hostile, '']]);
    expect(panel()!.querySelector('img')).toBeNull();
  });

  it('opens with no rows when the stored list is damaged', () => {
    localStorage.setItem(ICE_KEY, '[{urls:');
    open();
    expect(rows()).toEqual([]);
  });

  it('adds and removes rows, keeping what was typed in the others', () => {
    open([{ urls: ['stun:127.0.0.1:1'] }, { urls: ['stun:127.0.0.1:2'] }]);
    urlFields()[1]!.value = 'stun:typed';
    button('ice-add-server').click();
    expect(rows()).toEqual([['stun:127.0.0.1:1', '', ''], ['stun:typed', '', ''], ['stun:', '', '']]);
    expect(document.activeElement).toBe(urlFields()[2]);

    document.querySelectorAll<HTMLButtonElement>('.ice-remove')[0]!.click();
    expect(rows()).toEqual([['stun:typed', '', ''], ['stun:', '', '']]);
  });

  it('saves the rows, tells the caller and closes', () => {
    open([{ urls: ['stun:127.0.0.1:1'] }]);
    button('ice-add-server').click();
    const fields = document.querySelectorAll<HTMLInputElement>('.ice-row input');
    fields[3]!.value = ' turn:127.0.0.1:443 , turn:127.0.0.1:80 ';
    fields[4]!.value = ' user ';
    fields[5]!.value = 'secret';
    button('ice-save').click();

    const expected = [
      { urls: ['stun:127.0.0.1:1'] },
      { urls: ['turn:127.0.0.1:443', 'turn:127.0.0.1:80'], username: 'user', credential: 'secret' },
    ];
    expect(JSON.parse(localStorage.getItem(ICE_KEY)!)).toEqual(expected);
    expect(onSaved).toHaveBeenCalledWith(expected);
    expect(panel()).toBeNull();
    expect(toasts()).toEqual(['Custom ICE servers saved']);
    expect((document.querySelector('.toast') as HTMLElement).style.background).toMatch(/#16a34a|rgb\(22, 163, 74\)/);
  });

  it('with every row empty removes the stored list and falls back to the defaults', () => {
    open([{ urls: ['stun:127.0.0.1:1'] }]);
    urlFields()[0]!.value = '   ';
    button('ice-add-server').click();
    urlFields()[1]!.value = '';
    button('ice-save').click();
    expect(localStorage.getItem(ICE_KEY)).toBeNull();
    expect(onSaved).toHaveBeenCalledWith(undefined);
    expect(toasts()).toEqual(['Using default servers']);
  });

  it.each([
    ['stores the trimmed address', ' wss://127.0.0.1:9000/ ', 'wss://127.0.0.1:9000/'],
    ['removes the key when empty', '  ', null],
  ])('relay field: %s', (_, typed, stored) => {
    open(undefined, 'ws://127.0.0.1:1');
    relayField().value = typed;
    button('ice-save').click();
    expect(localStorage.getItem(RELAY_KEY)).toBe(stored);
  });

  it('Reset removes the stored list at once and leaves the dialog open', () => {
    open([{ urls: ['stun:127.0.0.1:1'] }], 'ws://127.0.0.1:1');
    button('ice-reset').click();
    expect(localStorage.getItem(ICE_KEY)).toBeNull();
    expect(rows()).toEqual([]);
    expect(panel()).not.toBeNull();
    expect(relayField().value).toBe('ws://127.0.0.1:1');
    expect(onSaved).not.toHaveBeenCalled();
  });

  it.each([
    ['Cancel', () => button('ice-cancel').click()],
    ['a click on the backdrop', () => document.querySelector<HTMLElement>('.dialog-overlay')!.click()],
  ])('%s closes without saving', (_, dismiss) => {
    const stored = [{ urls: ['stun:127.0.0.1:1'] }];
    open(stored, 'ws://127.0.0.1:1');
    urlFields()[0]!.value = 'stun:changed';
    relayField().value = '';
    dismiss();
    expect(panel()).toBeNull();
    expect(JSON.parse(localStorage.getItem(ICE_KEY)!)).toEqual(stored);
    expect(localStorage.getItem(RELAY_KEY)).toBe('ws://127.0.0.1:1');
    expect(onSaved).not.toHaveBeenCalled();
  });
});

describe('building the server list', () => {
  const row = (url: string, username = '', credential = ''): { url: string; username: string; credential: string } => ({
    url,
    username,
    credential,
  });

  it.each([
    ['one URL', [row('stun:127.0.0.1:3478')], [{ urls: ['stun:127.0.0.1:3478'] }]],
    ['URLs split at commas and trimmed', [row(' stun:a , turn:b ')], [{ urls: ['stun:a', 'turn:b'] }]],
    ['empty parts dropped', [row('stun:a,, ,')], [{ urls: ['stun:a'] }]],
    ['rows without a URL skipped', [row('  ', 'u', 'c'), row(','), row('stun:a')], [{ urls: ['stun:a'] }]],
    ['user and credential trimmed, kept only when filled', [row('turn:a', ' u ', '  ')], [{ urls: ['turn:a'], username: 'u' }]],
    ['order kept', [row('stun:b'), row('stun:a', '', 'c')], [{ urls: ['stun:b'] }, { urls: ['stun:a'], credential: 'c' }]],
  ])('%s', (_, rows, expected) => {
    expect(serversFromRows(rows)).toEqual(expected);
  });
});

describe('iceConfiguration', () => {
  const own = [{ urls: ['turn:127.0.0.1:3478'], username: 'u', credential: 'c' }];

  it.each([
    ['no override', undefined, builtInIceServers],
    ['an empty override', [], builtInIceServers],
    ['a non-empty override', own, own],
  ])('with %s', (_, override, expected) => {
    setIceServers(override);
    expect(iceConfiguration()).toEqual({ iceServers: expected });
  });

  it('has two STUN servers (ports 3478 and 443) and a TURN service on 443 and 80, in that order', () => {
    const [stunA, stunB, turn] = builtInIceServers;
    expect([stunA!.urls, stunB!.urls].flat().map((url) => url.split(':')[0] + ':' + url.split(':').at(-1))).toEqual([
      'stun:3478',
      'stun:443',
    ]);
    expect([turn!.urls].flat().map((url) => url.replace(/:.*:/, ':'))).toEqual(['turn:443', 'turn:80']);
    expect(turn!.username).toMatch(/^[a-z]{16}$/);
    expect(turn!.credential).toMatch(/^[a-z]{16}$/);
    expect(builtInIceServers).toHaveLength(3);
  });
});
