// The desktop window pairing with a browser by pasted codes, over loopback only: the page's
// RTCPeerConnection in the window is the host's native one, the browser's is its own.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createServer } from 'node:http';
import { networkInterfaces } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { binary, buildDir, cleanEnv, findWindow, launch, makeHome, root, startXvfb, until, x } from './desktop.mjs';
import { freePort, Session, startDriver } from './webdriver.mjs';

// Guards against hangs, not measurements; the inner run's own guards end first.
const ONE_RUN = { timeout: 240_000 };
const WHOLE_FILE = { timeout: 600_000 };
const loopbackOnly = () => Object.keys(networkInterfaces()).every((name) => name === 'lo');

if (!loopbackOnly()) {
  // Peers must not reach beyond this machine: the whole file runs again in a network namespace
  // where only loopback exists, and its outcome is this test's.
  test('pairs the window with a browser (in a loopback-only network namespace)', WHOLE_FILE, () => {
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
  const { chromium } = await import(path.join(root, 'web/node_modules/playwright-core/index.mjs'));
  const dist = path.join(root, 'web/dist');
  const closeTool = path.join(buildDir, 'x11_close');

  // web/dist over HTTP on loopback, as the browser needs it: assets by path, the page otherwise.
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm', '.json': 'application/json', '.png': 'image/png', '.svg': 'image/svg+xml', '.woff2': 'font/woff2' };
  async function serveDist() {
    const server = createServer((req, res) => {
      const wanted = path.resolve(dist, `.${decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname)}`);
      const inside = wanted.startsWith(dist + path.sep) && fs.existsSync(wanted) && fs.statSync(wanted).isFile();
      const file = inside ? wanted : path.join(dist, 'index.html');
      res.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' });
      res.end(fs.readFileSync(file));
    });
    await new Promise((done) => server.listen(0, '127.0.0.1', done));
    return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((done) => { server.closeAllConnections(); server.close(done); }) };
  }

  let xvfb;
  let server;
  let browser;
  before(async () => {
    xvfb = await startXvfb();
    server = await serveDist();
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--allow-loopback-in-peer-connection'],
    });
  });
  after(async () => {
    await browser?.close();
    await server?.close();
    await xvfb?.stop();
  });

  const closeWindow = async (app) => x(xvfb.display, closeTool, await findWindow(xvfb.display, app.pid));

  // The program (gathering on loopback only) with a WebDriver session attached to it.
  async function startDesktop(home) {
    const env = cleanEnv({ ...home.env, DISPLAY: xvfb.display, ROAMLET_TEST_RTC_ADDRESSES: '127.0.0.1' });
    const inspector = await freePort();
    const app = launch(['--automation'], { ...env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` });
    const driver = await startDriver(env, [`--target=127.0.0.1:${inspector}`]);
    const stop = async (session) => {
      await session?.delete().catch(() => {});
      await driver.stop();
      await app.stop(() => closeWindow(app));
    };
    let session;
    try {
      session = await until('a WebDriver session', () => Session.create(driver.base, binary, ['--automation']));
      await session.executeAsync(`
        const done = arguments[arguments.length - 1];
        const poll = () => (document.querySelector('.current-set-bar .current-set-name') ? done() : setTimeout(poll, 50));
        poll();`);
    } catch (error) {
      await stop(session);
      throw new Error(`${error.message}\n${app.stderr()}${driver.log()}`);
    }
    return { session, app, stop: () => stop(session) };
  }

  // The same few steps on either side: the window through WebDriver, the browser through its page.
  function windowSide(session) {
    const q = 'const e = document.querySelector(arguments[0]);';
    return {
      name: 'window',
      click: async (css) => session.click(await until(css, () => session.find(css))),
      fill: (css, text) => session.execute(`${q} e.value = arguments[1]; e.dispatchEvent(new Event('input', { bubbles: true }));`, [css, text]),
      value: (css) => until(`a value in ${css}`, async () => (await session.execute(`${q} return e ? e.value : '';`, [css])) || undefined),
      visible: (css) => session.execute(`${q} return !!e && !e.closest('.hidden');`, [css]),
      peerStatus: () => session.execute(`${q} return e ? e.textContent : '';`, ['#top-bar .peer-status']),
      // The host's "connected! Add another peer?" question.
      dismissQuestion: () => until('the question', async () => session.command('POST', '/alert/dismiss', {}).then(() => true)),
      localSet: () => session.execute(`return localStorage.getItem('activeSet');`),
      hasSet: (setId) => count(session, 'teams', setId).then((n) => n === 1),
      pinsOf: (setId) => count(session, 'pins', setId),
    };
  }

  // Records of one set in a store of the window's database.
  function count(session, store, setId) {
    return session.executeAsync(`
      const [store, setId, done] = arguments;
      const open = indexedDB.open('team-pins');
      open.onerror = () => done(-1);
      open.onsuccess = () => {
        const all = open.result.transaction(store).objectStore(store).getAll();
        all.onsuccess = () => done(all.result.filter((r) => r.team_id === setId).length);
      };`, [store, setId]);
  }

  function pageSide(page) {
    return {
      name: 'browser',
      click: (css) => page.click(css),
      fill: (css, text) => page.fill(css, text),
      value: (css) => until(`a value in ${css}`, async () => (await page.locator(css).inputValue()) || undefined),
      visible: (css) => page.locator(css).isVisible(),
      peerStatus: async () => (await page.locator('#top-bar .peer-status').textContent()) ?? '',
      dismissQuestion: async () => {},
      localSet: () => page.evaluate(() => localStorage.getItem('activeSet')),
      async placePin(title) {
        await page.click('#pin-place-btn');
        await page.mouse.click(500, 400);
        await page.fill('#pin-title', title);
        await page.click('#pin-save');
      },
    };
  }

  const connected = (side) =>
    until(`${side.name} to count one peer`, async () => ((await side.peerStatus()).match(/\b1\b/) ? true : undefined), { tries: 300, every: 100 });

  async function bar(side, id) {
    if (!(await side.visible('#top-bar'))) await side.click('#menu-toggle');
    await side.click(`#${id}`);
  }

  // Host Group on one side, Join Peer with the pasted offer on the other, the answer pasted back.
  async function pair(host, joiner) {
    await bar(host, 'host-group');
    const offer = await host.value('#qr-host-ct');
    await bar(joiner, 'join-peer');
    await joiner.click('#qr-join-paste');
    await joiner.fill('#paste-area', offer);
    await joiner.click('#paste-go');
    const answer = await joiner.value('#qr-ans-ta');
    await joiner.click('#qr-ans-close');
    await host.click('#qr-host-paste');
    await host.fill('#paste-area', answer);
    await host.click('#paste-go');
    await host.dismissQuestion();
    await Promise.all([connected(host), connected(joiner)]);
  }

  async function openBrowserPage() {
    const context = await browser.newContext({ viewport: { width: 1024, height: 768 }, permissions: ['camera'] });
    const page = await context.newPage();
    page.on('dialog', (dialog) => dialog.dismiss().catch(() => {}));
    await page.goto(server.url, { waitUntil: 'domcontentloaded' });
    await page.locator('.current-set-bar .current-set-name').waitFor({ timeout: 30_000 });
    return { context, page, side: pageSide(page) };
  }

  describe('WebRTC in the desktop window', () => {
    for (const windowRole of ['joins', 'hosts']) {
      test(`the window ${windowRole} by pasted codes and receives the browser's new pin`, ONE_RUN, async () => {
        const home = makeHome();
        let desktop;
        let browserPage;
        try {
          desktop = await startDesktop(home);
          assert.equal(await desktop.session.execute('return typeof RTCPeerConnection'), 'function');
          browserPage = await openBrowserPage();
          const desk = windowSide(desktop.session);
          const other = browserPage.side;
          if (windowRole === 'joins') await pair(other, desk);
          else await pair(desk, other);

          // Each side pushes its open set once the channel is open; then a new pin follows live.
          const setId = await other.localSet();
          await until("the browser's set in the window's store", async () => ((await desk.hasSet(setId)) ? true : undefined));
          await other.placePin('Harbour');
          await until("the pin in the window's store", async () => ((await desk.pinsOf(setId)) === 1 ? true : undefined));

          // A reload on either side leaves the window's WebRTC working for the page it then shows.
          if (windowRole === 'joins') {
            await desktop.session.execute('location.reload()');
            await until('the reloaded page', async () => ((await desktop.session.execute(`return !!document.querySelector('.current-set-bar .current-set-name')`)) ? true : undefined));
          } else {
            await browserPage.page.reload();
          }
          const offer = await desktop.session.executeAsync(`
            const done = arguments[arguments.length - 1];
            const pc = new RTCPeerConnection();
            pc.createDataChannel('pins');
            pc.createOffer().then((d) => { pc.close(); done(d.type + ' ' + /m=application/.test(d.sdp)); }, (e) => done(String(e)));`);
          assert.equal(offer, 'offer true');
        } finally {
          await browserPage?.context.close();
          await desktop?.stop();
          home.remove();
        }
      });
    }
  });
}
