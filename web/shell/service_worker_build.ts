// Writes the service worker of a build: its source with the build's file list and a digest of the
// files' contents filled in. Runs in the build (Node), after every other file is written.
import { createHash } from 'node:crypto';
import { readdir, readFile, writeFile } from 'node:fs/promises';
import { join, relative, sep } from 'node:path';
import type { Plugin } from 'vite';

const WORKER = 'sw.js';

export interface BuiltFile {
  path: string; // relative to the output folder, with '/'
  content: Uint8Array;
}

// The worker's text for these files: the page is cached as '/', every other file by its path.
export function serviceWorkerSource(template: string, files: readonly BuiltFile[]): string {
  const sorted = files.filter((f) => f.path !== WORKER).sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  const digest = createHash('sha256');
  for (const file of sorted) digest.update(`${file.path}\0${file.content.length}\0`).update(file.content);
  const urls = sorted.map((f) => (f.path === 'index.html' ? '/' : `/${f.path}`));
  const filled = template.replace('/* build files */ []', JSON.stringify(urls)).replace("const BUILD = 'unbuilt';", `const BUILD = '${digest.digest('hex').slice(0, 16)}';`);
  if (filled === template || !filled.includes(JSON.stringify(urls))) throw new Error('service worker source has no place for the build files');
  return filled;
}

async function listFiles(root: string, dir = root): Promise<string[]> {
  const entries = await readdir(dir, { withFileTypes: true });
  const nested = await Promise.all(
    entries.map((entry) => (entry.isDirectory() ? listFiles(root, join(dir, entry.name)) : [relative(root, join(dir, entry.name)).split(sep).join('/')])),
  );
  return nested.flat();
}

export function serviceWorkerPlugin(templatePath: string): Plugin {
  let outDir = '';
  return {
    name: 'roamlet-service-worker',
    apply: 'build',
    writeBundle(options) {
      outDir = options.dir ?? outDir;
    },
    async closeBundle() {
      if (!outDir) return;
      const paths = await listFiles(outDir);
      const files = await Promise.all(paths.map(async (path) => ({ path, content: await readFile(join(outDir, path)) })));
      await writeFile(join(outDir, WORKER), serviceWorkerSource(await readFile(templatePath, 'utf8'), files));
    },
  };
}
