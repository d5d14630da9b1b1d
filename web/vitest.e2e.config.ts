import { defineConfig } from 'vitest/config';

// End-to-end tests: the built app in Debian's Chromium, one file at a time.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 90_000,
    hookTimeout: 90_000,
    // A page under a loaded machine may take seconds for what is usually instant: a poll waits
    // that long before it counts as failed (one that succeeds returns at once).
    expect: { poll: { timeout: 10_000 } },
  },
});
