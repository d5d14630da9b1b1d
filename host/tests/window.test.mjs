// The real program in a real (virtual) X display: its window, its start-up, its storage and its exits.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  binary,
  buildDir,
  cleanEnv,
  findWindow,
  launch,
  makeHome,
  root,
  startXvfb,
  until,
  windowSize,
  x,
} from './desktop.mjs';
import { freePort, Session, startDriver } from './webdriver.mjs';

const closeTool = path.join(buildDir, 'x11_close');
const screenshot = path.join(root, 'build/screenshots/desktop-window.png');
const ONE_RUN = { timeout: 180_000 };  // a guard against hangs, not a measurement

let xvfb;
before(async () => {
  xvfb = await startXvfb();
});
after(async () => {
  await xvfb?.stop();
});

// The program with automation allowed, as our own child, and a WebDriver session attached to it.
async function drive(env) {
  const inspector = await freePort();
  const app = launch(['--automation'], { ...env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` });
  const driver = await startDriver(env, [`--target=127.0.0.1:${inspector}`]);
  try {
    const session = await until('a WebDriver session', () => Session.create(driver.base, binary, ['--automation']));
    return { app, driver, session };
  } catch (error) {
    await driver.stop();
    await app.stop(() => closeWindow(app));
    throw new Error(`${error.message}\n${app.stderr()}${driver.log()}`);
  }
}

// Resolves with the open map's name once the front end's start-up has drawn its tabs row.
const startedSetName = (session) =>
  session.executeAsync(`
    const done = arguments[arguments.length - 1];
    const poll = () => {
      const name = document.querySelector('.current-set-bar .current-set-name');
      if (name) done(name.textContent); else setTimeout(poll, 50);
    };
    poll();`);

// The tabs row is drawn again when the open map has finished loading, so a button found just
// before may be gone by the click: find and click again until the dialog shows.
const savedMapNames = async (session) => {
  await until('the saved maps dialog', async () => {
    if (!(await session.execute(`return !!document.querySelector('#sets-list')`))) await session.click(await session.find('.sets-open-btn'));
    return (await session.execute(`return !!document.querySelector('#sets-list')`)) ? true : undefined;
  });
  return session.execute(`return [...document.querySelectorAll('#sets-list .set-name-display')].map((e) => e.textContent);`);
};

const closeWindow = async (app) => x(xvfb.display, closeTool, await findWindow(xvfb.display, app.pid));

// Ends a driven run: the session, the driver, then the program through its window.
async function finish(run) {
  await run.session?.delete().catch(() => {});
  await run.driver.stop();
  await run.app.stop(() => closeWindow(run.app));
}

describe('desktop window', () => {
  test('opens one window "Roamlet" of 1024 × 768 that shrinks to 400 × 400 and no further, and closes with status 0', ONE_RUN, async () => {
    const home = makeHome();
    const app = launch([], cleanEnv({ ...home.env, DISPLAY: xvfb.display }));
    try {
      const id = await findWindow(xvfb.display, app.pid);
      assert.deepEqual(await windowSize(xvfb.display, id), { width: 1024, height: 768 });
      const icon = await x(xvfb.display, 'xprop', '-id', id, '_NET_WM_ICON');
      assert.match(icon, /Icon \(32 x 32\)/);

      await x(xvfb.display, 'xdotool', 'windowsize', id, '200', '200');
      await until('the window to hold its minimum size', async () => {
        const size = await windowSize(xvfb.display, id);
        return size.width === 400 && size.height === 400 ? size : undefined;
      });
      await x(xvfb.display, 'xdotool', 'windowsize', id, '640', '480');
      await until('the window to take 640 × 480', async () => {
        const size = await windowSize(xvfb.display, id);
        return size.width === 640 && size.height === 480 ? size : undefined;
      });

      await x(xvfb.display, closeTool, id);
      assert.deepEqual(await app.exited, { code: 0, signal: null });
    } finally {
      await app.stop(() => closeWindow(app));
      home.remove();
    }
  });

  test('runs the front end from the embedded assets and keeps its data across a restart', ONE_RUN, async () => {
    const home = makeHome();
    const env = cleanEnv({ ...home.env, DISPLAY: xvfb.display });
    let run = await drive(env);
    try {
      assert.equal(run.session.capabilities.browserName, 'Roamlet');
      assert.equal(run.session.capabilities.browserVersion, '0.0.1');
      assert.equal(await startedSetName(run.session), 'Default');
      assert.equal(await run.session.url(), 'roamlet://app/');
      assert.deepEqual(await run.session.windowRect(), { x: 0, y: 0, width: 1024, height: 768 });
      assert.deepEqual(
        await run.session.execute('return [window.isSecureContext, typeof navigator.storage?.estimate, typeof WebAssembly]'),
        [true, 'function', 'object'],
      );

      // The page sees each asset's type as a real header, and no policy header of the host's.
      const answers = await run.session.executeAsync(`
        const done = arguments[arguments.length - 1];
        const answer = async (p) => {
          const r = await fetch(p);
          return [r.status, r.headers.get('content-type'), r.headers.get('content-security-policy')];
        };
        (async () => {
          const script = new URL(document.querySelector('script[type=module]').src);
          // The crypto core module is named by the script that loads it.
          const wasm = new URL((await (await fetch(script)).text()).match(/e2e_core_impl-[\\w-]+\\.wasm/)[0], script);
          return Promise.all(['/', script.pathname, wasm.pathname, '/no/such/page/'].map(answer));
        })().then(done, (e) => done(String(e)));`);
      assert.deepEqual(answers, [
        [200, 'text/html', null],
        [200, 'text/javascript', null],
        [200, 'application/wasm', null],
        [200, 'text/html', null],
      ]);

      // The web view paints through its own surface: capture the screen where the window lies,
      // once the page has drawn a couple of frames.
      await run.session.executeAsync('requestAnimationFrame(() => requestAnimationFrame(arguments[0]))');
      fs.mkdirSync(path.dirname(screenshot), { recursive: true });
      await x(xvfb.display, 'import', '-window', 'root', '-crop', '1024x768+0+0', screenshot);

      // A new map made through the Saved Maps dialog and the native prompt.
      await run.session.click(await run.session.find('.sets-open-btn'));
      await run.session.click(await run.session.find('#sets-modal-new'));
      assert.equal(await run.session.alertText(), 'New map name:');
      await run.session.sendAlertText('Trip');
      await run.session.acceptAlert();
      await until('the new map in the list', async () => {
        const names = await run.session.execute(
          `return [...document.querySelectorAll('#sets-list .set-name-display')].map((e) => e.textContent);`);
        return names.includes('Trip') ? names : undefined;
      });

      await run.session.delete();
      await run.driver.stop();
      await run.app.stop(() => closeWindow(run.app));
      assert.deepEqual(await run.app.exited, { code: 0, signal: null });
      assert.ok(fs.existsSync(path.join(home.env.XDG_DATA_HOME, 'org.roamlet.Roamlet')));

      run = await drive(env);
      await startedSetName(run.session);
      assert.deepEqual((await savedMapNames(run.session)).sort(), ['Default', 'Trip']);
    } finally {
      await finish(run);
      home.remove();
    }
  });

  test('keeps the window on the app and saves downloads without overwriting', ONE_RUN, async () => {
    const home = makeHome();
    const run = await drive(cleanEnv({ ...home.env, DISPLAY: xvfb.display }));
    try {
      await startedSetName(run.session);
      // Navigations the page makes by itself to the web are refused; it never gets a second window.
      assert.equal(
        await run.session.execute(`
          const opened = window.open('https://example.org/');
          location.href = 'https://example.org/';
          return opened;`),
        null,
      );
      assert.equal(await startedSetName(run.session), 'Default');
      assert.equal(await run.session.url(), 'roamlet://app/');

      // Blob downloads as the export does them; one at a time, as a user would click.
      const downloads = path.join(home.home, 'Downloads');
      const saved = () => (fs.existsSync(downloads) ? fs.readdirSync(downloads).sort() : []);
      const expected = [['map.txt'], ['map (1).txt', 'map.txt'], ['map (1).txt', 'map.txt', 'notes.txt']];
      for (const [i, suggested] of ['map.txt', 'map.txt', '../../.notes.txt'].entries()) {
        await run.session.execute(
          `const a = document.createElement('a');
           a.href = URL.createObjectURL(new Blob([arguments[1]], { type: 'text/plain' }));
           a.download = arguments[0];
           document.body.append(a);
           a.click();
           a.remove();`,
          [suggested, `download #${i}`],
        );
        await until(`download #${i} as ${expected[i].join(', ')}; saved: ${saved()}`, () =>
          JSON.stringify(saved()) === JSON.stringify(expected[i]) ? true : undefined,
        );
      }
      const content = (name) => fs.readFileSync(path.join(downloads, name), 'utf8');
      assert.deepEqual(expected[2].map(content), ['download #1', 'download #0', 'download #2']);
    } finally {
      await finish(run);
      home.remove();
    }
  });

  test('a failure while building the context exits with status 101 and says so', ONE_RUN, async () => {
    const home = makeHome();
    try {
      const app = launch([], cleanEnv({ ...home.env, DISPLAY: xvfb.display, ROAMLET_TEST_FAIL_CONTEXT: '1' }));
      assert.deepEqual(await app.exited, { code: 101, signal: null });
      assert.equal(
        app.stderr(),
        'context creation was made to fail (ROAMLET_TEST_FAIL_CONTEXT=1)\n' +
          'error: the generated application context failed during creation\n',
      );
    } finally {
      home.remove();
    }
  });

  test('without a display it says what is missing and exits with status 101', ONE_RUN, async () => {
    const home = makeHome();
    try {
      const app = launch([], cleanEnv(home.env));
      assert.deepEqual(await app.exited, { code: 101, signal: null });
      assert.equal(
        app.stderr(),
        'error while running the application: Roamlet needs a graphical display (DISPLAY or WAYLAND_DISPLAY is not set)\n',
      );
    } finally {
      home.remove();
    }
  });
});
