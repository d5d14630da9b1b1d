// TURN that a community runs: coturn and the relay on loopback, sharing coturn's REST-API secret.
// Two app instances kept to relayed candidates pair through a relay room and connect through
// coturn with the credentials the relay handed them on welcome; with credentials of a relay that
// holds another secret, or with expired ones, coturn refuses them and no connection opens.
import { spawn, type ChildProcess } from 'node:child_process';
import { createHmac, randomBytes } from 'node:crypto';
import { existsSync } from 'node:fs';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { appErrors, appUrl, startInstances, stopAll, stopInstance, waitForStarted, writeLocal, type Instance } from './harness';
import { freePort } from './ports';

const relayBinary = fileURLToPath(new URL('../../../build/relay/roamlet-relay', import.meta.url));
const turnBinary = '/usr/bin/turnserver';

const children: ChildProcess[] = [];
let workDir = '';

const accepts = (port: number): Promise<boolean> =>
  new Promise((done) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      done(true);
    });
    socket.once('error', () => done(false));
  });

// coturn on loopback with a configuration of its own in the work directory (none of the system's).
async function startTurn(secret: string): Promise<string> {
  const port = await freePort();
  const config = join(workDir, `turn-${port}.conf`);
  await writeFile(
    config,
    [
      'listening-ip=127.0.0.1',
      'relay-ip=127.0.0.1',
      `listening-port=${port}`,
      'min-port=49200',
      'max-port=49400',
      'use-auth-secret',
      `static-auth-secret=${secret}`,
      'realm=roamlet.test',
      'no-tls',
      'no-dtls',
      'no-cli',
      'allow-loopback-peers', // both peers' relayed addresses are on 127.0.0.1
      `log-file=${join(workDir, `turn-${port}.log`)}`,
      'simple-log',
      'no-stdout-log',
      `pidfile=${join(workDir, `turn-${port}.pid`)}`,
      `userdb=${join(workDir, `turn-${port}.db`)}`,
    ].join('\n'),
    { mode: 0o600 },
  );
  const child = spawn(turnBinary, ['-c', config], { stdio: 'ignore' });
  children.push(child);
  for (const end = Date.now() + 10_000; !(await accepts(port)); await new Promise((done) => setTimeout(done, 50))) {
    if (child.exitCode !== null || Date.now() > end) throw new Error(`coturn did not start listening on ${port}`);
  }
  return `turn:127.0.0.1:${port}?transport=udp`;
}

