// A small WebDriver client for WebKitWebDriver: just the commands the window tests use.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import net from 'node:net';

// A free loopback port, chosen by the kernel.
export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

export class WebDriverError extends Error {}

async function request(base, method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await response.json();
  if (!response.ok || (json.value && json.value.error)) {
    throw new WebDriverError(`${method} ${path}: ${json.value?.error}: ${json.value?.message}`);
  }
  return json.value;
}

// Starts WebKitWebDriver on a free loopback port. Without `args` it launches the program itself for
// each session (with the session's browserOptions); with `--target=127.0.0.1:<port>` it attaches to
// a program already started with WEBKIT_INSPECTOR_SERVER set to that address.
export async function startDriver(env, args = []) {
  const port = await freePort();
  const child = spawn('/usr/bin/WebKitWebDriver', [`--port=${port}`, '--host=local', ...args], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  const base = `http://127.0.0.1:${port}`;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${log}`);
    try {
      await request(base, 'GET', '/status');
      break;
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  return {
    base,
    pid: child.pid,
    log: () => log,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        process.kill(child.pid, 'SIGTERM');
        await once(child, 'exit');
      }
    },
  };
}

export class Session {
  constructor(base, id, capabilities) {
    this.base = base;
    this.id = id;
    this.capabilities = capabilities;
  }

  // `capabilities` adds to the session's, e.g. { timeouts: { script: ms } }.
  static async create(base, binary, args, capabilities = {}) {
    const value = await request(base, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args }, ...capabilities } },
    });
    return new Session(base, value.sessionId, value.capabilities);
  }

  command(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  title() {
    return this.command('GET', '/title');
  }
  url() {
    return this.command('GET', '/url');
  }
  windowRect() {
    return this.command('GET', '/window/rect');
  }
  // Runs `script` (a function body) as a promise; its resolved value comes back.
  executeAsync(script, args = []) {
    return this.command('POST', '/execute/async', { script, args });
  }
  execute(script, args = []) {
    return this.command('POST', '/execute/sync', { script, args });
  }
  async find(css) {
    const value = await this.command('POST', '/element', { using: 'css selector', value: css });
    return Object.values(value)[0];
  }
  click(element) {
    return this.command('POST', `/element/${element}/click`, {});
  }
  alertText() {
    return this.command('GET', '/alert/text');
  }
  sendAlertText(text) {
    return this.command('POST', '/alert/text', { text });
  }
  acceptAlert() {
    return this.command('POST', '/alert/accept', {});
  }
  screenshot() {
    return this.command('GET', '/screenshot');
  }
  delete() {
    return request(this.base, 'DELETE', `/session/${this.id}`);
  }
}
