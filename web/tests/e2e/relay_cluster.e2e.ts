// Two relays sharing rooms through NATS (a real nats-server with JetStream and two real
// roamlet-relay processes, all on loopback): a host on one relay and a joiner on the other pair
// as in one relay's room, and when the host's relay is killed and another process takes over its
// address, the host's page reconnects, rejoins its room, and a later joiner still gets in.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { afterAll, expect, test } from 'vitest';
import { appErrors, startInstances, stopAll, stopInstance, waitForStarted, writeLocal, type Instance } from './harness';
import { freePort } from './ports';

const relayBinary = fileURLToPath(new URL('../../../build/relay/roamlet-relay', import.meta.url));
const children: ChildProcess[] = [];
const storeDir = mkdtempSync(join(tmpdir(), 'roamlet-e2e-nats-'));

// Starts a program and waits for a line of its output that `ready` matches.
async function startProgram(command: string, args: string[], ready: RegExp, stream: 'stdout' | 'stderr'): Promise<ChildProcess> {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  let output = '';
  await new Promise<void>((done, fail) => {
    const timer = setTimeout(() => fail(new Error(`${command}: not ready after 20 s: ${output}`)), 20_000);
    child[stream]!.on('data', (chunk: Buffer) => {
      output += chunk.toString();
      if (ready.test(output)) {
        clearTimeout(timer);
        done();
      }
    });
    child.once('exit', (code) => fail(new Error(`${command} exited with ${code}: ${output}`)));
  });
  child.stdout!.resume();
  child.stderr!.resume();
  return child;
}

async function startNats(): Promise<string> {
  const port = await freePort();
  await startProgram('nats-server', ['-a', '127.0.0.1', '-p', String(port), '-js', '-sd', storeDir], /Server is ready/, 'stderr');
  return `nats://127.0.0.1:${port}`;
}

async function startRelay(port: number, nats: string): Promise<ChildProcess> {
  if (!existsSync(relayBinary)) throw new Error(`${relayBinary} is missing: build the relay first`);
  return startProgram(relayBinary, ['--host', '127.0.0.1', '--port', String(port), '--nats', nats], /sharing rooms through NATS/, 'stdout');
}

function stopChild(child: ChildProcess, signal: NodeJS.Signals = 'SIGTERM'): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((done) => {
    child.once('exit', () => done());
    child.kill(signal);
  });
}

afterAll(async () => {
  await stopAll();
  for (const child of children.reverse()) await stopChild(child);
  rmSync(storeDir, { recursive: true, force: true });
});

// ---- the app ----

const running: Instance[] = [];
// The host's socket to the killed relay fails while it reconnects: that is the case under test.
const unexpectedErrors = (inst: Instance): string[] => appErrors(inst).filter((e) => !/^WebSocket connection to 'ws:\/\/127\.0\.0\.1:\d+\/?' failed/.test(e));

async function start(hash?: string): Promise<Instance> {
  const [inst] = await startInstances(1, hash ? { hash } : {});
  running.push(inst!);
  return inst!;
}

async function peerCount(page: Page): Promise<number> {
  const text = (await page.locator('#top-bar .peer-status').textContent()) ?? '';
  return text.startsWith('○') ? 0 : Number(text.match(/\d+/)?.[0] ?? 0);
}

async function enterPassword(page: Page, title: string, password: string): Promise<void> {
  await expect.poll(() => page.locator('.password-dialog h3').textContent()).toBe(title);
  await page.fill('#rm-pwd-input', password);
  await page.click('#rm-pwd-ok');
}

// The room link's fragment with another relay's address: the same room, reached elsewhere.
const onRelay = (link: string, relay: string): string => {
  const params = new URLSearchParams(link.slice(link.indexOf('#') + 1));
  return `#relay=${encodeURIComponent(relay)}&key=${params.get('key')!}`;
};

async function joinOn(link: string, relay: string, password: string): Promise<Instance> {
  const joiner = await start(onRelay(link, relay));
  await enterPassword(joiner.page, 'Room password (leave blank if none)', password);
  return joiner;
}

test('a host on one relay and joiners on another pair, also after the host\'s relay was replaced', async () => {
  const nats = await startNats();
  const [portA, portB] = [await freePort(), await freePort()];
  const relayA = await startRelay(portA, nats);
  await startRelay(portB, nats);
  const urlA = `ws://127.0.0.1:${portA}`;
  const urlB = `ws://127.0.0.1:${portB}`;

  const host = await start();
  await writeLocal(host.page, 'pins-relay-url', urlA);
  await host.page.reload();
  await waitForStarted(host.page);
  if (!(await host.page.locator('#top-bar').isVisible())) await host.page.click('#menu-toggle');
  await host.page.click('#host-group');
  await enterPassword(host.page, 'Room password (optional)', 'open sesame');
  const link = await host.page.locator('#qr-host-ct').inputValue();
  await host.page.click('#qr-host-close');

  const first = await joinOn(link, urlB, 'open sesame');
  await expect.poll(() => peerCount(first.page), { timeout: 30_000 }).toBe(1);
  await expect.poll(() => peerCount(host.page), { timeout: 30_000 }).toBe(1);

  // The host's relay dies; another process answers on its address. The host's page comes back
  // into its room by itself, and a joiner on the other relay reaches it there.
  await stopChild(relayA, 'SIGKILL');
  await startRelay(portA, nats);
  // A room tells a member who comes back nothing of those already there: the joiner comes after
  // the host's first tries (250 ms, then 500 ms) had their time.
  await new Promise((done) => setTimeout(done, 2000));
  const second = await joinOn(link, urlB, 'open sesame');
  await expect.poll(() => peerCount(second.page), { timeout: 30_000 }).toBe(1);
  await expect.poll(() => peerCount(host.page), { timeout: 30_000 }).toBe(2);

  for (const inst of running) expect(unexpectedErrors(inst), inst.label).toEqual([]);
  await Promise.all(running.map(stopInstance));
});
