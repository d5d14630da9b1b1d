// Pairing by hand between app instances over loopback: pasted codes and links, the cross-tab
// short cut, QR codes read by a fake camera, and the dialogs' ways out and failures.
import { execFile } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import {
  answerDialogs,
  appErrors,
  appUrl,
  screenshot,
  startInstances,
  stopAll,
  stopInstance,
  waitForStarted,
  type Instance,
} from './harness';

afterAll(stopAll);

// ---------------------------------------------------------------------------------------------
// Helpers

// Records every RTCPeerConnection the page makes, so a test can see a channel open without relying
// on what the sync protocol shows. Installed for the context's next page loads.
async function watchConnections(inst: Instance): Promise<void> {
  await inst.context.addInitScript(() => {
    const Native = window.RTCPeerConnection;
    const made: RTCPeerConnection[] = [];
    (window as unknown as { __pcs: RTCPeerConnection[] }).__pcs = made;
    window.RTCPeerConnection = class extends Native {
      constructor(config?: RTCConfiguration) {
        super(config);
        made.push(this);
      }
    };
  });
  await inst.page.reload({ waitUntil: 'domcontentloaded' });
  await waitForStarted(inst.page);
}

// Some connection of the page has its data association up, so its channel opens. On a loaded
// machine the ICE checks can take a while; the wait is generous so that only a failure fails.
// A wait that runs out says where each connection got to, so that a failure can be told apart
// from slowness.
const channelOpen = (page: Page): Promise<unknown> =>
  page
    .waitForFunction(() => (window as unknown as { __pcs: RTCPeerConnection[] }).__pcs.some((pc) => pc.sctp?.state === 'connected'), undefined, { timeout: 45_000 })
    .catch(async (error: Error) => {
      const states = await page
        .evaluate(() =>
          (window as unknown as { __pcs: RTCPeerConnection[] }).__pcs.map((pc) => `signaling ${pc.signalingState}, ice ${pc.iceConnectionState} (gathering ${pc.iceGatheringState}), sctp ${pc.sctp?.state ?? 'none'}`),
        )
        .catch(() => ['(page gone)']);
      throw new Error(`${error.message.split('\n')[0]}; connections: ${states.join(' | ') || 'none'}`);
    });

const heading = (page: Page): Promise<string | null> => page.locator('.dialog-panel h3').last().textContent();

// The top bar starts hidden behind the menu toggle.
async function clickBarButton(page: Page, id: string): Promise<void> {
  if (await page.locator('#top-bar.hidden').count()) await page.click('#menu-toggle');
  await page.click(`#${id}`);
}

// Host Group: the compact offer code shown in the host dialog.
async function host(page: Page): Promise<string> {
  await clickBarButton(page, 'host-group');
  const area = page.locator('#qr-host-ct');
  await area.waitFor();
  return area.inputValue();
}

async function pasteAndSubmit(page: Page, text: string): Promise<void> {
  await page.locator('#paste-area').fill(text);
  await page.click('#paste-go');
}

// Join Peer with pasted text: the compact answer shown to send back.
async function joinByPaste(page: Page, text: string): Promise<string> {
  await clickBarButton(page, 'join-peer');
  await page.click('#qr-join-paste');
  expect(await heading(page)).toBe("Paste host's offer:");
  await pasteAndSubmit(page, text);
  const area = page.locator('#qr-ans-ta');
  await area.waitFor();
  return area.inputValue();
}

async function answerByPaste(page: Page, answer: string): Promise<void> {
  await page.click('#qr-host-paste');
  expect(await heading(page)).toBe("Paste peer's answer:");
  await pasteAndSubmit(page, answer);
}

const dialogMessages = (inst: Instance): string[] => inst.dialogs.map((d) => `${d.type}: ${d.message}`);
const peerStatus = (page: Page): Promise<string | null> => page.locator('#top-bar .peer-status').textContent();

const clipboardText = (page: Page): Promise<string> => page.evaluate(() => navigator.clipboard.readText());

