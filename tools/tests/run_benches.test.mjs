// The bench runner behind `make bench`: every benchmark runs whatever the others did, a hang is
// ended with what it started, and the summary and exit code tell the failures.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { benches, runAll } from '../run-benches.mjs';

const root = path.resolve(import.meta.dirname, '../..');
const fake = (name, body, minutes = 1) => ({ name, cwd: '.', minutes, command: [process.execPath, '-e', body] });

// Not a zombie waiting for a reaper that may not come (PID 1 here need not reap).
function running(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

async function run(list, options = {}) {
  let text = '';
  const sink = (s) => (text += s);
  const code = await runAll(list, { graceMs: 500, out: sink, err: sink, ...options });
  return { code, text };
}

test('every benchmark runs after failures, crashes and hangs; the summary names each failure', async () => {
  const list = [
    fake('passes first', 'console.log("table A")'),
    fake('fails', 'console.log("row 2: FAILED (no answer)"); process.exitCode = 3'),
    fake('crashes', 'process.kill(process.pid, "SIGSEGV")'),
    // Hangs with a child of its own that must not outlive it.
    fake('hangs', 'const c = require("child_process").spawn("sleep", ["600"]); console.log("child " + c.pid); setInterval(() => {}, 1000)', 0.1),
    fake('passes last', 'console.log("table B")'),
  ];
  const { code, text } = await run(list);
  assert.equal(code, 1);
  const headers = [...text.matchAll(/^== (.+)$/gm)].map((m) => m[1]);
  assert.deepEqual(headers.slice(0, 5), list.map((b) => b.name));
  assert.match(text, /table A[\s\S]*table B/);
  assert.match(text, /== benchmarks: 2 of 5 passed, 3 failed/);
  assert.match(text, /^FAILED fails: exit code 3 after .*\n {4}row 2: FAILED \(no answer\)$/m);
  assert.match(text, /^FAILED crashes: ended by SIGSEGV/m);
  assert.match(text, /^FAILED hangs: stopped after the 0\.1 min limit/m);
  assert.doesNotMatch(text, /FAILED passes/);
  const child = Number(text.match(/^child (\d+)$/m)?.[1]);
  assert.ok(child > 0, 'the hanging bench did not get to start its child');
  const left = running(child);
  if (left) process.kill(child, 'SIGKILL');
  assert.equal(left, false, 'the hanging bench left its child running');
});

test('all passing ends 0; a limit stretches with limitScale', async () => {
  const slowPass = fake('slow pass', 'setTimeout(() => console.log("done"), 1500)', 0.01);
  const { code, text } = await run([fake('a', ''), slowPass], { limitScale: 40 });
  assert.equal(code, 0, text);
  assert.match(text, /== benchmarks: 2 of 2 passed, 0 failed\n$/);
  assert.match(text, /done/);
});

test('a benchmark that cannot start is a failure, not the end of the run', async () => {
  const { code, text } = await run([{ name: 'missing', cwd: '.', command: ['/nonexistent/bench'] }, fake('after', 'console.log("ran after")')]);
  assert.equal(code, 1);
  assert.match(text, /^FAILED missing: could not start/m);
  assert.match(text, /ran after/);
});

// The runner's list replaced the Makefile's lines: a new script must not be left out of it.
test('the runner lists every benchmark script there is', () => {
  const scripts = [
    ...fs.readdirSync(path.join(root, 'web/bench')).filter((f) => f.endsWith('.bench.mjs')).map((f) => `web/bench/${f}`),
    ...['host', 'relay'].flatMap((dir) => fs.readdirSync(path.join(root, dir, 'bench')).filter((f) => f.endsWith('.bench.mjs')).map((f) => `${dir}/bench/${f}`)),
    'core/bench/bench.mjs',
  ].sort();
  const listed = benches.map((b) => path.join(b.cwd, b.command.at(-1))).sort();
  assert.deepEqual(listed, scripts);
});

// The benchmarks run in process groups of their own, out of reach of the terminal's Ctrl-C: the
// runner has to pass it on, or an interrupted `make bench` leaves a browser run going.
test('an interrupted run stops the benchmark under way and runs no more', async () => {
  const list = [
    fake('hangs', 'console.log("bench " + process.pid); setInterval(() => {}, 1000)', 5),
    fake('never', 'console.log("ran anyway")'),
  ];
  const runner = spawn(process.execPath, ['--input-type=module', '-e', `
    const { runAll } = await import(${JSON.stringify(new URL('../run-benches.mjs', import.meta.url).href)});
    process.exitCode = await runAll(${JSON.stringify(list)}, { graceMs: 500 });`], { stdio: ['ignore', 'pipe', 'pipe'] });
  let text = '';
  runner.stdout.on('data', (d) => (text += d));
  runner.stderr.on('data', (d) => (text += d));
  const exited = once(runner, 'exit');
  while (!/^bench \d+$/m.test(text)) {
    if (runner.exitCode !== null) assert.fail(`the runner ended early: ${text}`);
    await new Promise((done) => setTimeout(done, 50));
  }
  const bench = Number(text.match(/^bench (\d+)$/m)[1]);
  runner.kill('SIGINT');
  const ended = await Promise.race([exited, new Promise((done) => setTimeout(done, 20_000))]);
  const left = running(bench);
  if (left) process.kill(bench, 'SIGKILL');
  if (!ended) runner.kill('SIGKILL');
  assert.equal(left, false, 'the interrupted bench still runs');
  assert.equal(ended?.[0], 130, text);
  assert.doesNotMatch(text, /ran anyway/);
  assert.match(text, /0 of 2 passed, 1 failed, 1 not run \(interrupted\)/);
});
