// Pins benchmark: what opening the sealed payloads adds to a redraw of the open set's pins.
// For 1,000 and 5,000 pins, `_loadPins` is timed in the page twice per round:
//   opened — every record was just resealed (new ciphertext), so every payload is opened again;
//   floor  — the same records once more: nothing changed, nothing is opened, every marker is
//            still removed and drawn again.
// Each time runs until the frame after the redraw has been painted, after a forced collection. Then one edit through the Edit
// dialog in the 5,000-pin set, from Save to its history entry (seal, store, full redraw).
// Run from web/ after a build (and after the crypto core's build), loopback-only:
//   unshare -n sh -c 'ip link set lo up && exec node bench/pins.bench.mjs'
import { readFile } from 'node:fs/promises';
import { definePinsShown, failureLog, launchChromium, putInStore, readSets, requireLoopbackOnly, scaled, serveDist } from './bench_support.mjs';
import loadCore from '../../build/wasm/e2e_core.mjs';

const ROUNDS = Number(process.env.BENCH_RUNS ?? 7);
const EDIT_RUNS = 5;
const PIN_COUNTS = [1000, 5000];
const STEP_TIMEOUT = scaled(60_000);
const PALETTE = ['#ef4444', '#f97316', '#eab308', '#16a34a', '#2563eb', '#7c3aed', '#ec4899', '#6b7280'];

const wasmBinary = await readFile(new URL('../../build/wasm/e2e_core_impl.wasm', import.meta.url));

requireLoopbackOnly('pins.bench.mjs');
const { origin: serverOrigin, server } = await serveDist('pins.bench.mjs');
const origin = `${serverOrigin}/`;

// ---- sealing in Node with the page's own set keys ----

const core = await loadCore({ wasmBinary });

// Pins spread over the start view, each sealed twice (two variants with different ciphertexts).
function sealPins(setId, dek, count) {
  const variants = [[], []];
  for (let i = 0; i < count; i += 1) {
    const pinId = core.generate_uuid();
    const title = `Pin ${i}`;
    const note = `A note for pin number ${i}, somewhere on the map`;
    const lat = 40 + Math.random() * 20;
    const lng = -20 + Math.random() * 40;
    const color = PALETTE[i % PALETTE.length];
    for (const variant of variants) {
      const sealed = core.encrypt_pin_data(title, note, lat, lng, color, dek);
      variant.push({ pin_id: pinId, team_id: setId, ciphertext: sealed.ciphertext, nonce: sealed.nonce });
    }
  }
  return variants;
}

// ---- in the page ----

const storeCall = (page, fn, arg) => page.evaluate(fn, arg);



// One redraw, until the frame after it has been painted; also the script part alone.
function timeRedraw() {
  // Garbage of the previous draw is collected first, so that no run pays for the one before.
  window.gc?.();
  return new Promise((done, fail) => {
    const start = performance.now();
    window._loadPins().then(() => {
      const script = performance.now() - start;
      const markers = window.__pinsShown();
      requestAnimationFrame(() => setTimeout(() => done({ total: performance.now() - start, script, markers }), 0));
    }, fail);
  });
}

