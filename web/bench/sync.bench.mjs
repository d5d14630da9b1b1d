// Sync benchmark: two app instances (two contexts of one Chromium, each with its own storage)
// paired by their codes over loopback.
//   1,000 pins — the host's open set holds 1,000 pins sealed in Node; time from the joiner's
//                channel opening (and from the host submitting the answer) until the joiner's
//                store holds all 1,000 pins of that set.
//   attachment — once the pushes have settled, the host sends one new pin carrying a 10 MiB
//                attachment (`_broadcast`, as a save does); time from that call until the joiner's
//                store holds the pin, whose ciphertext is then checked whole.
//   raw channel — the floor: a bare data channel between the same two pages sends the same
//                amount of text (20 MiB) in 64 KiB messages, unpaced (its buffer kept topped up
//                between 4 and 8 MiB, below the browser's refusal); time from the first send to
//                the last message received. Goal: the app at least half its rate.
//   raw, 15,000 — the same in 15,000-character messages (the slices every peer takes), paced as
//                the app paces its sends (4 MiB high water, `bufferedamountlow` at 1 MiB).
// Throughput is MiB of message text per second. Median of BENCH_RUNS runs (default 3), each with
// fresh instances. Times are taken in the pages (performance.timeOrigin + now), the polling of the
// joiner's store every 10 ms.
// Run from web/ after a build (and after the crypto core's build), loopback-only:
//   unshare -n sh -c 'ip link set lo up && exec node bench/sync.bench.mjs'
// BENCH_DIST_DIR serves another build.
import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { chromium } from 'playwright-core';
import { chromiumArgs, chromiumPath, clickBar, failureLog, pollUntil, requireLoopbackOnly, scaled, serveDist, timed } from './bench_support.mjs';
import loadCore from '../../build/wasm/e2e_core.mjs';

const SCRIPT = 'sync.bench.mjs';
const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const PIN_COUNT = 1000;
const MIB = 1024 * 1024;
const ATTACHMENT_BYTES = 10 * MIB;
const RAW_TEXT = 20 * MIB;
const RAW_MESSAGE = 64 * 1024;
const RAW_SMALL_MESSAGE = 15000;
const STEP_TIMEOUT = scaled(5 * 60_000);
// Pushes still under way after the 1,000 pins arrived (the host's second push after its handshake,
// the joiner's own set) are let finish before the attachment is timed: until neither page has
// received a message on the app's channels for this long.
const QUIET_MS = scaled(2000);
const PALETTE = ['#ef4444', '#f97316', '#eab308', '#16a34a', '#2563eb', '#7c3aed', '#ec4899', '#6b7280'];

requireLoopbackOnly(SCRIPT);
const wasmBinary = await readFile(new URL('../../build/wasm/e2e_core_impl.wasm', import.meta.url));
const core = await loadCore({ wasmBinary });
const { origin: serverOrigin, server } = await serveDist(SCRIPT);
const origin = `${serverOrigin}/`;

// ---- sealing in Node with the host's set keys ----

function sealPins(setId, dek, count) {
  const pins = [];
  for (let i = 0; i < count; i += 1) {
    const sealed = core.encrypt_pin_data(
      `Pin ${i}`,
      `A note for pin number ${i}, somewhere on the map`,
      40 + Math.random() * 20,
      -20 + Math.random() * 40,
      PALETTE[i % PALETTE.length],
      dek,
    );
    pins.push({ pin_id: core.generate_uuid(), team_id: setId, ciphertext: sealed.ciphertext, nonce: sealed.nonce });
  }
  return pins;
}

