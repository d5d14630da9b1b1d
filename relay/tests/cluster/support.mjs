// Real programs on loopback for the relay cluster's tests and benchmark: a NATS cluster of
// nats-server processes (JetStream on), roamlet-relay processes joined to it, and
// protocol-level WebSocket clients that reconnect and rejoin as the web app does.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(new URL('../../bench/package.json', import.meta.url));
const WebSocket = require('ws');

export const root = fileURLToPath(new URL('../../..', import.meta.url));
export const relayBinary = process.env.RELAY_BINARY ?? join(root, 'build/relay/roamlet-relay');
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A free loopback port (free when asked: the program started next binds it).
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Resolves with the first line of `stream` that `match` accepts, or rejects after `ms`.
function waitForLine(child, stream, match, ms, what) {
  return new Promise((resolve, reject) => {
    let buffered = '';
    const timer = setTimeout(() => done(new Error(`${what}: no ready line after ${ms} ms:\n${buffered.slice(-2000)}`)), ms);
    const onData = (chunk) => {
      buffered += chunk.toString();
      for (const line of buffered.split('\n')) {
        const m = match(line, buffered);
        if (m) return done(null, m);
      }
    };
    const onExit = (code) => done(new Error(`${what} exited (${code}) before it was ready:\n${buffered.slice(-2000)}`));
    const done = (err, value) => {
      clearTimeout(timer);
      stream.off('data', onData);
      child.off('exit', onExit);
      err ? reject(err) : resolve(value);
    };
    stream.on('data', onData);
    child.once('exit', onExit);
  });
}

// Every process started here ends with this one, however it ends.
const children = new Set();
function track(child) {
  children.add(child);
  child.once('exit', () => children.delete(child));
  return child;
}
process.once('exit', () => {
  for (const c of children) c.kill('SIGKILL');
});

function stop(child, signal = 'SIGTERM') {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', () => resolve());
    child.kill(signal);
  });
}

// `n` nats-server processes routed to each other into one cluster, JetStream on, each with
// its store in a fresh temporary folder. Resolves once JetStream has its metadata leader.
// `pin`: the CPU list the servers run on (taskset), for benchmarks.
const command = (pin, program, args) => (pin ? ['taskset', ['-c', pin, program, ...args]] : [program, args]);

// A port found free can be taken by another program before the server binds it: a server that
// fails to start takes the whole cluster down (nothing is left running to hold the test open),
// and the cluster is started again on fresh ports.
export async function startNatsCluster(n, { pin } = {}) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await startNatsClusterOnce(n, pin);
    } catch (error) {
      if (attempt >= 3) throw error;
      console.error(`nats cluster did not start (attempt ${attempt}), trying fresh ports: ${error.message.split('\n')[0]}`);
    }
  }
}

async function startNatsClusterOnce(n, pin) {
  const dir = mkdtempSync(join(tmpdir(), 'roamlet-nats-'));
  const clientPorts = [], routePorts = [];
  for (let i = 0; i < n; i++) {
    clientPorts.push(await freePort());
    routePorts.push(await freePort());
  }
  const routes = routePorts.map((p) => `nats://127.0.0.1:${p}`).join(',');
  const servers = [];
  const leader = [];
  for (let i = 0; i < n; i++) {
    const args = ['-a', '127.0.0.1', '-p', String(clientPorts[i]), '-js', '-sd', join(dir, `s${i}`), '--server_name', `n${i}`];
    if (n > 1) args.push('--cluster_name', 'roamlet', '--cluster', `nats://127.0.0.1:${routePorts[i]}`, '--routes', routes);
    const child = track(spawn(...command(pin, 'nats-server', args), { stdio: ['ignore', 'ignore', 'pipe'] }));
    servers.push({ child, url: `nats://127.0.0.1:${clientPorts[i]}`, port: clientPorts[i] });
    const ready = n > 1 ? /JetStream cluster new metadata leader|Self is new JetStream cluster metadata leader/ : /Server is ready/;
    leader.push(waitForLine(child, child.stderr, (l) => ready.test(l), 20000, `nats-server n${i}`));
  }
  const stopAll = async () => {
    await Promise.all(servers.map((s) => stop(s.child)));
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    await Promise.all(leader);
  } catch (error) {
    // Stopping ends the other servers' waits too (each rejects on its server's exit).
    await stopAll();
    await Promise.allSettled(leader);
    throw error;
  }
  for (const s of servers) s.child.stderr.resume();
  return {
    servers,
    urls: servers.map((s) => s.url),
    kill: (i, signal = 'SIGKILL') => stop(servers[i].child, signal),
    stop: stopAll,
  };
}