// One edit through the Edit dialog: Save to the history entry.
function timeEdit({ pinId, title, timeout }) {
  return new Promise((done, fail) => {
    const trigger = document.createElement('button');
    trigger.className = 'edit-pin-btn';
    trigger.dataset.pid = pinId;
    document.body.appendChild(trigger);
    trigger.click();
    trigger.remove();
    const waitForDialog = () => {
      const input = document.getElementById('edit-pin-title');
      if (!input) return void (waiting && setTimeout(waitForDialog, 5));
      input.value = title;
      const history = document.getElementById('history-panel');
      const observer = new MutationObserver(() => {
        if (!history.textContent.includes(`Pin edited: ${title}`)) return;
        observer.disconnect();
        requestAnimationFrame(() => setTimeout(() => done(performance.now() - start), 0));
      });
      observer.observe(history, { childList: true, subtree: true, characterData: true });
      const start = performance.now();
      document.getElementById('edit-pin-save').click();
    };
    let waiting = true;
    setTimeout(() => {
      waiting = false;
      fail(new Error(`edit did not finish within ${timeout / 1000} s`));
    }, timeout);
    waitForDialog();
  });
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// ---- runs ----

// A step that fails is reported and the others still run; its rows say FAILED.
const { failures, attempt } = failureLog();
const browser = await launchChromium();
const context = await browser.newContext({ viewport: { width: 1024, height: 768 } });
context.setDefaultTimeout(STEP_TIMEOUT);
const page = await context.newPage();
await page.addInitScript(definePinsShown);
await page.goto(origin);
await page.locator('#tabs-row .current-set-bar').waitFor({ state: 'attached', timeout: STEP_TIMEOUT });
const [set] = await storeCall(page, readSets);
const dek = core.unwrap_dek(set.wrapped_dek, set.secret_key);

const results = {};
const editTimes = [];
for (const count of PIN_COUNTS) {
  const [a, b] = sealPins(set.team_id, dek, count);
  const seeded = await attempt(`${count} pins: seeding and first draw`, async () => {
    await storeCall(page, putInStore, { name: 'pins', records: a, clear: true });
    await page.evaluate(timeRedraw); // first draw: warms the code paths
    return true;
  });
  if (!seeded) continue;
  const opened = [];
  const floor = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    await attempt(`${count} pins: round ${round + 1}`, async () => {
      // Resealed records: the next redraw opens every payload; the one after opens none.
      await storeCall(page, putInStore, { name: 'pins', records: round % 2 ? a : b });
      const cold = await page.evaluate(timeRedraw);
      const warm = await page.evaluate(timeRedraw);
      if (cold.markers !== count || warm.markers !== count) {
        throw new Error(`drew ${cold.markers}/${warm.markers} markers, expected ${count}`);
      }
      opened.push(cold);
      floor.push(warm);
    });
  }
  if (opened.length > 0) {
    results[count] = {
      opened: median(opened.map((r) => r.total)),
      floor: median(floor.map((r) => r.total)),
      openedScript: median(opened.map((r) => r.script)),
      floorScript: median(floor.map((r) => r.script)),
      failed: ROUNDS - opened.length,
    };
  }
  if (count === PIN_COUNTS.at(-1)) {
    for (let run = 0; run < EDIT_RUNS; run += 1) {
      await attempt(`edit ${run + 1}`, async () => {
        editTimes.push(await page.evaluate(timeEdit, { pinId: a[run * 7].pin_id, title: `Edited ${run}`, timeout: STEP_TIMEOUT }));
      });
    }
  }
}
dek.fill(0);
await browser.close();
server.close();

// ---- report ----

const ms = (value) => `${value.toFixed(1)} ms`.padStart(11);
console.log(`Pins redraw (median of ${ROUNDS}; until the next frame is painted; script part in brackets)`);
console.log(`${'pins'.padEnd(8)}${'opened'.padStart(11)}${'floor'.padStart(11)}${'ratio'.padStart(8)}    script: opened / floor / ratio`);
for (const count of PIN_COUNTS) {
  const r = results[count];
  if (!r) {
    console.log(`${String(count).padEnd(8)}${'FAILED'.padStart(11)}`);
    continue;
  }
  console.log(
    `${String(count).padEnd(8)}${ms(r.opened)}${ms(r.floor)}${(r.opened / r.floor).toFixed(2).padStart(8)}` +
      `    [${r.openedScript.toFixed(1)} / ${r.floorScript.toFixed(1)} / ${(r.openedScript / r.floorScript).toFixed(2)}]` +
      (r.failed ? `  FAILED ${r.failed} of ${ROUNDS} rounds` : ''),
  );
}
const edits = editTimes.length ? `${median(editTimes).toFixed(1)} ms` : 'FAILED';
const editsFailed = editTimes.length && editTimes.length < EDIT_RUNS ? `  FAILED ${EDIT_RUNS - editTimes.length} of ${EDIT_RUNS}` : '';
console.log(`one edit in ${PIN_COUNTS.at(-1)} pins (Save to history entry, median of ${EDIT_RUNS}): ${edits}${editsFailed}`);
if (failures.length > 0) {
  console.error(`\n${failures.length} failed:\n  ${failures.join('\n  ')}`);
  process.exit(1);
}
