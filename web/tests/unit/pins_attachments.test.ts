import { afterEach, describe, expect, it, vi } from 'vitest';
import { warnLowStorage } from '../../workspace/pins/attachments';

const MIB = 1024 * 1024;
const toasts = (): string[] => Array.from(document.querySelectorAll('.toast'), (t) => t.textContent ?? '');

function stubEstimate(estimate: (() => Promise<StorageEstimate>) | undefined): void {
  vi.stubGlobal('navigator', { ...navigator, storage: estimate ? { estimate } : undefined });
}

describe('warnLowStorage', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    document.body.innerHTML = '';
  });

  // [size, quota, usage, expected toast or none]
  const cases: Array<[string, number, number, number, string | undefined]> = [
    ['room to spare', 5 * MIB, 100 * MIB, 50 * MIB, undefined],
    ['exactly 0.9 of free space is still fine', 9 * MIB, 30 * MIB, 20 * MIB, undefined],
    ['just over 0.9 of free space warns', 9 * MIB + 1, 30 * MIB, 20 * MIB, 'Low storage: 9MB attachment, only 10MB free'],
    ['numbers rounded to whole MiB', 10.6 * MIB, 20 * MIB, 8.4 * MIB, 'Low storage: 11MB attachment, only 12MB free'],
    ['no free space at all', 1, 10 * MIB, 10 * MIB, 'Low storage: 0MB attachment, only 0MB free'],
  ];
  it.each(cases)('%s', async (_name, size, quota, usage, expected) => {
    stubEstimate(async () => ({ quota, usage }));
    await warnLowStorage(size, 'attachment');
    expect(toasts()).toEqual(expected ? [expected] : []);
    if (expected) expect((document.querySelector('.toast') as HTMLElement).style.background).toMatch(/#f97316|rgb\(249, 115, 22\)/);
  });

  it('ignores a platform without an estimate, a failing one and an incomplete one', async () => {
    for (const estimate of [undefined, async () => Promise.reject(new Error('no')), async () => ({ quota: 1 })]) {
      stubEstimate(estimate);
      await warnLowStorage(50 * MIB, 'replacement');
    }
    expect(toasts()).toEqual([]);
  });
});