// One roamlet-relay process on loopback; `natsUrls` empty: alone.
export async function startRelay({ port = 0, natsUrls = [], extra = [], pin } = {}) {
  const args = ['--host', '127.0.0.1', '--port', String(port)];
  for (const url of natsUrls) args.push('--nats', url);
  args.push(...extra);
  const child = track(spawn(...command(pin, relayBinary, args), { stdio: ['ignore', 'pipe', 'inherit'] }));
  // Ready when it listens, and when it has joined the cluster if it was given one.
  const ready = natsUrls.length ? /^sharing rooms through NATS/ : /^listening on ws:/;
  const lines = await waitForLine(child, child.stdout, (l, all) => ready.test(l) && all, 10000, 'roamlet-relay');
  const m = lines.match(/listening on ws:\/\/127\.0\.0\.1:(\d+)/);
  child.stdout.resume(); // later lines go nowhere
  return {
    child,
    pid: child.pid,
    port: Number(m[1]),
    url: `ws://127.0.0.1:${m[1]}`,
    kill: (signal = 'SIGKILL') => stop(child, signal),
    stop: () => stop(child),
  };
}

// The web app's reconnect schedule (web/net/relay/reconnect.ts), in ms.
export const backoff = (attempt) => Math.min(250 * 2 ** attempt, 5000);

// A client of the relay protocol. It keeps every message; with `reconnect`, a socket that ends
// without close() is opened again on the same address after the back-off and the last join sent.
export class Client {
  // `from`: the loopback address to connect from (the relay counts its limits per address).
  constructor(url, { reconnect = false, from } = {}) {
    this.url = url;
    this.reconnect = reconnect;
    this.from = from;
    this.messages = [];
    this.waiters = [];
    this.closed = false;
    this.lastJoin = undefined;
    this.clientId = undefined;
    this.reconnects = 0;
    this.attempt = 0;
  }

  open() {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(this.url, { perMessageDeflate: false, localAddress: this.from });
      this.ws = ws;
      ws.on('open', () => {
        this.attempt = 0;
        if (this.lastJoin) ws.send(JSON.stringify(this.lastJoin));
        resolve(this);
      });
      ws.on('message', (data) => this.receive(JSON.parse(data.toString())));
      ws.on('error', (err) => reject(err));
      ws.on('close', () => {
        if (this.closed || !this.reconnect || ws !== this.ws) return;
        this.retry();
      });
    });
  }

  retry() {
    const delay = backoff(this.attempt++);
    setTimeout(() => {
      if (this.closed) return;
      this.reconnects++;
      this.open().catch(() => {}); // its close event schedules the next try
    }, delay);
  }

  receive(m) {
    if (m.type === 'welcome') this.clientId = m.clientId;
    const stored = { at: Date.now(), ...m };
    this.messages.push(stored);
    for (const w of [...this.waiters]) if (w.match(stored)) w.resolve(stored);
  }

  send(m) {
    if (m.type === 'join') this.lastJoin = m;
    if (this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(m));
  }

  join(room, pw) {
    this.send(pw ? { type: 'join', room, pw } : { type: 'join', room });
  }

  // The next message (from index `from` on) that `match` accepts.
  next(match, ms = 5000, from = 0) {
    const pred = typeof match === 'string' ? (m) => m.type === match : match;
    const seen = this.messages.slice(from).find(pred);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const w = {
        match: pred,
        resolve: (m) => {
          clearTimeout(timer);
          this.waiters.splice(this.waiters.indexOf(w), 1);
          resolve(m);
        },
      };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        reject(new Error(`no ${typeof match === 'string' ? match : 'matching message'} within ${ms} ms (${this.url})`));
      }, ms);
      this.waiters.push(w);
    });
  }

  close() {
    this.closed = true;
    this.ws?.terminate();
  }
}

export async function connect(url, options) {
  return new Client(url, options).open();
}

// Host and joiner pair as the app does: the joiner's arrival makes the host offer to it, and
// the joiner's answer comes back. Codes carry the room's name, so any message that reaches
// another room is seen there.
export async function pair(host, joiner, room, ms = 10000) {
  const mark = host.messages.length;
  const joinerMark = joiner.messages.length;
  joiner.join(room.name, room.pw);
  const welcome = await joiner.next('welcome', ms, joinerMark);
  await host.next((m) => m.type === 'peer_joined' && m.clientId === welcome.clientId, ms, mark);
  host.send({ type: 'offer', to: welcome.clientId, code: { room: room.name, from: host.clientId } });
  const offer = await joiner.next('offer', ms, joinerMark);
  joiner.send({ type: 'answer', code: { room: room.name, from: welcome.clientId }, from: welcome.clientId });
  const answer = await host.next((m) => m.type === 'answer' && m.from === welcome.clientId, ms, mark);
  return { offer, answer };
}

// Messages a client got that belong to another room than its own.
export function strays(client, roomName) {
  return client.messages.filter((m) => (m.type === 'offer' || m.type === 'answer') && m.code?.room !== roomName);
}
