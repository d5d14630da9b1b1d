// The pins' pages of a set's sealed copy: what is written comes back the same, in a page much
// smaller than its JSON, and a page that does not hold together is refused, never half read.
import { describe, expect, it } from 'vitest';
import { MAGIC, readColumns, writeColumns } from '../../workspace/copy_columns';
import { readPinPage, writePinPage, type DrawnPin } from '../../workspace/pins/pin_copy';
import type { LazyPreview } from '../../workspace/pins/attachments';

const NO_PREVIEW: LazyPreview = { get: () => undefined, release: () => undefined };
const uuid = (i: number): string => `${i.toString(16).padStart(8, '0')}-7fdf-42dd-bc3d-803ae37c4436`;

function pin(i: number, over: Partial<DrawnPin['payload']> = {}, media?: DrawnPin['media']): DrawnPin {
  return {
    seal: { nonce: (1e10 + i).toString(16).padStart(24, '0'), length: 200 + i, tail: 'ab'.repeat(8) },
    media,
    payload: { title: `Pin ${i}`, note: `A note for pin number ${i}`, lat: 51 + i / 1e4, lng: -0.1 - i / 1e4, color: ['#ef4444', '#2563eb'][i % 2]!, ...over },
    preview: NO_PREVIEW,
  };
}

const plain = (p: DrawnPin) => ({ seal: p.seal, media: p.media, payload: { ...p.payload } });

describe('pin copy pages', () => {
  it('gives back every pin as written, with the undrawable ids and the extra', () => {
    const media = { type: 'image/png', name: 'ü.png', nonce: 'n1', length: 9, tail: 't' };
    const items: [string, DrawnPin | undefined][] = [
      [uuid(1), pin(1)],
      [uuid(2), pin(2, { title: 'Café ☕ "quoted"', note: '' }, media)],
      [uuid(3), undefined],
      [uuid(4), pin(4, { lat: -90, lng: 180 })],
    ];
    const read = readPinPage(writePinPage(items, { views: [1] }), () => NO_PREVIEW)!;
    expect(read.ids).toEqual([uuid(1), uuid(2), uuid(4), uuid(3)]);
    expect(read.entries.map((e) => e && plain(e))).toEqual([plain(pin(1)), plain(pin(2, { title: 'Café ☕ "quoted"', note: '' }, media)), plain(pin(4, { lat: -90, lng: 180 })), undefined]);
    expect(read.extra).toEqual({ views: [1] });
  });

  it('keeps ids and seals that are not hex or UUIDs as text, and a page of 5,000 pins in well under two thirds of its JSON', () => {
    const odd: [string, DrawnPin][] = [['pin-1', { ...pin(1), seal: { nonce: 'NOT HEX', length: 1, tail: 'xyz' } }], [uuid(2), pin(2)]];
    const back = readPinPage(writePinPage(odd, undefined), () => NO_PREVIEW)!;
    expect([back.ids, back.entries.map((e) => e?.seal)]).toEqual([['pin-1', uuid(2)], [odd[0]![1].seal, odd[1]![1].seal]]);

    const many = Array.from({ length: 5000 }, (_, i): [string, DrawnPin] => [uuid(i), pin(i)]);
    const json = JSON.stringify(many.map(([id, p]) => [id, [p.seal.nonce, p.seal.length, p.seal.tail, p.payload.title, p.payload.note, p.payload.lat, p.payload.lng, p.payload.color]]));
    expect(writePinPage(many, undefined).length).toBeLessThan((json.length * 2) / 3);
  });

  it('refuses a page that does not hold together', () => {
    const good = writePinPage([[uuid(1), pin(1)]], undefined);
    const header = (page: Uint8Array): Record<string, unknown> => JSON.parse(new TextDecoder().decode(page.subarray(8, 8 + new DataView(page.buffer).getUint32(4, true))));
    const withHeader = (change: (h: Record<string, unknown>) => void): Uint8Array => {
      const h = header(good);
      change(h);
      const text = new TextEncoder().encode(JSON.stringify(h));
      const page = new Uint8Array(good.length + 64);
      page.set(MAGIC);
      new DataView(page.buffer).setUint32(4, text.length, true);
      page.set(text, 8);
      return page;
    };
    const cases: [string, Uint8Array][] = [
      ['JSON', new TextEncoder().encode('[]')],
      ['cut short', good.subarray(0, good.length - 8)],
      ['more rows than bytes', withHeader((h) => (h.rows = 1000))],
      ['an unknown form', withHeader((h) => ((h.columns as { form: string }[])[0]!.form = 'zip'))],
      ['a column missing', withHeader((h) => (h.columns = (h.columns as { name: string }[]).filter((c) => c.name !== 'lat')))],
      ['media of a row it does not have', withHeader((h) => ((h.meta as { media: unknown[] }).media = [[5, ['image/png', 'a', 'n', 1, 't']]]))],
    ];
    for (const [what, page] of cases) expect(readPinPage(page, () => NO_PREVIEW), what).toBeUndefined();
    // A position the map cannot place is not drawn.
    const far = readPinPage(writePinPage([[uuid(1), pin(1, { lat: 91 })]], undefined), () => NO_PREVIEW)!;
    expect(far.entries).toEqual([undefined]);
  });

  it('reads columns of every form back', () => {
    const rows = 300;
    const page = readColumns(
      writeColumns(rows, [
        { name: 'dict', kind: 'text', values: Array.from({ length: rows }, (_, i) => `c${i % 3}`) },
        { name: 'utf8', kind: 'text', values: Array.from({ length: rows }, (_, i) => `𝄞 ${i}`) },
        { name: 'n', kind: 'u32', values: Uint32Array.from({ length: rows }, (_, i) => i * 7) },
      ]),
    )!;
    expect([page.text('dict')!.get(299), page.text('utf8')!.get(299), page.u32('n')![299]]).toEqual(['c2', '𝄞 299', 2093]);
  });
});
