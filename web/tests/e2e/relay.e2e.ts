// One-click connections through a real relay server on loopback: a host's room link brings in two
// joiners who end up meshed, a wrong room password is met with silence, a relay that is down gives
// "Relay unreachable" whose Retry works once the relay is up, the relay never holds the link's
// secret or the password, a relay that swaps offers gets no channel, and an older room link
// still joins under a warning.
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { WebSocket, WebSocketServer } from 'ws';
import type { AddressInfo } from 'node:net';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, describe, expect, test } from 'vitest';
import { answerDialogs, appErrors, readLocal, startInstances, stopAll, stopInstance, waitForStarted, writeLocal, type Instance } from './harness';
import { freePort } from './ports';

const relayBinary = fileURLToPath(new URL('../../../build/relay/roamlet-relay', import.meta.url));

// ---- the relay process ----

interface Relay {
  url: string;
  child: ChildProcess;
  output: string; // everything it printed
}

const relays: Relay[] = [];

// Starts the relay on loopback and waits for the address it reports.
async function startRelay(port = 0): Promise<Relay> {
  if (!existsSync(relayBinary)) throw new Error(`${relayBinary} is missing: build the relay first`);
  const child = spawn(relayBinary, ['--host', '127.0.0.1', '--port', String(port)], { stdio: ['ignore', 'pipe', 'pipe'] });
  const relay: Relay = { url: '', child, output: '' };
  relays.push(relay);
  child.stderr!.on('data', (chunk: Buffer) => (relay.output += chunk.toString()));
  relay.url = await new Promise<string>((done, fail) => {
    child.stdout!.on('data', (chunk: Buffer) => {
      relay.output += chunk.toString();
      const match = /listening on (ws:\/\/127\.0\.0\.1:\d+)/.exec(relay.output);
      if (match) done(match[1]!);
    });
    child.once('error', fail);
    child.once('exit', (code) => fail(new Error(`relay exited with ${code} before listening: ${relay.output}`)));
  });
  return relay;
}

// A WebSocket server on loopback in front of a relay: every text frame either way is recorded,
// and `alter` may change what goes from the relay to a client (a relay that tampers).
interface Middle {
  url: string;
  frames: string[];
  close: () => Promise<void>;
}
const middles: Middle[] = [];

async function startMiddle(relayUrl: string, alter: (text: string) => string = (text) => text): Promise<Middle> {
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise<void>((done) => server.once('listening', () => done()));
  const frames: string[] = [];
  server.on('connection', (client) => {
    const upstream = new WebSocket(relayUrl);
    const early: string[] = [];
    upstream.on('open', () => early.splice(0).forEach((text) => upstream.send(text)));
    client.on('message', (data) => {
      const text = data.toString();
      frames.push(text);
      if (upstream.readyState === WebSocket.OPEN) upstream.send(text);
      else early.push(text);
    });
    upstream.on('message', (data) => {
      const text = alter(data.toString());
      frames.push(text);
      if (client.readyState === WebSocket.OPEN) client.send(text);
    });
    client.on('close', () => upstream.close());
    upstream.on('close', () => client.close());
  });
  const middle: Middle = {
    url: `ws://127.0.0.1:${(server.address() as AddressInfo).port}`,
    frames,
    close: () =>
      new Promise<void>((done) => {
        for (const client of server.clients) client.terminate();
        server.close(() => done());
      }),
  };
  middles.push(middle);
  return middle;
}