// ---------------------------------------------------------------------------------------------
// A fake camera that films one QR image: a YUV4MPEG2 clip of one grey frame, looped by Chromium.

const FRAME_W = 640;
const FRAME_H = 480;

function y4mClip(luma: Uint8Array): Buffer {
  const header = Buffer.from(`YUV4MPEG2 W${FRAME_W} H${FRAME_H} F30:1 Ip A1:1 C420jpeg\nFRAME\n`, 'latin1');
  const chroma = Buffer.alloc((FRAME_W / 2) * (FRAME_H / 2) * 2, 128);
  return Buffer.concat([header, Buffer.from(luma), chroma]);
}

// Redraws the app's QR image (its SVG: one square per dark module) as dark modules on white, with
// a quiet zone, as large as the frame allows.
function qrFrame(svg: string): Buffer {
  const width = Number(/viewBox="0 0 (\d+) \d+"/.exec(svg)?.[1]);
  const squares = [...svg.matchAll(/M(\d+) (\d+)h(\d+)/g)].map((m) => m.slice(1).map(Number) as [number, number, number]);
  if (!width || squares.length === 0) throw new Error('not a QR image');
  const moduleUnits = squares[0]![2];
  const modules = width / moduleUnits;
  const scale = Math.floor(Math.min(FRAME_W, FRAME_H) / (modules + 8));
  if (scale < 2) throw new Error(`QR of ${modules} modules is too dense for the fake camera`);
  const left = Math.floor((FRAME_W - modules * scale) / 2);
  const top = Math.floor((FRAME_H - modules * scale) / 2);
  const luma = new Uint8Array(FRAME_W * FRAME_H).fill(255);
  for (const [x, y] of squares) {
    const col = x / moduleUnits;
    const row = y / moduleUnits;
    for (let dy = 0; dy < scale; dy++) {
      const start = (top + row * scale + dy) * FRAME_W + left + col * scale;
      luma.fill(0, start, start + scale);
    }
  }
  return y4mClip(luma);
}

const blankClip = (): Buffer => y4mClip(new Uint8Array(FRAME_W * FRAME_H).fill(255));

// ---------------------------------------------------------------------------------------------
// A phone held up to the screen: the window as a camera frame of 640×480 (the whole 1024×768
// window in view, scaled down smoothly in the page's own canvas), read by zbar.

async function cameraFrame(page: Page): Promise<Buffer> {
  const shot = (await page.screenshot()).toString('base64');
  const frame = await page.evaluate(
    async ({ png, width, height }) => {
      const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
      const image = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
      const canvas = new OffscreenCanvas(width, height);
      const context = canvas.getContext('2d')!;
      context.imageSmoothingQuality = 'high';
      context.drawImage(image, 0, 0, width, height);
      const out = new Uint8Array(await (await canvas.convertToBlob({ type: 'image/png' })).arrayBuffer());
      let binary = '';
      for (const byte of out) binary += String.fromCharCode(byte);
      return btoa(binary);
    },
    { png: shot, width: FRAME_W, height: FRAME_H },
  );
  return Buffer.from(frame, 'base64');
}

// What zbar reads from the window as the camera sees it: the text of the one code it finds, or
// undefined when it finds none.
async function readByCamera(page: Page, dir: string): Promise<string | undefined> {
  const file = join(dir, `frame-${Date.now()}.png`);
  await writeFile(file, await cameraFrame(page));
  return new Promise((done, fail) => {
    execFile('zbarimg', ['--raw', '-q', '--nodbus', file], { encoding: 'utf8' }, (error, stdout) => {
      // Exit status 4: no symbol in the image.
      if (error && error.code !== 4) fail(error);
      else done(error ? undefined : stdout.replace(/\n$/, ''));
    });
  });
}

const enlargedQr = (page: Page) => page.locator('.qr-large-overlay svg');
const cameraArgs = (file: string): string[] => ['--use-fake-device-for-media-stream', `--use-file-for-fake-video-capture=${file}`];

