// Pairing through a relay room, sealed against the older clear form, in one run.
//   sealing     — what sealing adds to one pairing, in the crypto core as the page runs it (Node,
//                 WebAssembly): both ends derive the room keys, the host seals its offer and opens
//                 the answer, the joiner opens the offer and seals its answer; against the floor of
//                 writing and reading the same fields as JSON. Median of 300 pairings.
//   end to end  — two app instances and the real relay on loopback: from the joiner's OK in the
//                 password prompt until its peer status shows the channel open. Sealed: a room
//                 link of today. Older: a link with a room name, whose host (an older client) is
//                 played by a socket here: when the joiner comes in it has the host page make an
//                 offer (Host Group), relays it, and pastes the answer back on the host page (the
//                 clicks cost the older form a few tens of ms more). Median of BENCH_RUNS
//                 runs each (default 3), fresh instances for each.
// Run from web/ after a build of the app and the relay, loopback-only:
//   unshare -n sh -c 'ip link set lo up && exec node bench/room.bench.mjs'
import { spawn } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { WebSocket } from 'ws';
import { clickBar, launchChromium, requireLoopbackOnly, serveDist, timed, waitStarted, scaled, failureLog } from './bench_support.mjs';
import loadCore from '../../build/wasm/e2e_core.mjs';

const SCRIPT = 'room.bench.mjs';
const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const SEAL_REPS = 300;
const STEP_TIMEOUT = scaled(60_000);
const relayBinary = fileURLToPath(new URL('../../build/relay/roamlet-relay', import.meta.url));

requireLoopbackOnly(SCRIPT);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const fmt = (ms) => `${ms.toFixed(ms < 10 ? 2 : 0)} ms`;

// ---- sealing in the core ----

async function sealingCost() {
  const core = await loadCore({ wasmBinary: await readFile(new URL('../../build/wasm/e2e_core_impl.wasm', import.meta.url)) });
  // A code the size of a Chromium offer with a few candidates.
  const offerCode = JSON.stringify({ type: 'offer', connId: '1', sdp: 'x'.repeat(2400), user_id: core.generate_uuid(), display_name: 'Me', set_id: null });
  const answerCode = JSON.stringify({ type: 'answer', connId: '1', sdp: 'y'.repeat(2000), user_id: core.generate_uuid(), display_name: 'Me' });
  const secret = crypto.getRandomValues(new Uint8Array(32));
  const sealed = [];
  const floor = [];
  for (let i = 0; i < SEAL_REPS; i += 1) {
    let t = performance.now();
    const hostKeys = core.derive_room_keys(secret, 'pw');
    const offer = core.seal_with_context(JSON.stringify({ code: offerCode, connId: '1' }), hostKeys.key, 'roamlet relay offer r');
    const joinKeys = core.derive_room_keys(secret, 'pw');
    const opened = JSON.parse(core.open_with_context(offer.ciphertext, offer.nonce, joinKeys.key, 'roamlet relay offer r'));
    const answer = core.seal_with_context(JSON.stringify({ code: answerCode, connId: opened.connId, from: 'k', display_name: 'Me' }), joinKeys.key, 'roamlet relay answer r');
    JSON.parse(core.open_with_context(answer.ciphertext, answer.nonce, hostKeys.key, 'roamlet relay answer r'));
    sealed.push(performance.now() - t);
    t = performance.now();
    const plainOffer = JSON.parse(JSON.stringify({ code: offerCode, connId: '1' }));
    JSON.parse(JSON.stringify({ code: answerCode, connId: plainOffer.connId, from: 'k', display_name: 'Me' }));
    floor.push(performance.now() - t);
  }
  return { sealed: median(sealed), floor: median(floor) };
}

// ---- the relay ----

