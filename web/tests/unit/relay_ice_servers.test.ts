// The TURN servers a relay puts in its welcome are the relay's word: only a small list of well-formed
// turn:/turns: servers with credentials is used, and anything else drops the whole value.
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  MAX_CREDENTIAL_LENGTH,
  MAX_RELAY_ICE_SERVERS,
  MAX_URL_LENGTH,
  MAX_URLS_PER_SERVER,
  relayIceServers,
} from '../../net/relay/relay_ice_servers';

const UDP = 'turn:127.0.0.1:3478?transport=udp';
const server = (fields: Record<string, unknown> = {}) => ({ urls: [UDP], username: '1700000000:0a1b2c3d', credential: 'yfaU0ykVo8ELsnAkGiay6/m/RUY=', ...fields });

const largest = server({
  urls: Array(MAX_URLS_PER_SERVER).fill(`turn:${'a'.repeat(MAX_URL_LENGTH - 5)}`),
  username: 'u'.repeat(MAX_CREDENTIAL_LENGTH),
  credential: 'c'.repeat(MAX_CREDENTIAL_LENGTH),
});

afterEach(() => vi.restoreAllMocks());

describe('relayIceServers', () => {
  it.each([
    ['one server', [server()], [server()]],
    ['a single URL as a string', [server({ urls: UDP })], [server()]],
    ['turns: and tcp URLs', [server({ urls: ['turns:turn.example.org:5349', 'turn:[::1]:3478?transport=tcp'] })], [server({ urls: ['turns:turn.example.org:5349', 'turn:[::1]:3478?transport=tcp'] })]],
    ['fields of their own dropped', [{ ...server(), credentialType: 'oauth', extra: 1 }], [server()]],
    ['the most servers, URLs and longest values', Array(MAX_RELAY_ICE_SERVERS).fill(largest), Array(MAX_RELAY_ICE_SERVERS).fill(largest)],
    ['no field (a relay without TURN)', undefined, []],
    ['an empty list', [], []],
  ])('takes %s', (_case, value, expected) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(relayIceServers(value)).toEqual(expected);
    expect(warn).not.toHaveBeenCalled();
  });

  it.each([
    ['not a list', server()],
    ['null', null],
    ['too many servers', Array(MAX_RELAY_ICE_SERVERS + 1).fill(server())],
    ['a good server beside a bad one', [server(), server({ username: '' })]],
    ['a server that is not an object', ['turn:127.0.0.1']],
    ['a STUN URL', [server({ urls: ['stun:127.0.0.1:3478'] })]],
    ['a web URL', [server({ urls: ['https://127.0.0.1/'] })]],
    ['a URL with a space', [server({ urls: ['turn:a b'] })]],
    ['a URL beyond printable ASCII', [server({ urls: ['turn:caf\u00e9'] })]],
    ['a bare scheme', [server({ urls: ['turn:'] })]],
    ['an overlong URL', [server({ urls: [`turn:${'a'.repeat(MAX_URL_LENGTH - 4)}`] })]],
    ['too many URLs', [server({ urls: Array(MAX_URLS_PER_SERVER + 1).fill(UDP) })]],
    ['no URLs', [server({ urls: [] })]],
    ['a URL that is not text', [server({ urls: [42] })]],
    ['no user name', [server({ username: undefined })]],
    ['no credential', [server({ credential: undefined })]],
    ['a credential that is not text', [server({ credential: { secret: 1 } })]],
    ['an overlong user name', [server({ username: 'u'.repeat(MAX_CREDENTIAL_LENGTH + 1) })]],
    ['an overlong credential', [server({ credential: 'c'.repeat(MAX_CREDENTIAL_LENGTH + 1) })]],
  ])('drops the whole value for %s, with a warning', (_case, value) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(relayIceServers(value)).toEqual([]);
    expect(warn).toHaveBeenCalledTimes(1);
    // The warning never repeats what the relay sent.
    expect(String(warn.mock.calls[0])).not.toMatch(/yfaU|1700000000/);
  });

  it('returns copies the relay message cannot change afterwards', () => {
    const given = [server()];
    const [taken] = relayIceServers(given);
    (given[0]!.urls as string[]).push('turn:elsewhere');
    expect(taken!.urls).toEqual([UDP]);
  });
});
