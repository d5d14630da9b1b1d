// Start-up benchmark: time from navigation to the first drawn chrome (`.current-set-bar` in the
// document), measured inside the page against its navigation start. Cold runs use a fresh browser
// profile each (empty HTTP cache, no compiled code); warm runs reload the same profile. Each size
// is measured with 1 stored set and with 200 (copies of one real set's keys under new ids).
// Run from web/ after a build, in a loopback-only network namespace:
//   unshare -n sh -c 'ip link set lo up && exec node bench/startup.bench.mjs'
import { failureLog, launchChromium, requireLoopbackOnly, scaled, serveDist } from './bench_support.mjs';

const COLD_RUNS = Number(process.env.BENCH_RUNS ?? 7);
const RELOADS_PER_PROFILE = 2;
const SET_COUNTS = [1, 200];
const BLANK_PATH = '/__bench_blank';
// The database goes on writing out a fresh seed for a while after its transaction completes;
// without this pause the 200-set cold runs measured that (about 1.4x instead of about 1.1x). Nothing
// signals the end of that writing, so the pause stretches with the machine's deadlines.
const SEED_SETTLE_MS = scaled(1000);
const START_TIMEOUT = scaled(30_000);

requireLoopbackOnly('startup.bench.mjs');
// The empty page of the same origin seeds storage without starting the app.
const { origin, server } = await serveDist('startup.bench.mjs', { [BLANK_PATH]: '<!doctype html><title>seed</title>' });
const browser = await launchChromium();

// Marks the moment the chrome first exists, in the page's own clock (0 = navigation start).
function markChromeDrawn() {
  if (location.pathname === '/__bench_blank') return;
  const found = () => {
    if (!document.querySelector('#tabs-row .current-set-bar')) return false;
    window.__chromeDrawnAt = performance.now();
    return true;
  };
  const observer = new MutationObserver(() => {
    if (found()) observer.disconnect();
  });
  observer.observe(document, { childList: true, subtree: true });
}

async function newContext() {
  const context = await browser.newContext({ viewport: { width: 1024, height: 768 } });
  context.setDefaultTimeout(START_TIMEOUT);  // navigations and clicks: Playwright's 30 s is too short when loaded
  await context.addInitScript(markChromeDrawn);
  return context;
}

async function chromeDrawnAt(page) {
  const handle = await page.waitForFunction(
    () =>
      window.__chromeDrawnAt ??
      (document.querySelector('#map-container > p')?.textContent?.startsWith('Failed:')
        ? document.querySelector('#map-container > p').textContent
        : undefined),
    undefined,
    { timeout: START_TIMEOUT, polling: 20 },
  );
  const value = await handle.jsonValue();
  if (typeof value !== 'number') throw new Error(`the app did not start: ${value}`);
  return value;
}