async function startRelay() {
  const child = spawn(relayBinary, ['--host', '127.0.0.1', '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await timed(
    new Promise((done, fail) => {
      let seen = '';
      child.stdout.on('data', (chunk) => {
        seen += chunk;
        const match = /listening on (ws:\/\/127\.0\.0\.1:\d+)/.exec(seen);
        if (match) done(match[1]);
      });
      child.once('exit', (code) => fail(new Error(`relay exited with ${code}`)));
    }),
    scaled(10_000),
    'relay start',
  );
  return { url, stop: () => child.kill() };
}

// ---- pages ----

async function openApp(browser, url) {
  const context = await browser.newContext();
  context.setDefaultTimeout(STEP_TIMEOUT);  // Playwright's own 30 s is short on a loaded machine
  const page = await context.newPage();
  page.on('dialog', (dialog) => void dialog.dismiss().catch(() => undefined));
  await page.goto(url);
  await waitStarted(page, STEP_TIMEOUT);
  return { context, page };
}

async function answerPassword(page, password) {
  await page.locator('.password-dialog #rm-pwd-input').waitFor({ timeout: STEP_TIMEOUT });
  await page.fill('#rm-pwd-input', password);
}

const connected = (page) =>
  page.waitForFunction(() => {
    const text = document.querySelector('#top-bar .peer-status')?.textContent ?? '';
    return !text.startsWith('○') && /\b1\b/.test(text);
  }, undefined, { polling: 10, timeout: STEP_TIMEOUT });

async function sealedRun(browser, origin, relayUrl) {
  const host = await openApp(browser, origin);
  await host.page.evaluate((url) => localStorage.setItem('pins-relay-url', url), relayUrl);
  await host.page.reload();
  await waitStarted(host.page, STEP_TIMEOUT);
  await clickBar(host.page, 'host-group');
  await answerPassword(host.page, '');
  await host.page.click('#rm-pwd-ok');
  const link = await host.page.locator('#qr-host-ct').inputValue({ timeout: STEP_TIMEOUT });
  const joiner = await openApp(browser, `${origin}${link.slice(link.indexOf('#'))}`);
  await answerPassword(joiner.page, '');
  const start = Date.now();
  await joiner.page.click('#rm-pwd-ok');
  await connected(joiner.page);
  const ms = Date.now() - start;
  await Promise.all([host.context.close(), joiner.context.close()]);
  return ms;
}

async function olderRun(browser, origin, relayUrl) {
  const host = await openApp(browser, origin);
  const room = crypto.randomUUID().slice(0, 12);
  const older = new WebSocket(relayUrl);
  let answered;
  const answer = new Promise((done) => (answered = done));
  // As an older host does, the offer is made when the joiner comes in (Host Group by hand here).
  const offerTo = async (clientId) => {
    await clickBar(host.page, 'host-group');
    const offer = await host.page.locator('#qr-host-ct').inputValue({ timeout: STEP_TIMEOUT });
    older.send(JSON.stringify({ type: 'offer', code: offer, connId: '1', to: clientId }));
  };
  older.on('message', (data) => {
    const message = JSON.parse(String(data));
    if (message.type === 'peer_joined') void offerTo(message.clientId);
    if (message.type === 'answer') answered(message.code);
  });
  await timed(new Promise((done) => older.once('open', done)), scaled(10_000), 'older host socket');
  older.send(JSON.stringify({ type: 'join', room }));
  const joiner = await openApp(browser, `${origin}#relay=${encodeURIComponent(relayUrl)}&room=${room}`);
  await answerPassword(joiner.page, '');
  const start = Date.now();
  await joiner.page.click('#rm-pwd-ok');
  const code = await timed(answer, STEP_TIMEOUT, 'older room answer');
  await host.page.click('#qr-host-paste');
  await host.page.fill('#paste-area', code);
  await host.page.click('#paste-go');
  await connected(joiner.page);
  const ms = Date.now() - start;
  older.close();
  await Promise.all([host.context.close(), joiner.context.close()]);
  return ms;
}

// ---- run ----

const cost = await sealingCost();
console.log(`${SCRIPT}: sealing per pairing ${fmt(cost.sealed)} (floor, same fields as JSON: ${fmt(cost.floor)}); goal under 20 ms: ${cost.sealed < 20 ? 'met' : 'MISSED'}`);

const { origin: serverOrigin, server } = await serveDist(SCRIPT);
const origin = `${serverOrigin}/`;
let relay;
let browser;
try {
  relay = await startRelay();
  browser = await launchChromium();
  // A run that fails is reported, shown as FAILED among the runs and left out of the median.
  const { failures, attempt } = failureLog();
  const sealed = [];
  const older = [];
  for (let run = 0; run < RUNS; run += 1) {
    sealed.push(await attempt(`run ${run + 1} sealed`, () => sealedRun(browser, origin, relay.url)));
    older.push(await attempt(`run ${run + 1} older`, () => olderRun(browser, origin, relay.url)));
  }
  const done = (list) => list.filter((ms) => ms !== undefined);
  const show = (list) => (done(list).length ? fmt(median(done(list))) : 'FAILED');
  const runs = (list) => list.map((ms) => ms ?? 'FAILED').join(', ');
  console.log('| pairing through a room | median | runs |');
  console.log('|---|---|---|');
  console.log(`| sealed (today's link) | ${show(sealed)} | ${runs(sealed)} |`);
  console.log(`| older link, in the clear | ${show(older)} | ${runs(older)} |`);
  const ratio = done(sealed).length && done(older).length ? `${(median(done(sealed)) / median(done(older))).toFixed(2)}×` : '—';
  console.log(`| ratio sealed / older | ${ratio} | |`);
  if (failures.length > 0) {
    console.error(`${SCRIPT}: FAILED: ${failures.join('; ')}`);
    process.exitCode = 1;
  }
} catch (error) {
  console.error(`${SCRIPT}: FAILED: ${error instanceof Error ? error.message : error}`);
  process.exitCode = 1;
} finally {
  await browser?.close();
  relay?.stop();
  server.close();
}