// ---------------------------------------------------------------------------------------------

describe('pairing', () => {
  test('compact codes pasted both ways connect; confirming "add another" hosts again', async () => {
    const [a, b] = (await startInstances(2)) as [Instance, Instance];
    await Promise.all([watchConnections(a), watchConnections(b)]);

    const offer = await host(a.page);
    expect(offer).toMatch(/^o\|1\|[A-Za-z0-9+/=]+$/);
    expect(await heading(a.page)).toBe('Host Group');
    // The QR box holds the link's image, no wider than 200 px.
    const qrWidth = await a.page.locator('#qr-host-box svg').evaluate((el) => el.getBoundingClientRect().width);
    expect(qrWidth).toBeGreaterThan(0);
    expect(qrWidth).toBeLessThanOrEqual(200);
    await screenshot(a.page, 'pairing-host-dialog');

    const answer = await joinByPaste(b.page, offer);
    expect(answer).toMatch(/^a\|1\|/);
    expect(await heading(b.page)).toBe('Send Back');
    await expect.poll(() => b.page.locator('#qr-ans-box svg').count()).toBe(1);

    answerDialogs(a, true); // "Add another peer?": yes
    await answerByPaste(a.page, answer);
    await Promise.all([channelOpen(a.page), channelOpen(b.page)]);
    expect(dialogMessages(a)).toContain('confirm: Peer connected! Add another peer?');
    // Adding another makes a new offer and shows it.
    await expect.poll(() => a.page.locator('#qr-host-ct').inputValue()).toMatch(/^o\|2\|/);
    await expect.poll(() => peerStatus(b.page)).toBe('● 1 peer');
    await b.page.click('#qr-ans-close');
    expect(await b.page.locator('.dialog-overlay').count()).toBe(0);
    expect(appErrors(a)).toEqual([]);
    expect(appErrors(b)).toEqual([]);
    await Promise.all([stopInstance(a), stopInstance(b)]);
  });

  test('a pasted invite link joins; link and answer travel by the copy buttons', async () => {
    const [a, b] = (await startInstances(2)) as [Instance, Instance];
    await Promise.all([watchConnections(a), watchConnections(b)]);
    for (const inst of [a, b]) await inst.context.grantPermissions(['clipboard-read', 'clipboard-write']);

    const offer = await host(a.page);
    await a.page.click('#qr-host-link');
    const link = await clipboardText(a.page);
    expect(link.startsWith(`${await appUrl()}#join=`)).toBe(true);
    expect(link).toMatch(/#join=[A-Za-z0-9_-]+$/);
    await a.page.click('#qr-host-code');
    expect(await clipboardText(a.page)).toBe(offer);

    const answer = await joinByPaste(b.page, link);
    await b.page.click('#qr-ans-copy');
    expect(await clipboardText(b.page)).toBe(answer);

    await answerByPaste(a.page, answer);
    await Promise.all([channelOpen(a.page), channelOpen(b.page)]);
    await expect.poll(() => peerStatus(a.page)).toBe('● 1 peer');
    await expect.poll(() => peerStatus(b.page)).toBe('● 1 peer');
    await Promise.all([stopInstance(a), stopInstance(b)]);
  });

  test('an invite link opened in another tab completes the host through the cross-tab channel', async () => {
    const [a] = (await startInstances(1)) as [Instance];
    await watchConnections(a);
    await a.context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await host(a.page);
    await a.page.click('#qr-host-link');
    const link = await clipboardText(a.page);

    const tab = await a.context.newPage();
    await tab.goto(link, { waitUntil: 'domcontentloaded' });
    await waitForStarted(tab);
    await tab.locator('#qr-ans-ta').waitFor();
    expect(await heading(tab)).toBe('Connection Ready');
    expect(await tab.locator('#qr-ans-ta').inputValue()).toMatch(/^a\|1\|/);
    // The fragment is gone, so a reload does not answer again.
    expect(tab.url()).toBe(await appUrl());

    await Promise.all([channelOpen(a.page), channelOpen(tab)]);
    // The joiner is this profile's own display name.
    await expect.poll(() => dialogMessages(a)).toContain('confirm: Me connected! Add another?');
    // The host dialog that was showing stays open.
    expect(await a.page.locator('#qr-host-ct').count()).toBe(1);
    await expect.poll(() => peerStatus(a.page)).toBe('● 1 peer');
    await tab.close();
    await stopInstance(a);
  });

  test("QR codes read by the camera carry the offer and the answer", async () => {
    const dir = await mkdtemp(join(tmpdir(), 'roamlet-qr-'));
    try {
      const hostCamera = join(dir, 'host.y4m');
      const joinCamera = join(dir, 'join.y4m');
      await Promise.all([writeFile(hostCamera, blankClip()), writeFile(joinCamera, blankClip())]);
      const [[a], [b]] = (await Promise.all([
        startInstances(1, { args: cameraArgs(hostCamera) }),
        startInstances(1, { args: cameraArgs(joinCamera) }),
      ])) as [[Instance], [Instance]];
      await Promise.all([watchConnections(a), watchConnections(b)]);

      await host(a.page);
      await writeFile(joinCamera, qrFrame(await a.page.locator('#qr-host-box svg').evaluate((el) => el.outerHTML)));
      await clickBarButton(b.page, 'join-peer');
      await b.page.click('#qr-join-scan');
      expect(await heading(b.page)).toBe("Scan Host's QR Code");
      await b.page.locator('#qr-ans-ta').waitFor({ timeout: 20_000 });
      expect(await heading(b.page)).toBe('Send Back');
      const answer = await b.page.locator('#qr-ans-ta').inputValue();

      await writeFile(hostCamera, qrFrame(await b.page.locator('#qr-ans-box svg').evaluate((el) => el.outerHTML)));
      await a.page.click('#qr-host-scan');
      expect(await heading(a.page)).toBe("Scan Peer's Response QR");
      await Promise.all([channelOpen(a.page), channelOpen(b.page)]);
      await expect.poll(() => dialogMessages(a)).toContain('confirm: Peer connected! Add another peer?');
      // Every way out of the scan dialog ends the camera; the decoded answer was the one shown.
      expect(answer).toMatch(/^a\|1\|/);
      expect(await a.page.locator('#qr-scan-box').count()).toBe(0);
      await Promise.all([stopInstance(a), stopInstance(b)]);
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });

  test('a tapped QR code fills the window and reads at a camera resolution; a tap or Escape goes back', async () => {
    const dir = await mkdtemp(join(tmpdir(), 'roamlet-zbar-'));
    try {
      const [a, b] = (await startInstances(2)) as [Instance, Instance];
      await a.context.grantPermissions(['clipboard-read', 'clipboard-write']);
      const page = a.page;
      const offer = await host(page);
      await page.click('#qr-host-link');
      const link = await clipboardText(page);
      const box = page.locator('#qr-host-box');
      expect(await box.getAttribute('title')).toBe('Enlarge QR code');
      expect(await box.locator('.qr-hint').textContent()).toBe('Tap the code to enlarge it for a phone camera');
      // The 200 px code: one or two pixels a module on screen, under one in the camera's frame.
      expect(await readByCamera(page, dir)).toBeUndefined();

      await box.click();
      const large = enlargedQr(page);
      await large.waitFor();
      const shape = await large.evaluate((svg) => {
        const r = svg.getBoundingClientRect();
        return { width: r.width, height: r.height, edges: getComputedStyle(svg).shapeRendering, view: svg.getAttribute('viewBox') };
      });
      expect(shape.width).toBe(shape.height);
      expect(shape.width).toBeGreaterThan(650); // 1024×768, less the close hint's line
      expect(shape.edges).toBe('crispedges');
      expect(shape.view).toMatch(/^-(\d+) -\1 \d+ \d+$/); // the quiet zone around the symbol
      await screenshot(page, 'pairing-qr-enlarged');
      expect(await readByCamera(page, dir)).toBe(link);

      // Escape: back to the dialog as it was, focus on the box; Enter opens again, a tap closes.
      await page.keyboard.press('Escape');
      expect(await page.locator('.qr-large-overlay').count()).toBe(0);
      expect(await heading(page)).toBe('Host Group');
      expect(await page.locator('#qr-host-ct').inputValue()).toBe(offer);
      expect(await box.evaluate((el) => el === document.activeElement)).toBe(true);
      await page.keyboard.press('Enter');
      await large.waitFor();
      await page.mouse.click(10, 10);
      expect(await page.locator('.qr-large-overlay').count()).toBe(0);
      expect(await page.locator('#qr-host-box svg').count()).toBe(1);

      // The joiner's answer the same way.
      const answer = await joinByPaste(b.page, link);
      await b.page.click('#qr-ans-box');
      await enlargedQr(b.page).waitFor();
      expect(await readByCamera(b.page, dir)).toBe(answer);
      await b.page.keyboard.press('Escape');
      expect(await heading(b.page)).toBe('Send Back');
      expect(appErrors(a)).toEqual([]);
      expect(appErrors(b)).toEqual([]);
      await Promise.all([stopInstance(a), stopInstance(b)]);
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });

  test('Cancel and the backdrop: scan reopens its dialog, paste does not', async () => {
    const [a] = (await startInstances(1)) as [Instance];
    const page = a.page;
    const overlays = (): Promise<number> => page.locator('.dialog-overlay').count();

    const offer = await host(page);
    await page.click('#qr-host-scan');
    expect(await heading(page)).toBe("Scan Peer's Response QR");
    // Darker backdrop; no camera in this browser.
    expect(await page.locator('.dialog-overlay').evaluate((el) => getComputedStyle(el).backgroundColor)).toBe('rgba(0, 0, 0, 0.8)');
    await expect.poll(() => page.locator('#qr-scan-msg').textContent()).toMatch(/^Camera (unavailable|access denied)$/);
    await screenshot(page, 'pairing-scan-dialog');
    await page.click('#qr-scan-cancel');
    expect(await page.locator('#qr-host-ct').inputValue()).toBe(offer);

    await page.click('#qr-host-paste');
    await page.click('#paste-cancel');
    expect(await overlays()).toBe(0);

    await clickBarButton(page, 'join-peer');
    expect(await page.locator('.dialog-panel p').first().textContent()).toBe("Scan the host's QR code or paste their connection code.");
    await page.click('#qr-join-scan');
    await page.mouse.click(5, 5); // the backdrop
    expect(await heading(page)).toBe('Join Peer');
    await page.mouse.click(5, 5);
    expect(await overlays()).toBe(0);

    await clickBarButton(page, 'join-peer');
    await page.click('#qr-join-paste');
    await page.mouse.click(5, 5);
    expect(await overlays()).toBe(0);
    expect(a.dialogs).toEqual([]);
    await stopInstance(a);
  });

  test('bad codes alert; an empty Submit does nothing', async () => {
    const [a] = (await startInstances(1)) as [Instance];
    const page = a.page;

    await host(page);
    await page.click('#qr-host-paste');
    await pasteAndSubmit(page, '   ');
    expect(await page.locator('#paste-area').count()).toBe(1);
    await pasteAndSubmit(page, 'not an answer');
    await expect.poll(() => dialogMessages(a)).toEqual(['alert: Invalid answer data']);

    for (const text of ['nonsense', 'http://127.0.0.1/#join=*not*base64url*']) {
      await clickBarButton(page, 'join-peer');
      await page.click('#qr-join-paste');
      await pasteAndSubmit(page, text);
      await expect.poll(() => dialogMessages(a).at(-1)).toBe('alert: Failed to connect');
      expect(await page.locator('.dialog-overlay').count()).toBe(0);
    }
    expect(a.dialogs).toHaveLength(3);
    await stopInstance(a);
  });
});
