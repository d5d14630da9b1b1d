// The desktop window as a WebRTC peer, over loopback only: the page's RTCPeerConnection in the
// window is the host's native one, a browser's is its own. The window pairs with Chromium in both
// roles, by pasted codes and through a relay room; a set with pins, a drawing and a 1 MiB
// attachment goes both ways; a browser that goes away shows as gone; two windows pair; a page
// that opens connection after connection keeps to the cap, and subframes are not served.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { networkInterfaces } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { makeHome, root, startXvfb, until, x } from './desktop.mjs';
import {
  bar, digest, launchChromium, openBrowserPage, paddedPng, pair, peersReach, serveDist, startDesktop, switchTo, windowSide,
} from './webrtc_sides.mjs';

// Guards against hangs, not measurements; the inner run's own guards end first.
const ONE_RUN = { timeout: 300_000 };
const WHOLE_FILE = { timeout: 1_200_000 };
const loopbackOnly = () => Object.keys(networkInterfaces()).every((name) => name === 'lo');

if (!loopbackOnly()) {
  // Peers must not reach beyond this machine: the whole file runs again in a network namespace
  // where only loopback exists, and its outcome is this test's.
  test('WebRTC in the desktop window (in a loopback-only network namespace)', WHOLE_FILE, () => {
    const self = fileURLToPath(import.meta.url);
    // A run of its own, not a child reporting to this runner.
    const env = { ...process.env };
    delete env.NODE_TEST_CONTEXT;
    const inner = spawnSync(
      'unshare',
      ['-n', 'sh', '-c', 'ip link set lo up && exec node --test --test-reporter=tap "$0"', self],
      { encoding: 'utf8', env, timeout: WHOLE_FILE.timeout - 5000, killSignal: 'SIGTERM' },
    );
    const output = `${inner.stdout}\n${inner.stderr}`;
    assert.equal(inner.status, 0, output);
    assert.match(inner.stdout, /^# pass [1-9]/m, output);
    assert.match(inner.stdout, /^# fail 0$/m, output);
  });
} else {
  const relayBinary = path.join(root, 'build/relay/roamlet-relay');
  const screenshot = path.join(root, 'build/screenshots/two-windows-synced.png');

  let xvfb;
  let server;
  let browser;
  before(async () => {
    xvfb = await startXvfb();
    server = await serveDist();
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
    await xvfb?.stop();
  });

  // Whatever a test started is stopped at its end, the last started first.
  async function withCleanup(body) {
    const stops = [];
    try {
      await body((stop) => stops.push(stop));
    } finally {
      for (const stop of stops.reverse()) await stop().catch(() => {});
    }
  }

  async function desktopIn(display, cleanup, launchOptions) {
    const home = makeHome();
    cleanup(async () => home.remove());
    const desktop = await startDesktop(display, home, launchOptions);
    cleanup(desktop.stop);
    return desktop;
  }

  async function browserPage(cleanup, hash = '') {
    const opened = await openBrowserPage(browser, server.url + hash);
    cleanup(() => opened.context.close());
    return opened;
  }

  const storeHas = (side, setId, pins, drawings) =>
    until(`${pins} pins and ${drawings} drawing(s) in the ${side.name}'s store`, async () =>
      (await side.storeCount('pins', setId)) === pins && (await side.storeCount('drawings', setId)) === drawings ? true : undefined,
    { tries: 600, every: 100 });

  async function startRelay(cleanup) {
    const child = spawn(relayBinary, ['--host', '127.0.0.1', '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
    cleanup(async () => {
      if (child.exitCode === null) child.kill('SIGTERM');
    });
    let seen = '';
    child.stdout.on('data', (chunk) => (seen += chunk));
    return until('the relay to listen', () => /listening on (ws:\/\/127\.0\.0\.1:\d+)/.exec(seen)?.[1]);
  }

  // Host Group with a relay configured: the room link, the dialog closed again.
  async function openRoom(side, password) {
    await bar(side, 'host-group');
    await answerPassword(side, password);
    const link = await side.value('#qr-host-ct');
    await side.click('#qr-host-close');
    return link;
  }

  async function answerPassword(side, password) {
    await until('the room password dialog', async () => ((await side.count('#rm-pwd-input')) ? true : undefined));
    await side.fill('#rm-pwd-input', password);
    await side.click('#rm-pwd-ok');
  }

  const fragment = (link) => link.slice(link.indexOf('#'));

  // `count` connections, each with a channel and an offer, as a peer's mesh offers make a page do;
  // they stay open in window.flood.
  const FLOOD = `
    const [count, done] = arguments;
    (async () => {
      const made = [];
      const refused = [];
      for (let i = 0; i < count; i++) {
        try {
          const pc = new RTCPeerConnection();
          pc.createDataChannel('flood');
          made.push(pc);
        } catch (e) {
          refused.push((e instanceof DOMException ? 'DOMException ' : '') + e.name + ': ' + e.message);
        }
      }
      const offers = await Promise.allSettled(made.map((pc) => pc.createOffer()));
      window.flood = made;
      done({ refused, offers: offers.map((o) => (o.status === 'fulfilled' ? o.value.type : o.reason.name + ': ' + o.reason.message)) });
    })();`;

  // Straight to the host's handler, past the shim, as any frame of the page can post: with no key,
  // or a guessed one.
  const POST_PAST_THE_SHIM = `
    const handler = window.webkit.messageHandlers.roamletRtc;
    for (let pc = 1; pc <= 40; pc++) handler.postMessage({ page: 'intruder', op: 'create', pc, ...(pc % 2 ? { key: 'guess' + pc } : {}) });
    return typeof RTCPeerConnection;`;

  const openFiles = (pid) => fs.readdirSync(`/proc/${pid}/fd`).length;

  describe('WebRTC in the desktop window', () => {
    test('by pasted codes the window joins a browser and hosts another: pins, a drawing and a 1 MiB attachment go both ways; a browser that goes away shows as gone', ONE_RUN, () =>
      withCleanup(async (cleanup) => {
        const desktop = await desktopIn(xvfb.display, cleanup);
        assert.equal(await desktop.session.execute('return typeof RTCPeerConnection'), 'function');
        const win = windowSide(desktop.session);

        // The first browser's set: two pins, one with a 1 MiB image, and a line.
        const first = (await browserPage(cleanup)).side;
        const photo = paddedPng(1024 * 1024);
        await first.placePin('Harbour', photo);
        await first.placePin('Lighthouse', undefined, [650, 300]);
        await first.drawLine('Breakwater');
        const setId = await first.localSet();

        // Browser hosts, window joins: the whole set arrives sealed, and opens to the same bytes.
        await pair(first, win);
        await storeHas(win, setId, 2, 1);
        await switchTo(win, setId);
        await until('both pins drawn in the window', async () => ((await win.count('.leaflet-marker-pane .leaflet-marker-icon')) === 2 ? true : undefined));
        assert.equal(await win.previewDigest(), digest(photo.buffer));

        // A pin made in the window reaches the browser live.
        await win.placePin('Quay');
        await storeHas(first, setId, 3, 1);

        // Window hosts, a second browser joins: the window sends the whole set on.
        const second = (await browserPage(cleanup)).side;
        await pair(win, second, { hostPeers: 2 });
        await storeHas(second, setId, 3, 1);
        await switchTo(second, setId);
        assert.equal(await second.previewDigest(), digest(photo.buffer));

        // The first browser vanishes without a word: the window notices (its ICE keepalives go
        // unanswered) and keeps working meanwhile.
        await first.page.context().close();
        const gone = peersReach(win, 1, { tries: 900, every: 100 });
        await win.click('#menu-toggle');
        assert.equal(await win.storeCount('pins', setId), 3);
        await gone;
        await win.placePin('Slipway');
        await storeHas(second, setId, 4, 1);
      }));

    test('through a relay room the window hosts a browser, then joins the room of another', ONE_RUN, () =>
      withCleanup(async (cleanup) => {
        const relay = await startRelay(cleanup);
        const desktop = await desktopIn(xvfb.display, cleanup);
        const win = windowSide(desktop.session);
        await win.setLocal('pins-relay-url', relay);
        await win.reload();
        const windowSet = await win.localSet();

        const link = await openRoom(win, 'sesame');
        const guest = (await browserPage(cleanup, fragment(link))).side;
        await answerPassword(guest, 'sesame');
        await Promise.all([peersReach(guest, 1), peersReach(win, 1)]);
        assert.equal(await guest.localSet(), windowSet);

        // A browser's room, opened by its link in the window: the page loads anew (its first
        // connection closes with the old page, as the guest sees) and joins.
        const owner = (await browserPage(cleanup)).side;
        await owner.setLocal('pins-relay-url', relay);
        await owner.reload();
        const ownerSet = await owner.localSet();
        const ownerLink = await openRoom(owner, '');
        const base = (await win.url()).split('#')[0];
        await win.session.execute('location.hash = arguments[0]; location.reload();', [fragment(ownerLink)]);
        await until('the reloaded page', async () => ((await win.count('.current-set-bar .current-set-name')) ? true : undefined));
        await answerPassword(win, '');
        await Promise.all([peersReach(win, 1), peersReach(owner, 1), peersReach(guest, 0)]);
        assert.equal(await win.localSet(), ownerSet);
        assert.ok((await win.url()).startsWith(base));
      }));

    test('a page opening connection after connection keeps to 32, the window keeps answering, and subframes are not served', ONE_RUN, () =>
      withCleanup(async (cleanup) => {
        // Started with a low soft limit on file descriptors, which the program raises itself.
        const desktop = await desktopIn(xvfb.display, cleanup, { nofile: [256, 4096] });
        const { pid } = desktop.app;
        const limits = fs.readFileSync(`/proc/${pid}/limits`, 'utf8');
        assert.match(limits, /^Max open files\s+4096\s+4096\s/m);
        const { session } = desktop;
        const win = windowSide(session);

        // Subframes, of the page's own origin and of none, get no shim, and what they post to the
        // handler themselves is refused; so is what the top frame posts past its shim.
        await session.executeAsync(`
          const done = arguments[0];
          const loaded = [null, 'allow-scripts'].map((sandbox) => {
            const frame = document.createElement('iframe');
            if (sandbox) frame.sandbox = sandbox;
            frame.srcdoc = '<p>inside</p>';
            document.body.append(frame);
            return new Promise((resolve) => frame.addEventListener('load', resolve));
          });
          Promise.all(loaded).then(() => done());`);
        const frames = await session.command('POST', '/elements', { using: 'css selector', value: 'iframe' });
        assert.equal(frames.length, 2);
        for (const frame of frames) {
          await session.command('POST', '/frame', { id: frame });
          assert.equal(await session.execute(POST_PAST_THE_SHIM), 'undefined');
          await session.command('POST', '/frame', { id: null });
        }
        assert.equal(await session.execute(POST_PAST_THE_SHIM), 'function');
        await until('the refusal in the log', () => (/refused a message from outside the application page's main frame/.test(desktop.app.stderr()) ? true : undefined));

        // 100 at once: 32 are made and offer (none of the 120 posted above took a place), the rest
        // fail as a browser's would; the window answers throughout.
        const before = openFiles(pid);
        const first = await session.executeAsync(FLOOD, [100]);
        assert.equal(first.refused.length, 68);
        assert.deepEqual([...new Set(first.refused)], ['DOMException OperationError: Too many peer connections']);
        assert.deepEqual([...new Set(first.offers)], ['offer']);
        assert.equal(first.offers.length, 32);
        assert.ok(openFiles(pid) - before <= 32 * 19, `${openFiles(pid) - before} more files open`);
        assert.equal(await session.execute('return 6 * 7'), 42);
        const shown = await win.visible('#top-bar');
        await win.click('#menu-toggle');
        assert.equal(await win.visible('#top-bar'), !shown);

        // Closed, they are gone (none ever connected, so nothing lingers), and the page may make
        // as many again.
        await session.execute('window.flood.forEach((pc) => pc.close());');
        await until('the closed connections\' files to close', () => (openFiles(pid) <= before + 8 ? true : undefined));
        const second = await session.executeAsync(FLOOD, [33]);
        assert.equal(second.offers.length, 32);
        assert.deepEqual([...new Set(second.offers)], ['offer']);
        assert.equal(second.refused.length, 1);
        await session.execute('window.flood.forEach((pc) => pc.close());');
      }));

    test('two windows pair with each other and show the same pins', ONE_RUN, () =>
      withCleanup(async (cleanup) => {
        const wide = await startXvfb('2100x820');
        cleanup(() => wide.stop());
        const [one, two] = [await desktopIn(wide.display, cleanup), await desktopIn(wide.display, cleanup)];
        // Side by side from the start, so that neither hides the other when the picture is taken.
        await x(wide.display, 'xdotool', 'windowmove', '--sync', await one.window(), '0', '0');
        await x(wide.display, 'xdotool', 'windowmove', '--sync', await two.window(), '1060', '0');
        const [a, b] = [windowSide(one.session), windowSide(two.session)];
        await a.placePin('North Pier', undefined, [0, -120]);
        await a.placePin('South Pier', undefined, [0, 120]);
        const setId = await a.localSet();

        await pair(a, b);
        await storeHas(b, setId, 2, 0);
        await switchTo(b, setId);
        await until('both pins drawn in the second window', async () => ((await b.count('.leaflet-marker-pane .leaflet-marker-icon')) === 2 ? true : undefined));
        const placed = (side) => side.session.execute(`return [...document.querySelectorAll('.leaflet-marker-pane .leaflet-marker-icon')].map((m) => m.style.transform).sort();`);
        assert.deepEqual(await placed(b), await placed(a));

        // For the record, once both have painted what they show: a window in the background
        // may paint late, and a snapshot through WebDriver makes it render now.
        await Promise.all([one.session.screenshot(), two.session.screenshot()]);
        await new Promise((r) => setTimeout(r, 2000));
        fs.mkdirSync(path.dirname(screenshot), { recursive: true });
        await x(wide.display, 'import', '-window', 'root', screenshot);
      }));
  });
}
