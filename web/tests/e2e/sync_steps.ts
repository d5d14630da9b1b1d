// Steps the sync tests share: looking at a page (peer count, markers, a set's pin titles as its
// stored keys open them), pairing two instances by their codes, placing pins and drawing lines,
// and a raw peer: a bare data channel that speaks the protocol by hand.
import { expect } from 'vitest';
import type { Page } from 'playwright-core';
import type { PinRecord, SetRecord } from '../../store/records';
import { answerDialogs, nodeCore, readLocal, readStore, type Instance } from './harness';

export const core = nodeCore;

// ---- looking ----

export const peerStatus = (page: Page): Promise<string | null> => page.locator('#top-bar .peer-status').textContent();
export const markers = (page: Page) => page.locator('.leaflet-marker-pane .leaflet-marker-icon');
export const shapes = (page: Page) => page.locator('.leaflet-overlay-pane path');
export const openSet = (page: Page): Promise<string | null> => readLocal(page, 'activeSet');

// The titles of a set's pins as this instance can open them with its stored keys ("?" for a pin
// that does not open), in id order.
export async function pinTitles(page: Page, setId: string): Promise<string[]> {
  const c = await core();
  const set = (await readStore<SetRecord>(page, 'teams')).find((s) => s.team_id === setId);
  if (!set) return [];
  const dek = c.unwrap_dek(set.wrapped_dek, set.secret_key);
  const pins = (await readStore<PinRecord>(page, 'pins')).filter((p) => p.team_id === setId);
  return pins
    .map((p) => {
      try {
        return c.decrypt_pin_data(p.ciphertext, p.nonce, dek).title;
      } catch {
        return '?';
      }
    })
    .sort();
}

// ---- doing ----

// A top-bar button; the bar opens from the menu toggle first when it is hidden.
export async function clickBar(page: Page, id: string): Promise<void> {
  if (!(await page.locator('#top-bar').isVisible())) await page.click('#menu-toggle');
  await page.click(`#${id}`);
}

export type CodeForm = 'compact' | 'json';

// The compact code rewritten in the JSON form (as relay rooms and mesh messages carry it).
export function asJson(compact: string, extra: Record<string, unknown>): string {
  const [letter, connId, sdp] = compact.split('|');
  const type = letter === 'o' ? 'offer' : 'answer';
  const description = Buffer.from(JSON.stringify({ type, sdp: Buffer.from(sdp!, 'base64').toString('utf8') })).toString('base64');
  return JSON.stringify({ type, connId, sdp: description, ...extra });
}

// The host makes an offer, the joiner pastes it and answers, the host pastes the answer back.
export async function pair(host: Instance, joiner: Instance, forms: { offer?: CodeForm; answer?: CodeForm } = {}): Promise<void> {
  const before = [await peerCount(host.page), await peerCount(joiner.page)];
  answerDialogs(host, false); // "… connected! Add another peer?"
  await clickBar(host.page, 'host-group');
  const offer = await host.page.locator('#qr-host-ct').inputValue();
  await clickBar(joiner.page, 'join-peer');
  await joiner.page.click('#qr-join-paste');
  await joiner.page.fill('#paste-area', forms.offer === 'json' ? asJson(offer, { set_id: null }) : offer);
  await joiner.page.click('#paste-go');
  const answer = await joiner.page.locator('#qr-ans-ta').inputValue();
  await joiner.page.click('#qr-ans-close');
  await host.page.click('#qr-host-paste');
  await host.page.fill('#paste-area', forms.answer === 'json' ? asJson(answer, { display_name: 'Joiner' }) : answer);
  await host.page.click('#paste-go');
  await expect.poll(() => peerCount(host.page), { timeout: 20_000 }).toBe(before[0]! + 1);
  await expect.poll(() => peerCount(joiner.page), { timeout: 20_000 }).toBe(before[1]! + 1);
}

export async function peerCount(page: Page): Promise<number> {
  const text = (await peerStatus(page)) ?? '';
  return text.startsWith('○') ? 0 : Number(text.match(/\d+/)?.[0] ?? 0);
}

export async function switchTo(page: Page, setId: string): Promise<void> {
  await page.click('#tabs-row .sets-open-btn');
  await page.locator(`#sets-list .set-row[data-sid="${setId}"] .set-name-display`).click();
  await expect.poll(() => openSet(page)).toBe(setId);
  if (await page.locator('#sets-modal-close').isVisible()) await page.click('#sets-modal-close');
}

// Placed, stored, and drawn: the map shows one marker per pin of the open set that opens. (Counted
// against the store, not against the markers before: a peer's pin may arrive meanwhile, and
// changes from peers are drawn at the next frame.)
export async function placePin(page: Page, at: [number, number], title: string, file?: { name: string; mimeType: string; buffer: Buffer }): Promise<void> {
  await page.click('#pin-place-btn');
  await page.mouse.click(...at);
  await page.fill('#pin-title', title);
  if (file) await page.setInputFiles('#pin-media', file);
  await page.click('#pin-save');
  const setId = (await openSet(page))!;
  await expect
    .poll(
      async () => {
        const titles = await pinTitles(page, setId);
        return titles.includes(title) && (await markers(page).count()) === titles.filter((t) => t !== '?').length;
      },
      { timeout: 30_000 },
    )
    .toBe(true);
}

