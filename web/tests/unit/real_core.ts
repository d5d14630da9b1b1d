// The real crypto core for unit tests, fed its binary from disk (there is no server to fetch it
// from here). Tests swap it in for the page's loader with
//   vi.mock('../../shared/core', () => import('./real_core'));
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import load, { type E2eCore } from '../../../build/wasm/e2e_core.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const loaded: E2eCore = await load({ wasmBinary: readFileSync(resolve(here, '../../../build/wasm/e2e_core_impl.wasm')) });

export const core = (): E2eCore => loaded;
export const loadCore = async (): Promise<E2eCore> => loaded;