// Writes the store as the app's schema (database "team-pins", version 4) with `count` sets.
async function seed(page, template, count) {
  await page.evaluate(
    ({ template, count }) =>
      new Promise((done, fail) => {
        const open = indexedDB.open('team-pins', 4);
        open.onupgradeneeded = () => {
          const db = open.result;
          db.createObjectStore('pins', { keyPath: 'pin_id' }).createIndex('team_id', 'team_id', { unique: false });
          db.createObjectStore('drawings', { keyPath: 'drawing_id' }).createIndex('team_id', 'team_id', { unique: false });
          db.createObjectStore('teams', { keyPath: 'team_id' });
          db.createObjectStore('profile', { keyPath: 'key' });
          db.createObjectStore('settings', { keyPath: 'team_id' });
          db.createObjectStore('known_peers', { keyPath: 'user_id' });
        };
        open.onerror = () => fail(open.error);
        open.onsuccess = () => {
          const db = open.result;
          const tx = db.transaction('teams', 'readwrite');
          const teams = tx.objectStore('teams');
          teams.put(template);
          for (let i = 1; i < count; i += 1) teams.put({ ...template, team_id: crypto.randomUUID(), name: `Map ${i}` });
          tx.oncomplete = () => {
            db.close();
            localStorage.setItem('activeSet', template.team_id);
            done();
          };
          tx.onerror = () => fail(tx.error);
        };
      }),
    { template, count },
  );
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// ---- runs ----

// A run that fails is reported and left out of its median; the table marks the rows it belongs to.
const { failures, attempt } = failureLog();
const failedRuns = {};
const markFailed = (row) => (failedRuns[row] = (failedRuns[row] ?? 0) + 1);

// The first stored set of the page's origin, once the app has written it.
function firstStoredSet(timeout) {
  return new Promise((done, fail) => {
    const deadline = performance.now() + timeout;
    const poll = () => {
      const open = indexedDB.open('team-pins');
      open.onerror = () => fail(open.error);
      open.onsuccess = () => {
        const db = open.result;
        const request = db.transaction('teams', 'readonly').objectStore('teams').getAll();
        request.onsuccess = () => {
          db.close();
          if (request.result.length > 0) done(request.result[0]);
          else if (performance.now() > deadline) fail(new Error(`no set stored within ${timeout / 1000} s`));
          else setTimeout(poll, 50);
        };
      };
    };
    poll();
  });
}

// First starts (empty store); the first one also yields a real set to copy.
const firstStart = [];
let template;
for (let run = 0; run < COLD_RUNS; run += 1) {
  const context = await newContext();
  try {
    (await attempt(`run ${run + 1} first start`, async () => {
      const page = await context.newPage();
      await page.goto(`${origin}/`, { waitUntil: 'commit' });
      firstStart.push(await chromeDrawnAt(page));
      template ??= await page.evaluate(firstStoredSet, START_TIMEOUT);
      return true;
    })) ?? markFailed('first');
  } finally {
    await context.close();
  }
}

// The sizes take turns run by run, so that a slower stretch of a shared machine hits both alike.
const samples = Object.fromEntries(SET_COUNTS.map((count) => [count, { cold: [], warm: [] }]));
for (let run = 0; run < COLD_RUNS && template; run += 1) {
  for (const count of SET_COUNTS) {
    const context = await newContext();
    try {
      const page = await context.newPage();
      const cold = await attempt(`run ${run + 1} cold, ${count} sets`, async () => {
        await page.goto(`${origin}${BLANK_PATH}`);
        await seed(page, template, count);
        await page.waitForTimeout(SEED_SETTLE_MS);
        await page.goto(`${origin}/`, { waitUntil: 'commit' });
        samples[count].cold.push(await chromeDrawnAt(page));
        return true;
      });
      if (!cold) {
        markFailed(`cold ${count}`);
        continue;
      }
      for (let reload = 0; reload < RELOADS_PER_PROFILE; reload += 1) {
        const warm = await attempt(`run ${run + 1} reload ${reload + 1}, ${count} sets`, async () => {
          await page.reload({ waitUntil: 'commit' });
          samples[count].warm.push(await chromeDrawnAt(page));
          return true;
        });
        if (!warm) markFailed(`warm ${count}`);
      }
    } finally {
      await context.close();
    }
  }
}
if (!template) failures.push('no stored set to copy: the runs with stored sets were skipped');
const results = Object.fromEntries(
  SET_COUNTS.map((count) => [
    count,
    { cold: median(samples[count].cold), warm: median(samples[count].warm), warmRuns: samples[count].warm.length },
  ]),
);

await browser.close();
server.close();

// ---- report ----

const ms = (value) => (Number.isNaN(value) ? '—' : `${value.toFixed(1)} ms`).padStart(10);
const ratio = (a, b) => (Number.isNaN(a / b) ? '—' : `${(a / b).toFixed(2)}`).padStart(8);
// "FAILED" and how many runs of the row's figures failed, after the row.
const marks = (...rows) => {
  const parts = rows.filter((row) => failedRuns[row]).map((row) => `${row}: ${failedRuns[row]}`);
  return parts.length ? `  FAILED runs (${parts.join(', ')})` : '';
};
const [small, large] = SET_COUNTS;
console.log(`Start-up to first drawn chrome (median; cold: ${COLD_RUNS} fresh profiles, warm: ${results[small].warmRuns} reloads)`);
console.log(`${''.padEnd(22)}${`${small} set`.padStart(10)}${`${large} sets`.padStart(10)}${`${large}/${small}`.padStart(8)}`);
for (const kind of ['cold', 'warm']) {
  const label = kind === 'cold' ? 'cold (fresh profile)' : 'warm (reload)';
  const row = `${label.padEnd(22)}${ms(results[small][kind])}${ms(results[large][kind])}${ratio(results[large][kind], results[small][kind])}`;
  console.log(row + (template ? marks(`${kind} ${small}`, `${kind} ${large}`) : '  FAILED: not run, no stored set to copy'));
}
console.log(`${'first start (empty)'.padEnd(22)}${ms(median(firstStart))}${marks('first')}`);
if (failures.length > 0) {
  console.error(`\n${failures.length} failed:\n  ${failures.join('\n  ')}`);
  process.exit(1);
}