async function startRelay(secret: string, turnUrl: string): Promise<string> {
  if (!existsSync(relayBinary)) throw new Error(`${relayBinary} is missing: build the relay first`);
  const secretFile = join(workDir, `relay-secret-${children.length}`);
  await writeFile(secretFile, `${secret}\n`, { mode: 0o600 });
  const args = ['--host', '127.0.0.1', '--port', '0', '--turn-secret-file', secretFile, '--turn-url', turnUrl];
  const child = spawn(relayBinary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  let output = '';
  child.stderr!.on('data', (chunk: Buffer) => (output += chunk.toString()));
  return new Promise<string>((done, fail) => {
    child.stdout!.on('data', (chunk: Buffer) => {
      output += chunk.toString();
      const match = /listening on (ws:\/\/127\.0\.0\.1:\d+)/.exec(output);
      if (match) done(match[1]!);
    });
    child.once('exit', (code) => fail(new Error(`relay exited with ${code} before listening: ${output}`)));
  });
}

beforeAll(async () => {
  if (!existsSync(turnBinary)) throw new Error(`${turnBinary} is missing: install coturn (tools/install-deps)`);
  workDir = await mkdtemp(join(tmpdir(), 'roamlet-turn-'));
});

afterAll(async () => {
  await stopAll();
  for (const child of children) if (child.pid !== undefined && child.exitCode === null) process.kill(child.pid);
  await rm(workDir, { recursive: true, force: true });
});

// ---- instances ----

let running: Instance[] = [];

afterEach(async () => {
  for (const inst of running) expect(appErrors(inst), inst.label).toEqual([]);
  await Promise.all(running.map(stopInstance));
  running = [];
});

// Every peer connection the page makes, and the TURN errors it reports, for the test to read.
function recordPeerConnections(): void {
  const w = window as unknown as { turnPcs: RTCPeerConnection[]; turnErrors: string[]; turnConnected: Set<RTCPeerConnection> };
  w.turnPcs = [];
  w.turnErrors = [];
  w.turnConnected = new Set();
  const Original = window.RTCPeerConnection;
  class Recorded extends Original {
    constructor(config?: RTCConfiguration) {
      super(config);
      w.turnPcs.push(this);
      this.addEventListener('icecandidateerror', (event) => {
        const e = event as RTCPeerConnectionIceErrorEvent;
        w.turnErrors.push(`${e.errorCode} ${e.url}`);
      });
      this.addEventListener('connectionstatechange', () => {
        if (this.connectionState === 'connected') w.turnConnected.add(this);
      });
    }
  }
  window.RTCPeerConnection = Recorded;
}

type Alter = (text: string) => string;

// An instance kept to relayed candidates, with nothing but loopback among its own ICE servers and
// its peer connections recorded; `alter` changes what the relay sends it.
async function relayOnlyInstance(alter?: Alter): Promise<Instance> {
  const [inst] = await startInstances(1);
  running.push(inst!);
  await prepare(inst!.context, alter);
  await writeLocal(inst!.page, 'pins-ice-policy', 'relay');
  await writeLocal(inst!.page, 'pins-ice-servers', JSON.stringify([{ urls: ['stun:127.0.0.1:9'] }]));
  return inst!;
}

async function prepare(context: BrowserContext, alter?: Alter): Promise<void> {
  await context.addInitScript(recordPeerConnections);
  if (!alter) return;
  await context.routeWebSocket(/^ws:\/\/127\.0\.0\.1:\d+/, (ws) => {
    const relay = ws.connectToServer();
    relay.onMessage((message) => ws.send(typeof message === 'string' ? alter(message) : message));
  });
}

async function peerCount(page: Page): Promise<number> {
  const text = (await page.locator('#top-bar .peer-status').textContent()) ?? '';
  return text.startsWith('○') ? 0 : Number(text.match(/\d+/)?.[0] ?? 0);
}

async function enterPassword(page: Page, title: string): Promise<void> {
  await expect.poll(() => page.locator('.password-dialog h3').textContent()).toBe(title);
  await page.click('#rm-pwd-ok');
}

// The host opens a room on the relay, the joiner opens its link.
async function pair(relayUrl: string, alter?: Alter): Promise<{ host: Instance; joiner: Instance }> {
  const host = await relayOnlyInstance(alter);
  await writeLocal(host.page, 'pins-relay-url', relayUrl);
  await host.page.reload();
  await waitForStarted(host.page);
  if (!(await host.page.locator('#top-bar').isVisible())) await host.page.click('#menu-toggle');
  await host.page.click('#host-group');
  await enterPassword(host.page, 'Room password (optional)');
  const link = await host.page.locator('#qr-host-ct').inputValue();
  await host.page.click('#qr-host-close');

  const joiner = await relayOnlyInstance(alter);
  await joiner.page.goto(`${await appUrl()}${link.slice(link.indexOf('#'))}`);
  await joiner.page.reload();
  await enterPassword(joiner.page, 'Room password (leave blank if none)');
  return { host, joiner };
}

interface SeenIce {
  policy?: string;
  first?: RTCIceServer;
  localTypes: string[]; // of every local candidate gathered
  selected?: string; // "local type/remote type" of the nominated pair that carries data
  errors: string[];
  described: boolean; // the remote description is in place
  connected: boolean; // the connection reached "connected", now or before
}

const seenIce = (page: Page): Promise<SeenIce | undefined> =>
  page.evaluate(async () => {
    const w = window as unknown as { turnPcs: RTCPeerConnection[]; turnErrors: string[]; turnConnected: Set<RTCPeerConnection> };
    const pc = w.turnPcs.at(-1);
    if (!pc) return undefined;
    const stats = await pc.getStats();
    const localTypes: string[] = [];
    let selected: string | undefined;
    stats.forEach((s: Record<string, unknown>) => {
      if (s.type === 'local-candidate') localTypes.push(String(s.candidateType));
      if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') {
        const local = stats.get(String(s.localCandidateId)) as { candidateType?: string } | undefined;
        const remote = stats.get(String(s.remoteCandidateId)) as { candidateType?: string } | undefined;
        selected = `${local?.candidateType}/${remote?.candidateType}`;
      }
    });
    const config = pc.getConfiguration();
    return { policy: config.iceTransportPolicy, first: config.iceServers?.[0], localTypes, selected, errors: [...w.turnErrors], described: pc.remoteDescription !== null, connected: w.turnConnected.has(pc) };
  });