function sealAttachmentPin(setId, dek) {
  const sealed = core.encrypt_pin_data('Big', 'A pin with a 10 MiB attachment', 50, 10, PALETTE[0], dek);
  const bytes = new Uint8Array(ATTACHMENT_BYTES);
  for (let i = 0; i < bytes.length; i += 1) bytes[i] = (i * 31 + 7) & 0xff;
  const media = core.encrypt_raw_bytes(bytes, dek);
  return {
    pin_id: core.generate_uuid(),
    team_id: setId,
    ciphertext: sealed.ciphertext,
    nonce: sealed.nonce,
    // Not an image: no preview is opened on either side, so only the transfer is timed.
    media: { type: 'application/octet-stream', name: 'big.bin', ciphertext: media.ciphertext, nonce: media.nonce },
  };
}

// ---- in the pages ----

// Marks when the first data channel handed to this page opens (the joiner's side of the pairing),
// and notes when the app's channels last received a message until __benchStopWatching() (so that
// nothing of it is left on the channels while a transfer is timed).
function markChannelOpen() {
  window.__benchLastMessage = performance.now();
  let watching = true;
  const watched = [];
  const watch = (channel) => {
    if (!watching) return;
    const note = () => (window.__benchLastMessage = performance.now());
    channel.addEventListener('message', note);
    watched.push([channel, note]);
  };
  window.__benchStopWatching = () => {
    watching = false;
    for (const [channel, note] of watched.splice(0)) channel.removeEventListener('message', note);
  };
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('datachannel', ({ channel }) => {
        watch(channel);
        const mark = () => (window.__benchChannelOpen ??= performance.timeOrigin + performance.now());
        if (channel.readyState === 'open') mark();
        else channel.addEventListener('open', mark, { once: true });
      });
    }

    createDataChannel(...args) {
      const channel = super.createDataChannel(...args);
      watch(channel);
      return channel;
    }
  };
}

function withStore(mode, use) {
  return new Promise((done, fail) => {
    const open = indexedDB.open('team-pins');
    open.onerror = () => fail(open.error);
    open.onsuccess = () => {
      const db = open.result;
      const tx = db.transaction(['pins', 'teams'], mode);
      let result;
      Promise.resolve(use(tx)).then((value) => (result = value), fail);
      tx.oncomplete = () => {
        db.close();
        done(result);
      };
      tx.onerror = () => fail(tx.error);
    };
  });
}

const readSets = () =>
  window.__withStore('readonly', (tx) => new Promise((done) => (tx.objectStore('teams').getAll().onsuccess = (e) => done(e.target.result))));

function putPins(records) {
  return window.__withStore('readwrite', (tx) => {
    for (const record of records) tx.objectStore('pins').put(record);
  });
}

// Resolves with the time at which `probe` (a count over the pins store) first reaches `want`.
function waitForPins({ setId, pinId, want, timeout }) {
  return new Promise((done, fail) => {
    const open = indexedDB.open('team-pins');
    open.onerror = () => fail(open.error);
    open.onsuccess = () => {
      const db = open.result;
      const deadline = performance.now() + timeout;
      const poll = () => {
        const store = db.transaction('pins', 'readonly').objectStore('pins');
        const request = pinId ? store.count(pinId) : store.index('team_id').count(setId);
        request.onerror = () => fail(request.error);
        request.onsuccess = () => {
          if (request.result >= want) {
            const at = performance.timeOrigin + performance.now();
            db.close();
            done(at);
          } else if (performance.now() > deadline) {
            db.close();
            fail(new Error(`only ${request.result} of ${want} pins arrived`));
          } else {
            setTimeout(poll, 10);
          }
        };
      };
      poll();
    };
  });
}

// The stored attachment as the joiner holds it, reduced to its length, nonce and digest.
function storedAttachment(pinId) {
  return window.__withStore(
    'readonly',
    (tx) =>
      new Promise((done) => {
        tx.objectStore('pins').get(pinId).onsuccess = (e) => done(e.target.result?.media);
      }),
  ).then(async (media) => {
    if (!media) return undefined;
    const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(media.ciphertext));
    const hex = [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
    return { length: media.ciphertext.length, nonce: media.nonce, digest: hex };
  });
}

