// The relay benches drive their clients from core 1 while what they measure runs on core 0: the
// script starts itself again pinned to core 1 (taskset), and only that run measures.
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

export async function runPinned(scriptUrl, main) {
  if (process.env.RELAY_BENCH_PINNED) return main();
  const child = spawn('taskset', ['-c', '1', process.execPath, fileURLToPath(scriptUrl)], {
    stdio: 'inherit',
    env: { ...process.env, RELAY_BENCH_PINNED: '1' },
  });
  child.on('exit', (code) => process.exit(code ?? 1));
}