// ---- tests ----

describe('TURN through coturn with credentials from the relay', () => {
  const secret = randomBytes(24).toString('base64url');
  let turnUrl = '';

  beforeAll(async () => {
    turnUrl = await startTurn(secret);
  });

  test('pages kept to relayed candidates connect through coturn', async () => {
    const { host, joiner } = await pair(await startRelay(secret, turnUrl));
    for (const inst of [host, joiner]) await expect.poll(() => peerCount(inst.page), { timeout: 30_000 }).toBe(1);
    for (const inst of [host, joiner]) {
      await expect.poll(async () => (await seenIce(inst.page))?.connected, { timeout: 30_000 }).toBe(true);
      const ice = await seenIce(inst.page);
      expect(ice?.policy).toBe('relay');
      // The relay's server comes first, with a credential of this member's own.
      expect(ice?.first).toEqual({ urls: [turnUrl], username: expect.stringMatching(/^\d{10}:[0-9a-f]{8}$/), credential: expect.any(String) });
      expect(new Set(ice?.localTypes)).toEqual(new Set(['relay']));
      await expect.poll(async () => (await seenIce(inst.page))?.selected).toBe('relay/relay');
    }
  });

  // The welcome's TURN credential made again with the right secret, for a time that has passed.
  const expire: Alter = (text) => {
    const message = JSON.parse(text) as { type?: string; ice_servers?: { username: string; credential: string }[] };
    if (message.type !== 'welcome' || !message.ice_servers) return text;
    for (const server of message.ice_servers) {
      server.username = server.username.replace(/^\d+/, String(Math.floor(Date.now() / 1000) - 60));
      server.credential = createHmac('sha1', secret).update(server.username).digest('base64');
    }
    return JSON.stringify(message);
  };

  test.each([
    ['forged (another secret signed them)', 'wrong', undefined],
    ['expired', 'right', expire],
  ] as const)('with %s credentials coturn refuses them and nothing connects', async (_case, which, alter) => {
    const relayUrl = await startRelay(which === 'right' ? secret : randomBytes(24).toString('base64url'), turnUrl);
    const { host, joiner } = await pair(relayUrl, alter);
    for (const inst of [host, joiner]) {
      await expect.poll(async () => (await seenIce(inst.page))?.errors ?? [], { timeout: 20_000 }).toContain(`401 ${turnUrl}`);
    }
    // The answer came back through the relay; with no relayed candidate on either side nothing
    // can connect, however long it is given.
    await expect.poll(async () => (await seenIce(host.page))?.described).toBe(true);
    await new Promise((done) => setTimeout(done, 2000));
    for (const inst of [host, joiner]) {
      const ice = await seenIce(inst.page);
      expect(ice?.policy).toBe('relay');
      expect(ice?.localTypes).toEqual([]);
      expect(ice?.connected).toBe(false);
    }
  });
});
