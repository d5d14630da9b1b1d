// The service worker a build writes: its file list (the page as '/', the worker itself left out)
// and a digest that changes with any file's content, so each build installs as a new worker.
import { describe, expect, it } from 'vitest';
import { serviceWorkerSource, type BuiltFile } from '../../shell/service_worker_build';

const TEMPLATE = "const BUILD_FILES = /* build files */ [];\nconst BUILD = 'unbuilt';\n";
const file = (path: string, text: string): BuiltFile => ({ path, content: new TextEncoder().encode(text) });

const listOf = (source: string): string[] => JSON.parse(/const BUILD_FILES = (\[.*\]);/.exec(source)![1]!) as string[];
const buildOf = (source: string): string => /const BUILD = '([0-9a-f]{16})';/.exec(source)![1]!;

describe('service worker of a build', () => {
  const files = [file('sw.js', 'old worker'), file('index.html', '<html>'), file('assets/b-2.js', 'b'), file('assets/a-1.js', 'a'), file('icon-192.png', 'png')];

  it('lists every file but itself, sorted, the page as /', () => {
    expect(listOf(serviceWorkerSource(TEMPLATE, files))).toEqual(['/assets/a-1.js', '/assets/b-2.js', '/icon-192.png', '/']);
  });

  it.each<[string, BuiltFile[]]>([
    ['a file changes', files.map((f) => (f.path === 'icon-192.png' ? file(f.path, 'png2') : f))],
    ['a file is added', [...files, file('assets/c-3.js', 'c')]],
    ['a file is renamed', files.map((f) => (f.path === 'assets/a-1.js' ? file('assets/a-9.js', 'a') : f))],
  ])('the digest changes when %s, and not with the files in another order', (_, changed) => {
    const base = buildOf(serviceWorkerSource(TEMPLATE, files));
    expect(buildOf(serviceWorkerSource(TEMPLATE, [...files].reverse()))).toBe(base);
    expect(buildOf(serviceWorkerSource(TEMPLATE, changed))).not.toBe(base);
  });

  it('refuses a source with no place for the list', () => {
    expect(() => serviceWorkerSource('const CACHE = 1;', files)).toThrow('no place for the build files');
  });
});
