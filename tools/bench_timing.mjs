// Deadlines of the benchmarks, stretched on a loaded machine. A deadline only decides when a wait
// gives up, so stretching one never changes a figure; pauses whose end nothing signals stretch too.
import os from 'node:os';

// BENCH_SLOW=n multiplies every deadline by n (at least 1: never shorter than the scripts chose);
// unset, the load average at start decides: 1 on an idle machine, 1 + load per core, at most 5.
export function slowFactor(env = process.env, load = os.loadavg()[0], cores = os.availableParallelism()) {
  const given = Number(env.BENCH_SLOW);
  if (env.BENCH_SLOW !== undefined && env.BENCH_SLOW !== '' && Number.isFinite(given)) return Math.max(1, given);
  return Math.min(5, Math.max(1, Math.round((1 + load / cores) * 10) / 10));
}

export const slow = slowFactor();

// `ms` as a deadline on this machine.
export const scaled = (ms) => Math.round(ms * slow);

// Polls `probe` until it returns something other than undefined, every `every` ms, for at most
// `timeout` ms (already scaled by the caller); fails naming `what` and the probe's last error.
export async function pollUntil(what, probe, { timeout, every = 50 }) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() >= deadline) throw new Error(`${what}: not within ${Math.round(timeout / 1000)} s${last ? ` (${last.message})` : ''}`);
    await new Promise((done) => setTimeout(done, every));
  }
}
