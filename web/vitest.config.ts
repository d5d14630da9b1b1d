import { defineConfig } from 'vitest/config';

// Unit tests of pure logic, in a simulated DOM.
export default defineConfig({
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'happy-dom',
  },
});