export async function drawLine(page: Page, title: string): Promise<void> {
  await page.click('.draw-tool-btn[data-tool="polyline"]');
  for (const p of [[300, 300], [450, 380]] as [number, number][]) {
    await page.mouse.click(...p);
    await page.waitForTimeout(120);
  }
  await page.mouse.click(450, 380);
  await page.fill('#drawing-title', title);
  await page.click('#drawing-save');
}


export interface RawPeer {
  send: (messages: unknown[]) => Promise<void>;
  // Every message the app sent on the channel so far, chunked ones reassembled.
  received: () => Promise<{ type: string; data?: Record<string, unknown>; _relay?: boolean }[]>;
  close: () => Promise<void>;
}

// A page of the same browser with a bare channel labelled "pins", joined to the app by its codes:
// a peer that speaks the protocol by hand (and knows nothing of revisions unless told).
export async function rawPeer(app: Instance): Promise<RawPeer> {
  const raw = await app.context.newPage();
  const offer = await raw.evaluate(async () => {
    const pc = new RTCPeerConnection();
    const dc = pc.createDataChannel('pins');
    const got: string[] = [];
    dc.addEventListener('message', (event) => got.push(String(event.data)));
    (window as unknown as { raw: unknown }).raw = { pc, dc, got };
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise<void>((done) => {
      if (pc.iceGatheringState === 'complete') done();
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && done());
    });
    return `o|1|${btoa(pc.localDescription!.sdp)}`;
  });
  await clickBar(app.page, 'join-peer');
  await app.page.click('#qr-join-paste');
  await app.page.fill('#paste-area', offer);
  await app.page.click('#paste-go');
  const answer = await app.page.locator('#qr-ans-ta').inputValue();
  await app.page.click('#qr-ans-close');
  await raw.evaluate(async (code) => {
    const { pc, dc } = (window as unknown as { raw: { pc: RTCPeerConnection; dc: RTCDataChannel } }).raw;
    await pc.setRemoteDescription({ type: 'answer', sdp: atob(code.split('|')[2]!) });
    if (dc.readyState !== 'open') await new Promise((done) => dc.addEventListener('open', done));
  }, answer);
  return {
    send: (messages) =>
      raw.evaluate((list) => {
        const { dc } = (window as unknown as { raw: { dc: RTCDataChannel } }).raw;
        for (const m of list) dc.send(typeof m === 'string' ? m : JSON.stringify(m));
      }, messages),
    received: async () => {
      const texts = await raw.evaluate(() => (window as unknown as { raw: { got: string[] } }).raw.got.slice());
      const parts = new Map<string, string[]>();
      const out = [];
      for (const text of texts) {
        const m = JSON.parse(text) as { type: string; data?: Record<string, unknown> };
        if (m.type !== 'chunk') {
          out.push(m);
          continue;
        }
        const { id, index, total, chunk } = m.data as { id: string; index: number; total: number; chunk: string };
        const slots = parts.get(id) ?? new Array<string>(total);
        slots[index] = chunk;
        parts.set(id, slots);
        if (slots.filter((x) => x !== undefined).length === total) out.push(JSON.parse(slots.join('')));
      }
      return out;
    },
    close: () => raw.close(),
  };
}

// The other way round from rawPeer(): the app hosts (its offer from "Host Group"), the bare page
// answers, and the app takes the answer back; so the app introduces the raw peer to its others and
// does not take introductions from it. The page is returned too, for scripts run in it.
export async function rawGuest(app: Instance): Promise<RawPeer & { page: Page }> {
  const raw = await app.context.newPage();
  answerDialogs(app, false); // "… connected! Add another peer?"
  await clickBar(app.page, 'host-group');
  const offer = await app.page.locator('#qr-host-ct').inputValue();
  const answer = await raw.evaluate(async (code) => {
    const [, connId, sdp] = code.split('|') as [string, string, string];
    const pc = new RTCPeerConnection();
    const got: string[] = [];
    const w = window as unknown as { raw: { pc: RTCPeerConnection; dc?: RTCDataChannel; got: string[] } };
    w.raw = { pc, got };
    pc.addEventListener('datachannel', ({ channel }) => {
      channel.addEventListener('message', (event) => got.push(String(event.data)));
      w.raw.dc = channel;
    });
    await pc.setRemoteDescription({ type: 'offer', sdp: atob(sdp) });
    await pc.setLocalDescription(await pc.createAnswer());
    await new Promise<void>((done) => {
      if (pc.iceGatheringState === 'complete') done();
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && done());
    });
    return `a|${connId}|${btoa(pc.localDescription!.sdp)}`;
  }, offer);
  await app.page.click('#qr-host-paste');
  await app.page.fill('#paste-area', answer);
  await app.page.click('#paste-go');
  await raw.waitForFunction(() => (window as unknown as { raw: { dc?: RTCDataChannel } }).raw.dc?.readyState === 'open', undefined, { timeout: 20_000 });
  const texts = () => raw.evaluate(() => (window as unknown as { raw: { got: string[] } }).raw.got.slice());
  return {
    page: raw,
    send: (messages) =>
      raw.evaluate((list) => {
        const { dc } = (window as unknown as { raw: { dc: RTCDataChannel } }).raw;
        for (const m of list) dc.send(typeof m === 'string' ? m : JSON.stringify(m));
      }, messages),
    // Messages as sent (this peer never needs the app's long pushes put back together).
    received: async () => (await texts()).map((text) => JSON.parse(text) as { type: string; data?: Record<string, unknown> }),
    close: () => raw.close(),
  };
}
