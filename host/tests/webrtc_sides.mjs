// The desktop window and Chromium pages as peers of one another, for the WebRTC tests and the
// benchmark: the app served on loopback for the browser, the program under WebDriver, and the same
// few user steps on either side (the window through WebDriver, a browser page through playwright).
import fs from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';

import { binary, buildDir, cleanEnv, findWindow, launch, root, until, waitMs, x } from './desktop.mjs';
import { freePort, Session, startDriver } from './webdriver.mjs';

const dist = path.join(root, 'web/dist');

// web/dist over HTTP on loopback, as the browser needs it: assets by path, the page otherwise.
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm', '.json': 'application/json', '.png': 'image/png', '.svg': 'image/svg+xml', '.woff2': 'font/woff2' };
export async function serveDist() {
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

export async function launchChromium() {
  const { chromium } = await import(path.join(root, 'web/node_modules/playwright-core/index.mjs'));
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--allow-loopback-in-peer-connection'],
  });
}

const started = '.current-set-bar .current-set-name';

// The program (gathering on loopback only) with a WebDriver session attached to it, the page started.
// `launchOptions` go to launch().
export async function startDesktop(display, home, launchOptions) {
  const env = cleanEnv({ ...home.env, DISPLAY: display, ROAMLET_TEST_RTC_ADDRESSES: '127.0.0.1' });
  const inspector = await freePort();
  const app = launch(['--automation'], { ...env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` }, launchOptions);
  const driver = await startDriver(env, [`--target=127.0.0.1:${inspector}`]);
  const closeTool = path.join(buildDir, 'x11_close');
  const stop = async (session) => {
    await session?.delete().catch(() => {});
    await driver.stop();
    await app.stop(async () => x(display, closeTool, await findWindow(display, app.pid)));
  };
  let session;
  try {
    session = await until('a WebDriver session', () => Session.create(driver.base, binary, ['--automation']));
    // WebDriver's own default for a script is 30 s: stretched like the other waits (benchmarks only).
    if (waitMs(30_000) !== 30_000) await session.command('POST', '/timeouts', { script: waitMs(30_000) });
    await waitForPage(session);
  } catch (error) {
    await stop(session);
    throw new Error(`${error.message}\n${app.stderr()}${driver.log()}`);
  }
  return { session, app, window: () => findWindow(display, app.pid), stop: () => stop(session) };
}

const waitForPage = (session) =>
  session.executeAsync(`
    const done = arguments[arguments.length - 1];
    const poll = () => (document.querySelector(arguments[0]) ? done() : setTimeout(poll, 50));
    poll();`, [started]);

export async function openBrowserPage(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1024, height: 768 }, permissions: ['camera'] });
  const page = await context.newPage();
  page.on('dialog', (dialog) => dialog.dismiss().catch(() => {}));
  await page.goto(url, { waitUntil: 'domcontentloaded' });
  await page.locator(started).waitFor({ timeout: waitMs(30_000) });
  return { context, page, side: pageSide(page) };
}

// ---- page-side scripts, the same on both sides ----

// Records of one set in a store of the page's database; -1 when the database cannot be read.
const COUNT = `
  const [store, setId, done] = arguments;
  const open = indexedDB.open('team-pins');
  open.onerror = () => done(-1);
  open.onsuccess = () => {
    const all = open.result.transaction(store).objectStore(store).getAll();
    all.onsuccess = () => { done(all.result.filter((r) => r.team_id === setId).length); open.result.close(); };
  };`;

// Size and FNV-1a digest of the image that the open popup previews, read back from the page;
// "none" for a popup without one, "pending" while no popup is open (or a redraw just replaced
// the preview's address).
const PREVIEW_DIGEST = `
  const done = arguments[arguments.length - 1];
  // The newest: a closed popup fades out for a moment before it leaves the page.
  const popup = [...document.querySelectorAll('.leaflet-popup-content')].pop();
  if (!popup) { done('pending'); return; }
  const img = popup.querySelector('img.pin-preview');
  if (!img) { done('none'); return; }
  // The preview keeps its place without an address while the attachment is read and opened.
  if (!img.getAttribute('src')) { done('pending'); return; }
  fetch(img.src).then((r) => r.arrayBuffer()).then((buffer) => {
    const bytes = new Uint8Array(buffer);
    let hash = 0x811c9dc5;
    for (let i = 0; i < bytes.length; i++) hash = Math.imul(hash ^ bytes[i], 0x01000193) >>> 0;
    done(bytes.length + ':' + hash.toString(16));
  }, () => done('pending'));`;

// The digest of the first pin's preview, through its popup. A redraw (a peer's push arriving,
// an attachment coming after its pin) replaces the markers and closes the popup: the search then
// starts again.
const findPreview = (countMarkers, clickMarker, read) =>
  until('a pin preview', async () => {
    const markers = await countMarkers();
    for (let i = 0; i < markers; i++) {
      await clickMarker(i);
      const found = await until('the popup', async () => {
        const seen = await read();
        return seen === 'pending' ? undefined : seen;
      }, { tries: 20, every: 100 }).catch(() => undefined);
      if (found === undefined) return undefined;
      if (found !== 'none') return found;
    }
    return undefined;
  }, { tries: 120, every: 250 });

export function digest(buffer) {
  let hash = 0x811c9dc5;
  for (const byte of buffer) hash = Math.imul(hash ^ byte, 0x01000193) >>> 0;
  return `${buffer.length}:${hash.toString(16)}`;
}

// Picks a file for an input in the page, as the file chooser would.
const PICK_FILE = `
  const [css, name, type, base64, done] = arguments;
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const transfer = new DataTransfer();
  transfer.items.add(new File([bytes], name, { type }));
  const input = document.querySelector(css);
  input.files = transfer.files;
  input.dispatchEvent(new Event('change', { bubbles: true }));
  done();`;

// A pointer click at an offset from an element's middle.
const clickAt = (session, element, [dx, dy]) =>
  session.command('POST', '/actions', {
    actions: [{
      type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [
        { type: 'pointerMove', origin: { 'element-6066-11e4-a52e-4f735466cecf': element }, x: dx, y: dy },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerUp', button: 0 },
      ],
    }],
  });

const MARKERS = '.leaflet-marker-pane .leaflet-marker-icon';
// A click on the marker itself, even where another lies over it.
// Any popup open before is closed first, so that the popup read next is this marker's.
const CLICK_MARKER = `
  document.querySelector('.leaflet-popup-close-button')?.click();
  document.querySelectorAll('${MARKERS}')[arguments[0]]?.click();`;
const SHAPES = '.leaflet-overlay-pane path';

// ---- the window ----

export function windowSide(session) {
  const q = 'const e = document.querySelector(arguments[0]);';
  const side = {
    name: 'window',
    session,
    // Found and clicked again if a redraw replaced the element in between.
    click: (css) => until(css, async () => session.click(await session.find(css)).then(() => true)),
    fill: (css, text) => session.execute(`${q} e.value = arguments[1]; e.dispatchEvent(new Event('input', { bubbles: true }));`, [css, text]),
    valueNow: (css) => session.execute(`${q} return e ? e.value : '';`, [css]),
    value: (css, poll) => until(`a value in ${css}`, async () => (await side.valueNow(css)) || undefined, poll),
    visible: (css) => session.execute(`${q} return !!e && !e.closest('.hidden');`, [css]),
    count: (css) => session.execute('return document.querySelectorAll(arguments[0]).length;', [css]),
    peerStatus: () => session.execute(`${q} return e ? e.textContent : '';`, ['#top-bar .peer-status']),
    // The host's "connected! Add another peer?" question.
    dismissQuestion: () => until('the question', async () => session.command('POST', '/alert/dismiss', {}).then(() => true)),
    // A page script called as WebDriver calls an asynchronous one (its last argument is `done`).
    script: (body, args = []) => session.executeAsync(body, args),
    localSet: () => session.execute(`return localStorage.getItem('activeSet');`),
    setLocal: (key, value) => session.execute('localStorage.setItem(arguments[0], arguments[1]);', [key, value]),
    reload: async () => {
      await session.execute('location.reload()');
      await until('the reloaded page', async () => ((await session.execute(`return !!document.querySelector(arguments[0])`, [started])) ? true : undefined));
    },
    url: () => session.execute('return location.href;'),
    storeCount: (store, setId) => session.executeAsync(COUNT, [store, setId]),
    // A click `offset` pixels from the middle of the map.
    // `beforeSave` runs just before the Save click (the benchmark's clock).
    async placePin(title, file, offset = [0, 0], { beforeSave } = {}) {
      const before = await side.count(MARKERS);
      await side.click('#pin-place-btn');
      await clickAt(session, await session.find('#map-container'), offset);
      await until('the New Pin dialog', async () => ((await side.count('#pin-title')) ? true : undefined));
      await side.fill('#pin-title', title);
      if (file) await session.executeAsync(PICK_FILE, ['#pin-media', file.name, file.mimeType, file.buffer.toString('base64')]);
      beforeSave?.();
      await side.click('#pin-save');
      await until(`the pin ${title} on the map`, async () => ((await side.count(MARKERS)) === before + 1 ? true : undefined));
    },
    previewDigest: () =>
      findPreview(() => side.count(MARKERS), (i) => session.execute(CLICK_MARKER, [i]), () => session.executeAsync(PREVIEW_DIGEST)),
  };
  return side;
}

// ---- a browser page ----

// One of the scripts above in a page, called as WebDriver calls an asynchronous script.
const inPage = (page, body, args) =>
  page.evaluate(`new Promise((done) => (function () { ${body} }).apply(null, [...${JSON.stringify(args)}, done]))`);

export function pageSide(page) {
  const side = {
    name: 'browser',
    page,
    click: (css) => page.click(css),
    fill: (css, text) => page.fill(css, text),
    valueNow: async (css) => ((await page.locator(css).count()) ? page.locator(css).inputValue() : ''),
    value: (css, poll) => until(`a value in ${css}`, async () => (await side.valueNow(css)) || undefined, poll),
    visible: (css) => page.locator(css).isVisible(),
    count: (css) => page.locator(css).count(),
    peerStatus: async () => (await page.locator('#top-bar .peer-status').textContent()) ?? '',
    dismissQuestion: async () => {},
    script: (body, args = []) => inPage(page, body, args),
    localSet: () => page.evaluate(() => localStorage.getItem('activeSet')),
    setLocal: (key, value) => page.evaluate(([k, v]) => localStorage.setItem(k, v), [key, value]),
    reload: async () => {
      await page.reload();
      await page.locator(started).waitFor({ timeout: waitMs(30_000) });
    },
    storeCount: (store, setId) => inPage(page, COUNT, [store, setId]),
    async placePin(title, file, at = [500, 400], { beforeSave } = {}) {
      const before = await side.count(MARKERS);
      await page.click('#pin-place-btn');
      await page.mouse.click(...at);
      await page.fill('#pin-title', title);
      if (file) await page.setInputFiles('#pin-media', file);
      beforeSave?.();
      await page.click('#pin-save');
      await until(`the pin ${title} on the map`, async () => ((await side.count(MARKERS)) === before + 1 ? true : undefined));
    },
    // A line of two points, saved under `title`.
    async drawLine(title) {
      await page.click('.draw-tool-btn[data-tool="polyline"]');
      for (const p of [[300, 300], [450, 380]]) {
        await page.mouse.click(...p);
        await page.waitForTimeout(120);
      }
      await page.mouse.click(450, 380);
      await page.fill('#drawing-title', title);
      await page.click('#drawing-save');
      await until('the line on the map', async () => ((await side.count(SHAPES)) >= 1 ? true : undefined));
    },
    previewDigest: () =>
      findPreview(() => side.count(MARKERS), (i) => page.evaluate(`(function () { ${CLICK_MARKER} }).apply(null, [${i}])`), () => inPage(page, PREVIEW_DIGEST, [])),
  };
  return side;
}

// ---- pairing ----

export async function peerCount(side) {
  const text = await side.peerStatus();
  return text.startsWith('○') ? 0 : Number(text.match(/\d+/)?.[0] ?? 0);
}

export const peersReach = (side, n, options) =>
  until(`${side.name} to count ${n} peer(s)`, async () => ((await peerCount(side)) === n ? true : undefined), options);

// Opens a set through the list of saved maps.
export async function switchTo(side, setId) {
  await side.click('#tabs-row .sets-open-btn');
  await side.click(`#sets-list .set-row[data-sid="${setId}"] .set-name-display`);
  await until(`the set ${setId} open in the ${side.name}`, async () => ((await side.localSet()) === setId ? true : undefined));
  if (await side.visible('#sets-modal-close')) await side.click('#sets-modal-close');
}

export async function bar(side, id) {
  if (!(await side.visible('#top-bar'))) await side.click('#menu-toggle');
  await side.click(`#${id}`);
}

// Host Group on one side, Join Peer with the pasted offer on the other, the answer pasted back;
// done when each side counts `peers` peers. `poll` sets how often the codes and counts are read.
export async function pair(host, joiner, { hostPeers = 1, joinerPeers = 1, poll } = {}) {
  await bar(host, 'host-group');
  const offer = await host.value('#qr-host-ct', poll);
  await bar(joiner, 'join-peer');
  await joiner.click('#qr-join-paste');
  await joiner.fill('#paste-area', offer);
  await joiner.click('#paste-go');
  const answer = await joiner.value('#qr-ans-ta', poll);
  await joiner.click('#qr-ans-close');
  await host.click('#qr-host-paste');
  await host.fill('#paste-area', answer);
  await host.click('#paste-go');
  await host.dismissQuestion();
  await Promise.all([peersReach(host, hostPeers, poll), peersReach(joiner, joinerPeers, poll)]);
}

// A PNG padded to `size` bytes with a pattern (decoders stop at the image's end), so that every
// byte of it counts in a digest.
const PNG_1X1 = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
export function paddedPng(size, name = 'photo.png') {
  const buffer = Buffer.alloc(size);
  PNG_1X1.copy(buffer);
  for (let i = PNG_1X1.length; i < size; i++) buffer[i] = (i * 131 + 17) & 255;
  return { name, mimeType: 'image/png', buffer };
}
