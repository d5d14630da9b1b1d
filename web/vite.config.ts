import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { serviceWorkerPlugin } from './shell/service_worker_build.ts';

// The page lives in shell/; the app's modules and the crypto core's build sit beside it.
export default defineConfig({
  root: fileURLToPath(new URL('./shell', import.meta.url)),
  base: '/',
  plugins: [serviceWorkerPlugin(fileURLToPath(new URL('./shell/service_worker.js', import.meta.url)))],
  publicDir: fileURLToPath(new URL('./shell/public', import.meta.url)),
  build: {
    outDir: fileURLToPath(new URL('./dist', import.meta.url)),
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
  },
  server: {
    host: '127.0.0.1',
    port: 5173,
    strictPort: true,
    fs: { allow: [fileURLToPath(new URL('..', import.meta.url))] },
  },
});