// The host's step of the timed attachment: the pin is in its store and drawn; now it goes out.
async function prepareAttachmentPin(record) {
  await new Promise((done, fail) => {
    const open = indexedDB.open('team-pins');
    open.onerror = () => fail(open.error);
    open.onsuccess = () => {
      const tx = open.result.transaction('pins', 'readwrite');
      tx.objectStore('pins').put(record);
      tx.oncomplete = () => {
        open.result.close();
        done();
      };
      tx.onerror = () => fail(tx.error);
    };
  });
  await window._loadPins();
  window.__benchRecord = record;
}

function sendAttachmentPin() {
  const at = performance.timeOrigin + performance.now();
  window._broadcast('new_pin', window.__benchRecord);
  delete window.__benchRecord;
  return at;
}

// ---- the bare channel ----

function waitForIce(pc) {
  return new Promise((done) => {
    if (pc.iceGatheringState === 'complete') return done();
    pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && done());
  });
}

async function rawOffer() {
  const pc = new RTCPeerConnection();
  const dc = pc.createDataChannel('bench-raw');
  window.__raw = { pc, dc };
  await pc.setLocalDescription(await pc.createOffer());
  await window.__waitForIce(pc);
  return pc.localDescription.sdp;
}

// The receiving side: answers, then counts what arrives until `total` characters are in.
async function rawAnswer({ sdp, total }) {
  const pc = new RTCPeerConnection();
  let received = 0;
  window.__raw = {
    pc,
    done: new Promise((done) => {
      pc.addEventListener('datachannel', ({ channel }) => {
        channel.addEventListener('message', (e) => {
          received += e.data.length;
          if (received >= total) done(performance.timeOrigin + performance.now());
        });
      });
    }),
  };
  await pc.setRemoteDescription({ type: 'offer', sdp });
  await pc.setLocalDescription(await pc.createAnswer());
  await window.__waitForIce(pc);
  return pc.localDescription.sdp;
}

async function rawConnect(sdp) {
  const { pc, dc } = window.__raw;
  await pc.setRemoteDescription({ type: 'answer', sdp });
  if (dc.readyState !== 'open') await new Promise((done) => dc.addEventListener('open', done, { once: true }));
}

// Sends `total` characters in messages of `size`, topping the channel's buffer up to `high` bytes
// whenever it falls to `low`.
function rawSend({ total, size, high, low }) {
  const { dc } = window.__raw;
  const piece = 'f'.repeat(size);
  dc.bufferedAmountLowThreshold = low;
  let left = total;
  const pump = () => {
    while (left > 0 && dc.bufferedAmount < high) {
      const n = Math.min(size, left);
      dc.send(n === size ? piece : piece.slice(0, n));
      left -= n;
    }
  };
  dc.addEventListener('bufferedamountlow', pump);
  const at = performance.timeOrigin + performance.now();
  pump();
  return at;
}

const rawDone = () => window.__raw.done;
const rawClose = () => window.__raw.pc.close();

// ---- driving ----


async function startInstance(browser) {
  // The camera permission lets the pages use raw 127.0.0.1 host candidates.
  const context = await browser.newContext({ viewport: { width: 1024, height: 768 }, permissions: ['camera'] });
  context.setDefaultTimeout(scaled(60_000));  // pairing's clicks and reads; Playwright's 30 s is short when loaded
  await context.addInitScript(markChannelOpen);
  // Helpers that the functions evaluated in the page call by name (evaluate sends only their own text).
  await context.addInitScript({ content: `window.__withStore = ${withStore}; window.__waitForIce = ${waitForIce};` });
  const page = await context.newPage();
  page.on('dialog', (dialog) => dialog.dismiss().catch(() => undefined)); // "… Add another peer?"
  page.on('pageerror', (error) => console.error(`page error: ${error.message}`));
  await page.goto(origin);
  await page.locator('#tabs-row .current-set-bar').waitFor({ state: 'attached', timeout: scaled(30_000) });
  return { context, page };
}

