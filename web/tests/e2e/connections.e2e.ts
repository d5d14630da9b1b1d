// The connection manager over real WebRTC: two Chromium contexts on a bare page that loads only
// the manager's module, codes handed across by the test. Loopback only.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { chromium, type Browser, type Page } from 'playwright-core';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { assertLoopbackOnly, chromiumArgs, chromiumPath } from './harness';

const PAGE_HTML = `<!doctype html><meta charset="utf-8"><title>connections</title>
<script type="module">
  import * as manager from '/connections.js';
  window.manager = manager;
  window.events = [];
  manager.onPeerState((id, state) => window.events.push(['state', id, state]));
  manager.onPeerMessage((message, id) => window.events.push(['message', id, message]));
  // Nothing beyond this machine: a loopback STUN address with nothing behind it.
  manager.setIceServers([{ urls: ['stun:127.0.0.1:9'] }]);
  window.ready = true;
</script>`;

let server: Server;
let browser: Browser;
let origin: string;
const pageErrors: string[] = [];

async function bundleManager(): Promise<string> {
  const result = await build({
    configFile: false,
    logLevel: 'silent',
    build: {
      write: false,
      minify: false,
      lib: { entry: new URL('../../net/connections.ts', import.meta.url).pathname, formats: ['es'], fileName: 'connections' },
    },
  });
  const { output } = (Array.isArray(result) ? result[0] : result) as { output: { type: string; code?: string }[] };
  const code = output.find((item) => item.type === 'chunk')?.code;
  if (code === undefined) throw new Error('no bundle');
  return code;
}

async function openPage(): Promise<Page> {
  const context = await browser.newContext({ permissions: ['camera'] }); // exposes raw loopback candidates
  const page = await context.newPage();
  page.on('pageerror', (error) => pageErrors.push(error.message));
  await page.goto(origin);
  await page.waitForFunction(() => (window as unknown as { ready?: boolean }).ready === true);
  return page;
}

// Runs one manager call in the page and returns its JSON-able result.
function call<T>(page: Page, name: string, ...args: unknown[]): Promise<T> {
  return page.evaluate(
    ([fn, params]) => (window as unknown as { manager: Record<string, (...a: unknown[]) => unknown> }).manager[fn]!(...params),
    [name, args] as const,
  ) as Promise<T>;
}

const events = (page: Page): Promise<unknown[]> => page.evaluate(() => (window as unknown as { events: unknown[] }).events);

beforeAll(async () => {
  assertLoopbackOnly();
  const script = await bundleManager();
  server = createServer((req, res) => {
    const isScript = req.url === '/connections.js';
    res.writeHead(200, { 'Content-Type': isScript ? 'text/javascript; charset=utf-8' : 'text/html; charset=utf-8' });
    res.end(isScript ? script : PAGE_HTML);
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}/`;
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumArgs });
});

afterAll(async () => {
  await browser?.close();
  await new Promise<void>((done) => (server ? server.close(() => done()) : done()));
});

describe('connection manager between two browsers', () => {
  it.each([
    ['compact', 'JSON'],
    ['JSON', 'compact'],
  ])('pairs with a %s offer and a %s answer, then carries messages both ways', async (offerForm, answerForm) => {
    const [host, guest] = await Promise.all([openPage(), openPage()]);
    type Offer = { connId: string; code: string; compact: string };
    type Answer = Offer & { setId?: string };
    const offer = await call<Offer>(host, 'openOffer', 'u-host', 'Host', 'set-1');
    expect(offer.connId).toBe('1');
    expect(offer.compact).toMatch(/^o\|1\|[A-Za-z0-9+/]+=*$/);

    const answer = await call<Answer>(guest, 'answerOffer', offerForm === 'JSON' ? offer.code : offer.compact, 'u-guest', 'Guest');
    expect(answer.setId).toBe(offerForm === 'JSON' ? 'set-1' : undefined);
    await call(host, 'applyAnswer', offer.connId, answerForm === 'JSON' ? answer.code : answer.compact);

    for (const page of [host, guest]) {
      await page.waitForFunction(() => (window as unknown as { manager: { isChannelOpen(id: string): boolean } }).manager.isChannelOpen('1'));
    }
    await call(host, 'sendToPeers', { type: 'peer_info', data: { user_id: 'u-host' } });
    await call(guest, 'sendToPeers', { type: 'peer_info', data: { user_id: 'u-guest' } }, '1');
    const received = (page: Page): Promise<unknown> =>
      page.waitForFunction(() => (window as unknown as { events: unknown[][] }).events.find((e) => e[0] === 'message'));
    await Promise.all([received(host), received(guest)]);

    // The _ice messages were consumed by the manager: only the sent messages reached the handlers.
    expect(await events(guest)).toEqual([
      ['state', '1', 'connected'],
      ['message', '1', { type: 'peer_info', data: { user_id: 'u-host' } }],
    ]);
    expect(await events(host)).toEqual([
      ['state', '1', 'connected'],
      ['message', '1', { type: 'peer_info', data: { user_id: 'u-guest' } }],
    ]);

    // One side closes its channel: both sides drop the entry and report it.
    await guest.evaluate(() =>
      (window as unknown as { manager: { connections: Map<string, { dc?: RTCDataChannel }> } }).manager.connections.get('1')!.dc!.close(),
    );
    for (const page of [host, guest]) {
      await page.waitForFunction(() => (window as unknown as { manager: { hasConnection(id: string): boolean } }).manager.hasConnection('1') === false);
      expect((await events(page)).at(-1)).toEqual(['state', '1', 'disconnected']);
    }
    await Promise.all([host.context().close(), guest.context().close()]);
    expect(pageErrors).toEqual([]);
  });
});
