// Helpers for the window tests: a private X server, throw-away user folders, the program itself.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

export const root = path.resolve(import.meta.dirname, '../..');
export const buildDir = process.env.ROAMLET_HOST_BUILD ?? path.join(root, 'build/host');
export const binary = path.join(buildDir, 'roamlet');

// The deadlines of the waits here and in webrtc_sides.mjs, stretched n times by stretchWaits(n):
// the benchmarks do on a loaded machine; the tests keep them as they are.
let stretch = 1;
export function stretchWaits(factor) {
  stretch = factor;
}
export const waitMs = (ms) => Math.round(ms * stretch);

// Polls `probe` until it returns a value other than undefined; `what` names it if it never does.
export async function until(what, probe, { tries = 300, every = 100 } = {}) {
  let last;
  for (let i = 0; i < Math.ceil(tries * stretch); i++) {
    try {
      const value = await probe();
      if (value !== undefined) return value;
    } catch (error) {
      last = error;
    }
    await new Promise((r) => setTimeout(r, every));
  }
  throw new Error(`gave up waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

// An Xvfb of our own; it picks a free display number itself and reports it on fd 3.
export async function startXvfb(screen = '1280x1024') {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${screen}x24`, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let reported = '';
  child.stdio[3].on('data', (d) => (reported += d));
  const number = await until('Xvfb to start', () => (/^\d+\n/.test(reported) ? reported.trim() : undefined));
  return {
    display: `:${number}`,
    pid: child.pid,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        process.kill(child.pid, 'SIGTERM');
        await once(child, 'exit');
      }
    },
  };
}

// Fresh HOME and XDG folders, so every run starts with no stored data.
export function makeHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'roamlet-host-'));
  return {
    home,
    env: {
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
    },
    // The web view's helper processes may still be finishing their writes when the program has ended.
    remove: () => fs.rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }),
  };
}

// The environment with no display variables of the machine's own.
export function cleanEnv(extra) {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return { ...env, ...extra };
}

// The PIDs of a process's children (the web view's helper processes, for the program).
function childrenOf(pid) {
  const children = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) children.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return children;
}

const gone = (pid) => !fs.existsSync(`/proc/${pid}`);

// Starts the program as our own child, so its exit status is ours to read. `nofile` ([soft, hard])
// starts it with those file descriptor limits (prlimit sets them and becomes the program: same PID);
// `program` starts another executable instead (the start-up bench's floor).
export function launch(args, env, { nofile, program = binary } = {}) {
  const [command, all] = nofile ? ['prlimit', [`--nofile=${nofile.join(':')}`, program, ...args]] : [program, args];
  const child = spawn(command, all, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  child.stdout.resume();
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const running = () => child.exitCode === null && child.signalCode === null;
  return {
    pid: child.pid,
    exited,
    running,
    stderr: () => stderr,
    // Ends the program if it still runs (`close` asks nicely first), then waits for its helper
    // processes too, which may still be writing into the test's folders.
    async stop(close) {
      const helpers = childrenOf(child.pid);
      if (running() && close) await close().catch(() => {});
      if (running()) {
        const ended = await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
        if (!ended && running()) process.kill(child.pid, 'SIGTERM');
      }
      await exited;
      await until('the helper processes to end', () => (helpers.every(gone) ? true : undefined));
    },
  };
}

export async function x(display, command, ...args) {
  const { stdout } = await run(command, args, { env: { ...process.env, DISPLAY: display } });
  return stdout.trim();
}

// The program's visible window titled "Roamlet".
export function findWindow(display, pid) {
  return until('the window', async () => {
    const ids = await x(display, 'xdotool', 'search', '--all', '--onlyvisible', '--pid', String(pid), '--name', '^Roamlet$');
    const lines = ids.split('\n').filter(Boolean);
    return lines.length === 1 ? lines[0] : undefined;
  });
}

export async function windowSize(display, id) {
  const text = await x(display, 'xdotool', 'getwindowgeometry', id);
  const [, width, height] = text.match(/Geometry: (\d+)x(\d+)/);
  return { width: Number(width), height: Number(height) };
}