// Pairs the two by codes; resolves once the host has submitted the answer, with that moment.
async function pair(host, joiner) {
  await clickBar(host, 'host-group');
  const offer = await host.locator('#qr-host-ct').inputValue();
  await clickBar(joiner, 'join-peer');
  await joiner.click('#qr-join-paste');
  await joiner.fill('#paste-area', offer);
  await joiner.click('#paste-go');
  const answer = await joiner.locator('#qr-ans-ta').inputValue();
  await joiner.click('#qr-ans-close');
  await host.click('#qr-host-paste');
  await host.fill('#paste-area', answer);
  return host.evaluate(() => {
    const at = performance.timeOrigin + performance.now();
    document.getElementById('paste-go').click();
    return at;
  });
}

// Waits until neither page's channels have received anything for QUIET_MS, then stops watching them.
async function settle(...pages) {
  await pollUntil(
    'the pushes after pairing to end',
    async () => {
      const idle = await Promise.all(pages.map((page) => page.evaluate(() => performance.now() - window.__benchLastMessage)));
      return Math.min(...idle) >= QUIET_MS ? true : undefined;
    },
    { timeout: STEP_TIMEOUT, every: 100 },
  );
  await Promise.all(pages.map((page) => page.evaluate(() => window.__benchStopWatching())));
}

async function oneRun(browser) {
  const host = await startInstance(browser);
  const joiner = await startInstance(browser);
  try {
    const [set] = await host.page.evaluate(readSets);
    const dek = core.unwrap_dek(set.wrapped_dek, set.secret_key);
    await host.page.evaluate(putPins, sealPins(set.team_id, dek, PIN_COUNT));

    // 1,000 pins.
    const arrived = joiner.page.evaluate(waitForPins, { setId: set.team_id, want: PIN_COUNT, timeout: STEP_TIMEOUT });
    const answeredAt = await pair(host.page, joiner.page);
    const pinsAt = await arrived;
    const openedAt = await joiner.page.evaluate(() => window.__benchChannelOpen);
    await settle(host.page, joiner.page);

    // One pin with a 10 MiB attachment.
    const record = sealAttachmentPin(set.team_id, dek);
    dek.fill(0);
    const messageChars = JSON.stringify({ type: 'new_pin', data: { ...record, team_id: set.team_id, ts: Date.now() } }).length;
    await host.page.evaluate(prepareAttachmentPin, record);
    const stored = joiner.page.evaluate(waitForPins, { pinId: record.pin_id, want: 1, timeout: STEP_TIMEOUT });
    const sentAt = await host.page.evaluate(sendAttachmentPin);
    const storedAt = await stored;
    const held = await joiner.page.evaluate(storedAttachment, record.pin_id);
    const expected = createHash('sha256').update(record.media.ciphertext).digest('hex');
    if (!held || held.length !== record.media.ciphertext.length || held.nonce !== record.media.nonce || held.digest !== expected) {
      throw new Error('the attachment did not arrive whole');
    }

    // Bare channels between the same two pages.
    const rawRun = async (send) => {
      const offerSdp = await host.page.evaluate(rawOffer);
      const answerSdp = await joiner.page.evaluate(rawAnswer, { sdp: offerSdp, total: RAW_TEXT });
      await host.page.evaluate(rawConnect, answerSdp);
      const rawEnd = joiner.page.evaluate(rawDone);
      const rawStart = await host.page.evaluate(rawSend, { total: RAW_TEXT, ...send });
      const rawEndAt = await timed(rawEnd, STEP_TIMEOUT, "the raw channel's last message");
      await Promise.all([host.page.evaluate(rawClose), joiner.page.evaluate(rawClose)]);
      return (rawEndAt - rawStart) / 1000;
    };
    const rawSeconds = await rawRun({ size: RAW_MESSAGE, high: 8 * MIB, low: 4 * MIB });
    const rawSmallSeconds = await rawRun({ size: RAW_SMALL_MESSAGE, high: 4 * MIB, low: MIB });

    return {
      pinsFromAnswer: pinsAt - answeredAt,
      pinsFromOpen: openedAt === undefined ? NaN : pinsAt - openedAt,
      appSeconds: (storedAt - sentAt) / 1000,
      appMiB: messageChars / MIB,
      rawSeconds,
      rawSmallSeconds,
      rawMiB: RAW_TEXT / MIB,
    };
  } finally {
    await host.context.close();
    await joiner.context.close();
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// ---- runs ----

// A run that fails is reported and left out of the medians; the table says how many failed.
const { failures, attempt } = failureLog();
const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: [...chromiumArgs, '--allow-loopback-in-peer-connection'],
});
const runs = [];
try {
  for (let run = 0; run < RUNS; run += 1) {
    const r = await attempt(`run ${run + 1}`, () => oneRun(browser));
    if (!r) continue;
    runs.push(r);
    console.error(
      `run ${run + 1}: ${PIN_COUNT} pins ${r.pinsFromOpen.toFixed(0)} ms from channel open (${r.pinsFromAnswer.toFixed(0)} ms from answer); ` +
        `attachment ${(r.appMiB / r.appSeconds).toFixed(1)} MiB/s; raw ${(r.rawMiB / r.rawSeconds).toFixed(1)} MiB/s`,
    );
  }
} finally {
  await browser.close();
  server.close();
}

