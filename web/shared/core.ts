// The one place that loads the crypto core; everything else asks this module for it.
import loadCoreModule, { type E2eCore } from '../../build/wasm/e2e_core.mjs';

export type { E2eCore, EncryptedOutput, PinOutput, KeyPair, PasswordSealer, PasswordOpener } from '../../build/wasm/e2e_core.mjs';

let loaded: E2eCore | undefined;

export async function loadCore(): Promise<E2eCore> {
  loaded ??= await loadCoreModule();
  return loaded;
}

// The loaded core; start-up loads it before any caller can get here.
export function core(): E2eCore {
  if (!loaded) throw new Error('crypto core not loaded');
  return loaded;
}