afterAll(async () => {
  await stopAll();
  await Promise.all(middles.map((m) => m.close()));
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
    expect(fragment(link)).toMatch(new RegExp(`^#relay=${encodeURIComponent(`${relay.url}/`)}&key=[A-Za-z0-9_-]{43}$`));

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
  test('the relay never holds the link secret or the password: not in its traffic, output or memory', async () => {
    const relay = await startRelay();
    const middle = await startMiddle(relay.url);
    const host = await hostWithRelay(middle.url);
    const password = 'correct horse 7391';
    const link = await openRoom(host, password);
    const joiner = await joinByLink(link, password);
    await expect.poll(() => peerCount(joiner.page), { timeout: 30_000 }).toBe(1);
    await expect.poll(() => peerCount(host.page), { timeout: 30_000 }).toBe(1);
    // Both ends show the same comparison code.
    const codeOf = (page: Page) => page.locator('#peer-list .peer-check').first().textContent();
    await expect.poll(() => codeOf(host.page)).toMatch(/^Code \d{4} \d{4}$/);
    expect(await codeOf(joiner.page)).toBe(await codeOf(host.page));

    const key = new URLSearchParams(fragment(link).slice(1)).get('key')!;
    const secret = Buffer.from(key, 'base64url');
    expect(secret).toHaveLength(32);
    const traffic = middle.frames.join('\n');
    expect(traffic).toContain('"type":"join"'); // the recording saw the pairing
    const dir = await mkdtemp(join(tmpdir(), 'roamlet-relay-core-'));
    try {
      await promisify(execFile)('gcore', ['-o', join(dir, 'core'), String(relay.child.pid)], { timeout: 60_000 });
      const memory = await readFile(join(dir, `core.${relay.child.pid}`));
      // The dump does hold the room as the relay knows it: the name it routes by.
      const joinFrame = JSON.parse(middle.frames.find((f) => f.includes('"type":"join"'))!) as { room: string };
      expect(memory.includes(Buffer.from(joinFrame.room))).toBe(true);
      for (const [where, text] of [['traffic', traffic], ['output', relay.output], ['memory', memory.toString('latin1')]] as const) {
        for (const needle of [password, key, secret.toString('hex'), secret.toString('base64'), secret.toString('latin1')]) {
          expect(text.includes(needle), `${where} holds ${needle === secret.toString('latin1') ? 'the raw secret' : needle}`).toBe(false);
        }
      }
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });

  test('a relay that swaps the offer for its own gets no channel, and the joiner says the room was altered', async () => {
    const relay = await startRelay();
    // What a relay in the middle would send: an offer of its own, in the clear.
    const swapOffer = (text: string): string => {
      const message = JSON.parse(text) as Record<string, unknown>;
      if (message.type !== 'offer') return text;
      const own = JSON.stringify({ type: 'offer', connId: '1', sdp: Buffer.from('v=0\r\n').toString('base64') });
      return JSON.stringify({ ...message, code: own });
    };
    const middle = await startMiddle(relay.url, swapOffer);
    const host = await hostWithRelay(middle.url);
    const link = await openRoom(host, '');
    const joiner = await joinByLink(link, '');
    await expect.poll(() => joiner.page.locator('.pairing-progress h3').textContent(), { timeout: 30_000 }).toBe("This room's messages were altered");
    expect(middle.frames.some((f) => f.includes('"type":"offer"'))).toBe(true);
    expect(middle.frames.some((f) => f.includes('"type":"answer"'))).toBe(false);
    expect(await peerCount(joiner.page)).toBe(0);
    expect(await peerCount(host.page)).toBe(0);
    await joiner.page.click('#relay-close');
    expect(await joiner.page.locator('.pairing-progress').count()).toBe(0);
  });

  test('an older room link joins in the clear, under a warning that the relay can read it', async () => {
    const relay = await startRelay();
    // The host here pairs by hand; an older host's relay client is played by a socket that joins
    // the room by name and sends the host's offer as it is.
    const host = await start();
    await clickBar(host.page, 'host-group');
    const offer = await host.page.locator('#qr-host-ct').inputValue();
    const room = 'abcd1234-567';
    const older = new WebSocket(relay.url);
    const joined: string[] = [];
    const answers: Record<string, unknown>[] = [];
    older.on('message', (data) => {
      const message = JSON.parse(data.toString()) as Record<string, unknown>;
      if (message.type === 'peer_joined') joined.push(String(message.clientId));
      if (message.type === 'answer') answers.push(message);
    });
    await new Promise((done) => older.once('open', done));
    older.send(JSON.stringify({ type: 'join', room }));

    const joiner = await joinByLink(`${await host.page.evaluate(() => location.origin)}/#relay=${encodeURIComponent(relay.url)}&room=${room}`, '');
    await expect.poll(() => joiner.page.locator('.pairing-progress .relay-warning').textContent()).toBe('This is an older room link: the relay can read and change this pairing.');
    await expect.poll(() => joined.length).toBe(1);
    older.send(JSON.stringify({ type: 'offer', code: offer, connId: '1', to: joined[0] }));
    await expect.poll(() => answers.length, { timeout: 30_000 }).toBe(1);
    older.close();
    expect(answers[0]).toMatchObject({ type: 'answer', connId: '1', display_name: 'Me' });

    answerDialogs(host, false); // "… connected! Add another peer?"
    await host.page.click('#qr-host-paste');
    await host.page.fill('#paste-area', String(answers[0]!.code));
    await host.page.click('#paste-go');
    await expect.poll(() => peerCount(joiner.page), { timeout: 30_000 }).toBe(1);
    await expect.poll(() => peerCount(host.page), { timeout: 30_000 }).toBe(1);
  });
});