// ---- report ----

const appRate = median(runs.map((r) => r.appMiB / r.appSeconds));
const rawRate = median(runs.map((r) => r.rawMiB / r.rawSeconds));
const col = (text, width) => String(text).padStart(width);
console.log(`Sync over loopback (median of ${runs.length} runs)${runs.length < RUNS ? `  FAILED ${RUNS - runs.length} of ${RUNS} runs` : ''}`);
console.log(`${'transfer'.padEnd(34)}${col('MiB', 8)}${col('seconds', 10)}${col('MiB/s', 9)}`);
console.log(
  `${'app: pin with 10 MiB attachment'.padEnd(34)}${col(median(runs.map((r) => r.appMiB)).toFixed(1), 8)}` +
    `${col(median(runs.map((r) => r.appSeconds)).toFixed(2), 10)}${col(appRate.toFixed(1), 9)}`,
);
console.log(
  `${'raw data channel, 64 KiB (floor)'.padEnd(34)}${col(median(runs.map((r) => r.rawMiB)).toFixed(1), 8)}` +
    `${col(median(runs.map((r) => r.rawSeconds)).toFixed(2), 10)}${col(rawRate.toFixed(1), 9)}`,
);
const rawSmallRate = median(runs.map((r) => r.rawMiB / r.rawSmallSeconds));
console.log(
  `${'raw, 15,000-character messages'.padEnd(34)}${col(median(runs.map((r) => r.rawMiB)).toFixed(1), 8)}` +
    `${col(median(runs.map((r) => r.rawSmallSeconds)).toFixed(2), 10)}${col(rawSmallRate.toFixed(1), 9)}`,
);
console.log(`app / raw (64 KiB): ${(appRate / rawRate).toFixed(2)} (goal at least 0.50: ${appRate / rawRate >= 0.5 ? 'met' : 'missed'})`);
console.log(
  `${PIN_COUNT} pins to the joiner's store: ${median(runs.map((r) => r.pinsFromOpen)).toFixed(0)} ms from channel open, ` +
    `${median(runs.map((r) => r.pinsFromAnswer)).toFixed(0)} ms from the answer submitted`,
);
if (failures.length > 0) {
  console.error(`\n${failures.length} failed:\n  ${failures.join('\n  ')}`);
  process.exit(1);
}
