// Offline maps in the desktop window: tiles of the online map seen once show again after a restart
// with the tile server gone (the host keeps them), and a region pack imported in the window lives
// as a file in the data folder, shows offline after a restart, and goes when deleted.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { makeHome, root, startXvfb, until, x } from './desktop.mjs';
import { startDesktop, windowSide } from './webrtc_sides.mjs';

const { pmtilesArchive, solidPng } = await import(path.join(root, 'web/tests/fixtures/pmtiles_fixture.mjs'));

const ONE_RUN = { timeout: 240_000 }; // a guard against hangs, not a measurement
const screenshots = path.join(root, 'build/screenshots');
const BLUE = [30, 90, 200];
const RED = [220, 20, 60];

let xvfb;
before(async () => {
  xvfb = await startXvfb();
});
after(async () => {
  await xvfb?.stop();
});

// The stand-in for the online tile server: every tile one blue pixel, fresh for an hour.
async function tileServer() {
  const seen = { hits: 0, agents: new Set() };
  const server = createServer((req, res) => {
    seen.hits += 1;
    seen.agents.add(req.headers['user-agent'] ?? '');
    res.writeHead(200, { 'Content-Type': 'image/png', 'Cache-Control': 'max-age=3600' });
    res.end(solidPng(BLUE));
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return {
    seen,
    template: `http://127.0.0.1:${server.address().port}/{z}/{x}/{y}.png`,
    close: () => new Promise((done) => { server.closeAllConnections(); server.close(done); }),
  };
}

// Zooms 0 to 3 over the whole world.
function redPack() {
  const tiles = [];
  for (let z = 0; z <= 3; z += 1) for (let x = 0; x < 2 ** z; x += 1) for (let y = 0; y < 2 ** z; y += 1) tiles.push({ z, x, y, data: solidPng(RED) });
  return pmtilesArchive({ tileType: 2, bounds: [-180, -85, 180, 85], tiles });
}

// The middle pixel of the loaded tiles of the base layer, with each tile's address.
const TILES = `
  return [...document.querySelectorAll('.leaflet-tile-pane img.leaflet-tile-loaded')].filter((img) => img.naturalWidth > 0).map((img) => {
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 1;
    const g = canvas.getContext('2d');
    g.drawImage(img, 0, 0, 1, 1);
    return { src: img.src, rgb: [...g.getImageData(0, 0, 1, 1).data.slice(0, 3)] };
  });`;

const tilesOf = (win, rgb) =>
  until(`tiles coloured ${rgb}`, async () => {
    const tiles = await win.session.execute(TILES);
    return tiles.length > 0 && tiles.every((t) => t.rgb.join() === rgb.join()) ? tiles : undefined;
  }, { tries: 300, every: 100 });

const PICK_FILE = `
  const [css, name, base64] = arguments;
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const transfer = new DataTransfer();
  transfer.items.add(new File([bytes], name));
  const input = document.querySelector(css);
  input.files = transfer.files;
  input.dispatchEvent(new Event('change', { bubbles: true }));`;

// Picks a base map by its name in the layer control.
const chooseBaseMap = (win, name) =>
  win.session.execute(`
    const label = [...document.querySelectorAll('.leaflet-control-layers-base label')].find((l) => l.textContent.trim() === arguments[0]);
    label.querySelector('input').click();`, [name]);

const shoot = async (name) => {
  fs.mkdirSync(screenshots, { recursive: true });
  await x(xvfb.display, 'import', '-window', 'root', '-crop', '1024x768+0+0', path.join(screenshots, name));
};

test('tiles seen online and an imported pack show in the window after a restart without the network; the pack is a file of the data folder until deleted', ONE_RUN, async () => {
  const home = makeHome();
  const packsDir = path.join(home.env.XDG_DATA_HOME, 'org.roamlet.Roamlet', 'packs');
  const server = await tileServer();
  let desktop;
  try {
    desktop = await startDesktop(xvfb.display, home);
    let win = windowSide(desktop.session);
    await win.setLocal('pins-tile-url', server.template);
    await win.reload();
    const online = await tilesOf(win, BLUE);
    assert.ok(online.every((t) => t.src.startsWith('roamlet://app/_host/tile?')), JSON.stringify(online[0]));
    assert.ok(server.seen.hits > 0);
    // Tile servers ask every program to say what it is.
    assert.deepEqual([...server.seen.agents].filter((a) => !a.startsWith('Roamlet/')), []);

    // A pack imported through "Offline maps": kept whole in the data folder, nothing partial left.
    const pack = redPack();
    await win.session.execute(`document.querySelector('#offline-maps-btn').click();`);
    await until('the offline maps dialog', async () => ((await win.count('#pack-list')) ? true : undefined));
    await win.session.execute(PICK_FILE, ['#pack-file', 'Red world.pmtiles', pack.toString('base64')]);
    await until('the pack listed', async () => ((await win.count('#pack-list .pack-row')) === 1 ? true : undefined));
    const files = fs.readdirSync(packsDir);
    assert.equal(files.length, 1, files.join());
    assert.match(files[0], /^[0-9a-f-]+\.pmtiles$/);
    assert.ok(fs.readFileSync(path.join(packsDir, files[0])).equals(pack));
    await win.click('#pack-close');
    await desktop.stop();
    desktop = undefined;

    // The network gone: the kept tiles, then the pack.
    await server.close();
    const hits = server.seen.hits;
    desktop = await startDesktop(xvfb.display, home);
    win = windowSide(desktop.session);
    await tilesOf(win, BLUE);
    assert.equal(server.seen.hits, hits);
    await until('the pack in the chooser', async () =>
      (await win.session.execute(`return [...document.querySelectorAll('.leaflet-control-layers-base label')].some((l) => l.textContent.trim() === 'Red world');`)) || undefined);
    await chooseBaseMap(win, 'Red world');
    await tilesOf(win, RED);
    await win.session.executeAsync('requestAnimationFrame(() => requestAnimationFrame(arguments[0]))');
    await shoot('desktop-offline-pack.png');
    await chooseBaseMap(win, 'World map only');
    await until('no tiles over the world map', async () => ((await win.session.execute(TILES)).length === 0 ? true : undefined));
    await win.session.executeAsync('requestAnimationFrame(() => requestAnimationFrame(arguments[0]))');
    await shoot('desktop-offline-world.png');

    // Deleted in the dialog: its file goes too.
    await win.session.execute(`document.querySelector('#offline-maps-btn').click();`);
    await until('the pack row', async () => ((await win.count('#pack-list .pack-row')) === 1 ? true : undefined));
    await win.click('#pack-list .pack-delete');
    await until('the pack file deleted', async () => (fs.readdirSync(packsDir).length === 0 ? true : undefined));
  } catch (error) {
    throw new Error(`${error.message}\n${desktop?.app.stderr() ?? ''}`);
  } finally {
    await desktop?.stop();
    await server.close().catch(() => {});
    home.remove();
  }
});
