#!/usr/bin/env node
// Page speed under a 4x CPU slowdown in headless Chromium, on the browser tests' build:
//   node scripts/bench.mjs [dist-e2e]
// Goals: built page to the main control visible 500 ms; switch between kept-alive tabs 50 ms;
// first entry of a lazy route 200 ms. Each figure is printed with the same measure of a blank
// page in this run as the reference, and the ratio to its goal.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  PAGE_ORIGIN,
  fakeHostBundle,
  launchChromium,
  openPage,
  serveDist,
  startService,
} from '../tests/e2e/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.resolve(process.argv[2] ?? path.join(here, '../dist-e2e'));
const RUNS = 5;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const [browser, service, server, bundle] = await Promise.all([
  launchChromium(),
  startService(),
  serveDist(dist),
  fakeHostBundle(),
]);
const results = { load: [], blank: [], tab: [], lazy: [] };
try {
  for (let i = 0; i < RUNS; i++) {
    const p = await openPage(browser, service, bundle, {
      storage: {
        token: 'demo-token',
        userinfo: JSON.stringify({ userInfo: { email: 'demo@example.com' } }),
      },
    });
    // When the control is painted, taken inside the page: the first frame whose layout shows the
    // control is found in its animation callback, which runs just before that frame's style, layout
    // and paint; a user-blocking task posted from there runs right after the frame, ahead of the
    // timers the page queued for after its paint. Nothing runs per frame before the control is in
    // the document, so the measuring does not compete with the load it measures.
    await p.context.addInitScript(() => {
      const SELECTOR = '[data-testid="connect-control"]';
      const painted = () => {
        window.__controlPaintedAt = performance.now();
      };
      const frame = () => {
        const el = document.querySelector(SELECTOR);
        if (!el || el.getClientRects().length === 0) {
          requestAnimationFrame(frame);
          return;
        }
        if (globalThis.scheduler?.postTask)
          scheduler.postTask(painted, { priority: 'user-blocking' });
        else setTimeout(painted, 0);
      };
      const watch = new MutationObserver(() => {
        if (!document.querySelector(SELECTOR)) return;
        watch.disconnect();
        requestAnimationFrame(frame);
      });
      watch.observe(document, { childList: true, subtree: true });
    });
    const cdp = await p.context.newCDPSession(p.page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
    // Read through the protocol, not page.evaluate: that makes Playwright compile its own large
    // helper script in the page, on the page's main thread, in the middle of the start measured.
    const read = async (expression) =>
      (await cdp.send('Runtime.evaluate', { expression, returnByValue: true })).result.value;
    await p.page.goto(`${PAGE_ORIGIN}/__blank__`);
    results.blank.push(await read("performance.getEntriesByType('navigation')[0].loadEventEnd"));
    await p.page.goto(`${PAGE_ORIGIN}/main`, { waitUntil: 'commit' });
    let visibleAt;
    for (let waited = 0; visibleAt === undefined && waited < 20000; waited += 100) {
      await new Promise((r) => setTimeout(r, 100));
      visibleAt = await read('window.__controlPaintedAt');
    }
    if (visibleAt === undefined) throw new Error('the main control never became visible');
    results.load.push(visibleAt);
    // Visit both tabs once, so the switches measured below are between kept-alive pages.
    await p.page.evaluate(() => window.__OSTRAND_TEST__.router.push('/usage'));
    await p.page.waitForTimeout(300);
    for (const tab of ['main', 'usage']) {
      results.tab.push(
        await p.page.evaluate(async (name) => {
          const start = performance.now();
          await window.__OSTRAND_TEST__.router.push(`/${name}`);
          await new Promise((r) => requestAnimationFrame(() => r()));
          return performance.now() - start;
        }, tab),
      );
    }
    results.lazy.push(
      await p.page.evaluate(async () => {
        const start = performance.now();
        await window.__OSTRAND_TEST__.router.push('/invite-friend');
        await new Promise((r) => requestAnimationFrame(() => r()));
        return performance.now() - start;
      }),
    );
    await p.context.close();
  }
} finally {
  await browser.close();
  await service.stop();
  server.close();
}

const blank = median(results.blank);
for (const [name, goal, values] of [
  ['built page to main control visible', 500, results.load],
  ['switch between kept-alive tabs', 50, results.tab],
  ['first entry of a lazy route', 200, results.lazy],
]) {
  const m = median(values);
  console.log(
    `${name.padEnd(38)} ${m.toFixed(0).padStart(5)} ms  goal ${goal} ms  ratio ${(m / goal).toFixed(2)}`,
  );
}
console.log(
  `${'reference: blank page load'.padEnd(38)} ${blank.toFixed(0).padStart(5)} ms  (4x CPU slowdown, median of ${RUNS})`,
);
