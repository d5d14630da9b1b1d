// One-click connections through a real relay server on loopback: a host's room link brings in two
// joiners who end up meshed, a wrong room password is met with silence, and a relay that is down
// gives "Relay unreachable" whose Retry works once the relay is up.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createServer, type AddressInfo } from 'node:net';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, describe, expect, test } from 'vitest';
import { appErrors, readLocal, startInstances, stopAll, stopInstance, waitForStarted, writeLocal, type Instance } from './harness';

const relayBinary = fileURLToPath(new URL('../../../build/relay/roamlet-relay', import.meta.url));

// ---- the relay process ----

interface Relay {
  url: string;
  child: ChildProcess;
}

const relays: Relay[] = [];

// Starts the relay on loopback and waits for the address it reports.
async function startRelay(port = 0): Promise<Relay> {
  if (!existsSync(relayBinary)) throw new Error(`${relayBinary} is missing: build the relay first`);
  const child = spawn(relayBinary, ['--host', '127.0.0.1', '--port', String(port)], { stdio: ['ignore', 'pipe', 'pipe'] });
  const relay: Relay = { url: '', child };
  relays.push(relay);
  relay.url = await new Promise<string>((done, fail) => {
    let seen = '';
    child.stdout!.on('data', (chunk: Buffer) => {
      seen += chunk.toString();
      const match = /listening on (ws:\/\/127\.0\.0\.1:\d+)/.exec(seen);
      if (match) done(match[1]!);
    });
    child.once('error', fail);
    child.once('exit', (code) => fail(new Error(`relay exited with ${code} before listening: ${seen}`)));
  });
  return relay;
}

// A port nothing listens on (taken from the system, then let go).
async function freePort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address() as AddressInfo;
  await new Promise<void>((done) => server.close(() => done()));
  return port;
}

afterAll(async () => {
  await stopAll();
  for (const { child } of relays) if (child.pid !== undefined && child.exitCode === null) process.kill(child.pid);
});

// ---- instances ----

let running: Instance[] = [];
// Chromium reports a refused WebSocket on the console; that is the case under test, not a fault.
const unexpectedErrors = (inst: Instance): string[] => appErrors(inst).filter((e) => !/^WebSocket connection to 'ws:\/\/127\.0\.0\.1:\d+\/?' failed/.test(e));

afterEach(async () => {
  for (const inst of running) expect(unexpectedErrors(inst), inst.label).toEqual([]);
  await Promise.all(running.map(stopInstance));
  running = [];
});

async function start(hash?: string): Promise<Instance> {
  const [inst] = await startInstances(1, hash ? { hash } : {});
  running.push(inst!);
  return inst!;
}

async function hostWithRelay(address: string): Promise<Instance> {
  const host = await start();
  await writeLocal(host.page, 'pins-relay-url', address);
  await host.page.reload();
  await waitForStarted(host.page);
  return host;
}

// ---- looking and doing ----

async function peerCount(page: Page): Promise<number> {
  const text = (await page.locator('#top-bar .peer-status').textContent()) ?? '';
  return text.startsWith('○') ? 0 : Number(text.match(/\d+/)?.[0] ?? 0);
}

async function clickBar(page: Page, id: string): Promise<void> {
  if (!(await page.locator('#top-bar').isVisible())) await page.click('#menu-toggle');
  await page.click(`#${id}`);
}

async function enterPassword(page: Page, title: string, password: string): Promise<void> {
  await expect.poll(() => page.locator('.password-dialog h3').textContent()).toBe(title);
  await page.fill('#rm-pwd-input', password);
  await page.click('#rm-pwd-ok');
}

// Host Group with a relay set: the room link from the room dialog.
async function openRoom(host: Instance, password: string): Promise<string> {
  await clickBar(host.page, 'host-group');
  await enterPassword(host.page, 'Room password (optional)', password);
  const link = await host.page.locator('#qr-host-ct').inputValue();
  await host.page.click('#qr-host-close');
  return link;
}

const fragment = (link: string): string => link.slice(link.indexOf('#'));

// Opens the room link in a fresh instance and answers the password prompt.
async function joinByLink(link: string, password: string): Promise<Instance> {
  const joiner = await start(fragment(link));
  await enterPassword(joiner.page, 'Room password (leave blank if none)', password);
  return joiner;
}

// ---- tests ----

describe('pairing through a relay room', () => {
  test('two joiners of one room link each get their own connection and end up meshed', async () => {
    const relay = await startRelay();
    // Configured with a trailing "/": the link keeps it, the socket goes without it.
    const host = await hostWithRelay(`${relay.url}/`);
    const hostSet = await readLocal(host.page, 'activeSet');
    const link = await openRoom(host, 'sesame');
    expect(fragment(link)).toMatch(new RegExp(`^#relay=${encodeURIComponent(`${relay.url}/`)}&room=[0-9a-f]{8}-[0-9a-f]{3}$`));

    const first = await joinByLink(link, 'sesame');
    await expect.poll(() => peerCount(first.page), { timeout: 30_000 }).toBe(1);
    await expect.poll(() => peerCount(host.page), { timeout: 30_000 }).toBe(1);
    // The offer named the host's set: the joiner switched to it; the link left the address.
    await expect.poll(() => readLocal(first.page, 'activeSet')).toBe(hostSet);
    expect(await first.page.evaluate(() => window.location.hash)).toBe('');
    await expect(first.page.locator('.pairing-progress').count()).resolves.toBe(0);

    const second = await joinByLink(link, 'sesame');
    for (const inst of [host, first, second]) {
      await expect.poll(() => inst.page.locator('#top-bar .peer-status').textContent(), { timeout: 30_000 }).toBe('● 2 peers');
    }
  });

  test('a wrong room password is met with silence', async () => {
    const relay = await startRelay();
    const host = await hostWithRelay(relay.url);
    const link = await openRoom(host, 'right');

    const intruder = await joinByLink(link, 'wrong');
    await expect(intruder.page.locator('.pairing-progress p').textContent()).resolves.toBe('Joining via relay...');
    // A rightful joiner who comes later gets in; the intruder was never offered anything.
    const member = await joinByLink(link, 'right');
    await expect.poll(() => peerCount(member.page), { timeout: 30_000 }).toBe(1);
    expect(await peerCount(host.page)).toBe(1);
    expect(await peerCount(intruder.page)).toBe(0);
    expect(await intruder.page.locator('.pairing-progress p').textContent()).toBe('Joining via relay...');
  });

  test('a relay that is down gives "Relay unreachable", and Retry works once it is up', async () => {
    const port = await freePort();
    const host = await hostWithRelay(`ws://127.0.0.1:${port}`);
    await clickBar(host.page, 'host-group');
    await enterPassword(host.page, 'Room password (optional)', '');
    await expect.poll(() => host.page.locator('.pairing-progress h3').textContent(), { timeout: 30_000 }).toBe('Relay unreachable');

    await startRelay(port);
    await host.page.click('#relay-retry');
    await enterPassword(host.page, 'Room password (optional)', '');
    const link = await host.page.locator('#qr-host-ct').inputValue();
    expect(await host.page.locator('#relay-retry').count()).toBe(0);

    const joiner = await joinByLink(link, '');
    await expect.poll(() => peerCount(joiner.page), { timeout: 30_000 }).toBe(1);
    await expect.poll(() => peerCount(host.page), { timeout: 30_000 }).toBe(1);
  });
});
