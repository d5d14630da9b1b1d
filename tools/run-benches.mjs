#!/usr/bin/env node
// `make bench`: runs every benchmark, each in its own process group under a wall-clock limit, so
// one that fails, crashes or hangs never keeps the others from running. Ends with a summary of the
// ones that failed and exits 1 when any did.
//   node tools/run-benches.mjs [name…]   runs only the named ones (e.g. web/startup relay)
import { spawn } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { slowFactor } from './bench_timing.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

// `minutes` stays above the script's own watchdog, which reports what it has before it gives up.
// `loopback`: in a network namespace where only loopback is up.
const web = (name, minutes = 30) => ({ name: `web/${name}`, cwd: 'web', loopback: true, minutes, command: ['node', `bench/${name}.bench.mjs`] });
export const benches = [
  { name: 'core', cwd: '.', minutes: 15, command: ['node', 'core/bench/bench.mjs'] },
  web('startup'),
  web('pins'),
  web('drawings'),
  web('export'),
  web('sync'),
  web('merge', 30),
  web('receive', 35),
  web('flood', 45),
  web('room'),
  web('big_set'),
  web('map_packs'),
  web('map_files'),
  { name: 'host/startup', cwd: '.', minutes: 30, command: ['node', 'host/bench/startup.bench.mjs'] },
  { name: 'host/webrtc', cwd: '.', loopback: true, minutes: 30, command: ['node', 'host/bench/webrtc.bench.mjs'] },
  { name: 'relay', cwd: '.', minutes: 20, command: ['node', 'relay/bench/relay.bench.mjs'] },
  { name: 'relay/cluster', cwd: '.', minutes: 15, command: ['node', 'relay/bench/cluster.bench.mjs'] },
];

const inLoopbackOnly = (command) => ['unshare', '-n', 'sh', '-c', 'ip link set lo up && exec "$@"', 'sh', ...command];

const minutesText = (ms) => `${(ms / 60_000).toFixed(1)} min`;

// Runs one benchmark with its output passed through; resolves to { ok, reason, failures }, where
// `failures` are the lines it printed that mention FAIL (for the summary).
function runOne(bench, { cwd, limitMs, graceMs, out, err, onStart }) {
  return new Promise((resolve) => {
    const command = bench.loopback ? inLoopbackOnly(bench.command) : bench.command;
    const started = Date.now();
    // Its own process group, so that a hang is ended with everything it started.
    const child = spawn(command[0], command.slice(1), { cwd: path.resolve(cwd, bench.cwd ?? '.'), detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    const failures = [];
    const note = (line) => /FAIL/.test(line) && failures.push(line.trim());
    const partials = [];
    const scan = (write) => {
      const held = { text: '' };
      partials.push(held);
      return (chunk) => {
        write(chunk);
        const lines = (held.text + chunk.toString('utf8')).split('\n');
        held.text = lines.pop();
        lines.forEach(note);
      };
    };
    child.stdout.on('data', scan(out));
    child.stderr.on('data', scan(err));
    let done = false;
    const killGroup = (signal) => {
      if (done || !child.pid) return;
      try {
        process.kill(-child.pid, signal);
      } catch {
        // the group is gone already
      }
    };
    let timedOut = false;
    let killTimer;
    const limitTimer = setTimeout(() => {
      timedOut = true;
      err(`run-benches: ${bench.name} still running after ${minutesText(limitMs)}: stopping it\n`);
      killGroup('SIGTERM');
      killTimer = setTimeout(() => killGroup('SIGKILL'), graceMs);
    }, limitMs);
    onStart?.(killGroup);
    const finish = (code, signal, spawnError) => {
      if (done) return;
      done = true;
      for (const held of partials) note(held.text);  // a last line without its newline
      clearTimeout(limitTimer);
      clearTimeout(killTimer);
      const took = minutesText(Date.now() - started);
      let reason;
      if (spawnError) reason = `could not start: ${spawnError.message}`;
      else if (timedOut) reason = `stopped after the ${minutesText(limitMs)} limit`;
      else if (signal) reason = `ended by ${signal} after ${took}`;
      else if (code !== 0) reason = `exit code ${code} after ${took}`;
      resolve({ ok: reason === undefined, reason, failures, took });
    };
    child.on('error', (error) => finish(null, null, error));
    // After 'exit' the output may still be in the pipes: wait for them, but not for long, since
    // something it started outside its group may hold them open.
    child.on('exit', (code, signal) => {
      killGroup('SIGKILL');  // whatever it left behind in its group goes with it
      const drained = setTimeout(() => {
        child.stdout.destroy();
        child.stderr.destroy();
        finish(code, signal);
      }, 5000);
      child.on('close', () => {
        clearTimeout(drained);
        finish(code, signal);
      });
    });
  });
}

// Runs `list` in turn; returns the exit code. `limitScale` stretches every limit (BENCH_SLOW).
export async function runAll(list, { cwd = root, limitScale = 1, graceMs = 20_000, out = (s) => process.stdout.write(s), err = (s) => process.stderr.write(s) } = {}) {
  const results = [];
  let stopCurrent;
  let interrupted = false;
  const onSignal = (signal) => {
    interrupted = true;
    stopCurrent?.('SIGTERM');
    err(`run-benches: ${signal}: stopping\n`);
  };
  const handlers = ['SIGINT', 'SIGTERM'].map((signal) => [signal, () => onSignal(signal)]);
  for (const [signal, handler] of handlers) process.on(signal, handler);
  try {
    for (const [i, bench] of list.entries()) {
      if (interrupted) break;
      if (i > 0) out('\n');
      out(`== ${bench.name}\n`);
      const limitMs = Math.round((bench.minutes ?? 30) * 60_000 * limitScale);
      const result = await runOne(bench, { cwd, limitMs, graceMs, out, err, onStart: (kill) => (stopCurrent = kill) });
      stopCurrent = undefined;
      results.push({ name: bench.name, ...result });
    }
  } finally {
    for (const [signal, handler] of handlers) process.off(signal, handler);
  }

  const failed = results.filter((r) => !r.ok);
  out(`\n== benchmarks: ${results.length - failed.length} of ${list.length} passed, ${failed.length} failed${interrupted ? `, ${list.length - results.length} not run (interrupted)` : ''}\n`);
  for (const r of failed) {
    out(`FAILED ${r.name}: ${r.reason}\n`);
    const shown = r.failures.slice(0, 5);
    for (const line of shown) out(`    ${line}\n`);
    if (r.failures.length > shown.length) out(`    … ${r.failures.length - shown.length} more\n`);
  }
  if (interrupted) return 130;
  return failed.length > 0 ? 1 : 0;
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
  const wanted = process.argv.slice(2);
  const unknown = wanted.filter((name) => !benches.some((b) => b.name === name));
  if (unknown.length > 0) {
    console.error(`run-benches: no benchmark named ${unknown.join(', ')}; they are: ${benches.map((b) => b.name).join(' ')}`);
    process.exit(2);
  }
  // Measured once, before the first benchmark loads the machine, and handed to every script.
  const given = process.env.BENCH_SLOW;
  const slow = slowFactor();
  process.env.BENCH_SLOW = String(slow);
  const why = given ? 'as BENCH_SLOW asks' : `from the load average, ${os.loadavg()[0].toFixed(1)} on ${os.availableParallelism()} cores`;
  console.log(`run-benches: deadlines and limits ×${slow} (${why})`);
  process.exitCode = await runAll(wanted.length ? benches.filter((b) => wanted.includes(b.name)) : benches, { limitScale: slow });
}
