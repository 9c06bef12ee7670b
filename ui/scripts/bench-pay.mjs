#!/usr/bin/env node
// Speed of the pay sheet and the language switch under a 4x CPU slowdown in headless Chromium,
// and the size of the sign-in route's chunk, on the browser tests' build:
//   node scripts/bench-pay.mjs [dist-e2e]
// Goals: the pay sheet shown 100 ms after the press (its offer loaded when it was created); a
// locale not loaded before, every visible text replaced 150 ms after the choice; the sign-in
// route's own chunk at most 30 KB Brotli. Each time is printed with a blank page's load in the
// same run as the reference, and the ratio to its goal.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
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
const SIGNED_IN = {
  token: 'demo-token',
  userinfo: JSON.stringify({ userInfo: { email: 'demo@example.com' } }),
};
const french = JSON.parse(fs.readFileSync(path.join(here, '../src/locales/fr.json'), 'utf8'));

const brotli = (file) =>
  zlib.brotliCompressSync(fs.readFileSync(file), {
    params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 },
  }).length;
const assets = path.join(dist, 'assets');
const loginFiles = fs.readdirSync(assets).filter((f) => /^LoginPage-.*\.(js|css)$/.test(f));
const loginJs = loginFiles
  .filter((f) => f.endsWith('.js'))
  .reduce((n, f) => n + brotli(path.join(assets, f)), 0);
const loginCss = loginFiles
  .filter((f) => f.endsWith('.css'))
  .reduce((n, f) => n + brotli(path.join(assets, f)), 0);
// What entering the route fetches besides its own chunk: the shared chunks it imports, not the entry.
const shared = new Set();
for (const f of loginFiles.filter((x) => x.endsWith('.js'))) {
  const text = fs.readFileSync(path.join(assets, f), 'utf8');
  for (const m of text.matchAll(/(?:from|import)\s*"\.\/([^"]+\.js)"/g))
    if (!m[1].startsWith('index-')) shared.add(m[1]);
}
const sharedJs = [...shared].reduce((n, f) => n + brotli(path.join(assets, f)), 0);

// Time from a click in the page to the first frame after `done()` holds, measured inside the page.
function clickUntil(page, selector, done, args) {
  return page.evaluate(
    async ([sel, body, a]) => {
      const check = new Function('a', body);
      const start = performance.now();
      document.querySelector(sel).click();
      for (;;) {
        await new Promise((r) => requestAnimationFrame(() => r()));
        if (check(a)) return performance.now() - start;
        if (performance.now() - start > 10000)
          throw new Error(`never reached after clicking ${sel}`);
      }
    },
    [selector, `return (${done.toString()})(a);`, args],
  );
}

const [browser, service, server, bundle] = await Promise.all([
  launchChromium(),
  startService(),
  serveDist(dist),
  fakeHostBundle(),
]);
const results = { blank: [], pay: [], locale: [] };
try {
  for (let i = 0; i < RUNS; i++) {
    const p = await openPage(browser, service, bundle, { storage: SIGNED_IN });
    const cdp = await p.context.newCDPSession(p.page);
    await p.page.goto(`${PAGE_ORIGIN}/__blank__`);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
    await p.page.reload();
    results.blank.push(
      await p.page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventEnd),
    );
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
    await p.page.goto(`${PAGE_ORIGIN}/userinfo`);
    await p.page.waitForSelector('[data-test="plan-link"]');
    // The sheet exists once its offer has been asked for and answered.
    await p.page.waitForFunction(() =>
      performance
        .getEntriesByType('resource')
        .some((e) => /\/packages(\?|$)/.test(e.name) && e.responseEnd > 0),
    );
    await p.page.waitForTimeout(300);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
    for (let k = 0; k < 2; k++) {
      results.pay.push(
        await clickUntil(p.page, '[data-test="plan-link"]', () =>
          Boolean(document.querySelector('[data-testid="pay-period-annually"]')),
        ),
      );
      await p.page.click('[data-testid="pay-close"]');
    }
    await p.context.close();

    // A fresh context each time, so the French catalogue has never been loaded.
    const q = await openPage(browser, service, bundle, { storage: SIGNED_IN });
    const qcdp = await q.context.newCDPSession(q.page);
    await q.page.goto(`${PAGE_ORIGIN}/setting`);
    await q.page.waitForSelector('[data-testid="setting-page"]');
    await q.page.click('[data-testid="setting-language"]');
    await q.page.waitForSelector('[data-testid="language-page"]');
    await qcdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
    results.locale.push(
      await clickUntil(
        q.page,
        '[data-testid="language-fr"]',
        (texts) => {
          const title = document.querySelector('.header-bar__title')?.textContent?.trim();
          const follow = document
            .querySelector('[data-testid="language-auto"] span')
            ?.textContent?.trim();
          return title === texts.title && follow === texts.follow;
        },
        { title: french.language.language, follow: french.language.followSystem },
      ),
    );
    await q.context.close();
  }
} finally {
  await browser.close();
  await service.stop();
  server.close();
}

for (const [name, goal, values] of [
  ['pay sheet shown after the press', 100, results.pay],
  ['new locale, visible texts replaced', 150, results.locale],
]) {
  const m = median(values);
  console.log(
    `${name.padEnd(38)} ${m.toFixed(0).padStart(5)} ms  goal ${goal} ms  ratio ${(m / goal).toFixed(2)}`,
  );
}
console.log(
  `${'sign-in route chunk (Brotli)'.padEnd(38)} ${(loginJs / 1024).toFixed(1).padStart(5)} KB  goal 30 KB  ratio ${(loginJs / 30720).toFixed(2)}  (its CSS ${(loginCss / 1024).toFixed(1)} KB, shared chunks it loads ${(sharedJs / 1024).toFixed(1)} KB)`,
);
console.log(
  `${'reference: blank page load'.padEnd(38)} ${median(results.blank).toFixed(0).padStart(5)} ms  (4x CPU slowdown, median of ${RUNS})`,
);
