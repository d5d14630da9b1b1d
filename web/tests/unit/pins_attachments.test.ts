import { afterEach, describe, expect, it, vi } from 'vitest';
import { core } from './real_core';
import type { AttachmentRecord } from '../../store/records';
import { lazyPreview, livePreviewCount, mediaSummary, sameMedia, warnLowStorage } from '../../workspace/pins/attachments';

vi.mock('../../shared/core', () => import('./real_core'));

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

describe('what a drawn item remembers of its attachment', () => {
  const media: AttachmentRecord = { type: 'image/png', name: 'a.png', ciphertext: 'ab'.repeat(5000) + 'f'.repeat(32), nonce: '00'.repeat(12) };
  const summary = mediaSummary(media)!;

  it('holds no sealed bytes but tells the same attachment from a changed one', () => {
    expect(JSON.stringify(summary).length).toBeLessThan(200);
    const cases: Array<[string, AttachmentRecord | undefined, boolean]> = [
      ['the same record', media, true],
      ['an equal copy', { ...media }, true],
      ['resealed (new nonce)', { ...media, nonce: '11'.repeat(12) }, false],
      ['another tag', { ...media, ciphertext: media.ciphertext.slice(0, -1) + 'e' }, false],
      ['longer', { ...media, ciphertext: media.ciphertext + '00' }, false],
      ['renamed', { ...media, name: 'b.png' }, false],
      ['another type', { ...media, type: 'image/gif' }, false],
      ['none', undefined, false],
    ];
    for (const [name, other, same] of cases) expect([name, sameMedia(other, summary)]).toEqual([name, same]);
    expect([sameMedia(undefined, undefined), sameMedia(media, undefined)]).toEqual([true, false]);
  });

  it('opens the preview from the store on first use, once, and lets it go', async () => {
    const dek = core().generate_dek();
    const sealed = core().encrypt_raw_bytes(new Uint8Array([1, 2, 3]), dek);
    const stored: AttachmentRecord = { type: 'image/png', name: 'p.png', ...sealed };
    const read = vi.fn(async () => stored);
    const ready = vi.fn();
    const before = livePreviewCount();
    const preview = lazyPreview(mediaSummary(stored), read);
    // Until it opens, the popup keeps a place for it.
    expect(preview.get(dek, ready)).toEqual({ kind: 'image', url: undefined });
    expect(preview.get(dek, ready)).toEqual({ kind: 'image', url: undefined });
    await vi.waitFor(() => expect(ready).toHaveBeenCalledTimes(1));
    const shown = preview.get(dek, ready);
    expect(shown?.url).toMatch(/^blob:/);
    expect([read.mock.calls.length, livePreviewCount() - before]).toEqual([1, 1]);
    preview.release();
    expect([livePreviewCount() - before, preview.get(dek, ready)]).toEqual([0, undefined]);
  });

  it.each([
    ['not stored any more', async () => undefined],
    ['replaced in the store since it was drawn', async () => ({ type: 'image/png', name: 'p.png', ciphertext: '00', nonce: '22'.repeat(12) })],
    ['failing to read', async () => Promise.reject(new Error('gone'))],
  ])('shows nothing when the attachment is %s', async (_name, read) => {
    const dek = core().generate_dek();
    const summary = mediaSummary({ type: 'image/png', name: 'p.png', ...core().encrypt_raw_bytes(new Uint8Array([1]), dek) });
    const ready = vi.fn();
    const preview = lazyPreview(summary, read as () => Promise<AttachmentRecord | undefined>);
    preview.get(dek, ready);
    await vi.waitFor(() => expect(ready).toHaveBeenCalled());
    expect(preview.get(dek, ready)).toBeUndefined();
  });

  it('does not open what was released while it was being read', async () => {
    const dek = core().generate_dek();
    const stored: AttachmentRecord = { type: 'image/png', name: 'p.png', ...core().encrypt_raw_bytes(new Uint8Array([1]), dek) };
    let finish: (m: AttachmentRecord) => void = () => undefined;
    const ready = vi.fn();
    const before = livePreviewCount();
    const preview = lazyPreview(mediaSummary(stored), () => new Promise((r) => (finish = r)));
    preview.get(dek, ready);
    preview.release();
    finish(stored);
    await new Promise((r) => setTimeout(r, 10));
    expect([ready.mock.calls.length, livePreviewCount() - before]).toEqual([0, 0]);
  });
});
