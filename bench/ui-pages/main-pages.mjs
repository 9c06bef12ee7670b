// Speed of the main and node pages in headless Chromium at 4x CPU slowdown (not a test).
//   node bench/ui-pages/main-pages.mjs [--dist ui/dist-e2e ...] [--runs 1] [--idle-seconds 60]
// Prints each figure with its goal and the ratio to an empty page measured in the same run. With
// several --dist folders (e.g. a build before and after a change) and --runs N, the builds take
// turns run by run and each figure is printed as the median of each build's runs.
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { fileURLToPath } from 'node:url';
import {
  PAGE_ORIGIN,
  fakeHostBundle,
  launchChromium,
  openPage,
  serveDist,
  startService,
} from '../../ui/tests/e2e/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { values } = parseArgs({
  options: {
    dist: { type: 'string', multiple: true },
    'idle-seconds': { type: 'string' },
    runs: { type: 'string' },
  },
});
const dists = values.dist ?? [path.join(here, '../../ui/dist-e2e')];
const idleSeconds = Number(values['idle-seconds'] ?? 60);
const runs = Math.max(1, Number(values.runs ?? 1));
const SLOWDOWN = 4;

const locations = (n) =>
  Array.from({ length: n }, (_, i) => ({
    loc_id: i + 1,
    group_id: 1,
    loc: `Location ${i + 1}`,
    group: 'Standard',
    loc_flag_url: '',
    distance: 100 + i,
    node: [{ id: i + 1, url: `wss://node-${i + 1}:443` }],
  }));

const [browser, service, bundle] = await Promise.all([
  launchChromium(),
  startService(),
  fakeHostBundle(),
]);
const storage = {
  token: 'demo-token',
  userinfo: JSON.stringify({ userInfo: { email: 'demo@example.com' } }),
};

async function open(locs, host = {}) {
  service.state.locations = locs;
  service.tokens.set('demo-token', { email: 'demo@example.com' });
  const p = await openPage(browser, service, bundle, { storage, host });
  const cdp = await p.context.newCDPSession(p.page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: SLOWDOWN });
  await cdp.send('Performance.enable');
  await p.page.goto(`${PAGE_ORIGIN}/main`);
  await p.page.waitForSelector('[data-testid="node-row"] .location-row');
  await p.page.waitForLoadState('networkidle');
  return { ...p, cdp };
}

// In the page: resolves once the frame that shows the document as it is now has been drawn. The
// frame's animation callbacks run just before its style, layout and paint; a user-blocking task
// posted from there runs right after that frame, ahead of the timers the page itself queued for
// after its paint (a plain timer would wait for those too).
const AFTER_FRAME = `window.__afterFrame = () => new Promise((resolve) => requestAnimationFrame(() => {
  if (globalThis.scheduler?.postTask) scheduler.postTask(() => resolve(performance.now()), { priority: 'user-blocking' });
  else setTimeout(() => resolve(performance.now()), 0);
}));`;

/**
 * Milliseconds from a press on `selector` (a real click through the browser's input, timed from
 * the click event's own time stamp, i.e. the button's release) to the end of the first frame drawn once `drawn(arg)` (a
 * condition on the document, checked on every change) holds.
 */
async function pressUntilDrawn(page, selector, drawn, arg = null) {
  // The mouse itself, not a locator's click (that would run Playwright's own checks in the page
  // inside the time measured); pointed and pressed first, as a hand is, and timed from the release.
  const box = await page.locator(selector).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.evaluate(AFTER_FRAME);
  await page.mouse.down();
  await page.evaluate(() => window.__afterFrame());
  await page.evaluate(
    ([drawnSource, drawnArg]) => {
      const condition = new Function(`return (${drawnSource});`)();
      const isDrawn = () => condition(drawnArg);
      window.__pressed = new Promise((resolve) => {
        let pressedAt = 0;
        window.addEventListener(
          'click',
          (e) => {
            pressedAt = e.timeStamp;
          },
          { capture: true, once: true },
        );
        const observer = new MutationObserver(() => {
          if (!isDrawn()) return;
          observer.disconnect();
          window.__afterFrame().then((now) => resolve(now - pressedAt));
        });
        observer.observe(document.body, {
          childList: true,
          characterData: true,
          subtree: true,
          attributes: true,
        });
      });
    },
    [drawn.toString(), arg],
  );
  await page.mouse.up();
  return page.evaluate(() => window.__pressed);
}

async function pressToConnecting() {
  // The core answers a start from its own thread, never inside the press's task: the fake start
  // is held, so the frame measured is the one that shows "connecting".
  const p = await open(locations(3), { startProxy: { delayMs: 5000 } });
  const initial = await p.page.textContent('[data-testid="connect-text"]');
  const ms = await pressUntilDrawn(
    p.page,
    '[data-testid="connect-control"]',
    (before) => document.querySelector('[data-testid="connect-text"]').textContent !== before,
    initial,
  );
  await p.context.close();
  return ms;
}

async function nodePage() {
  const p = await open(locations(300));
  // Drawn: the list holds all 300 locations and shows the rows of its visible part (the list
  // makes only the rows in and near view).
  const drawn = await pressUntilDrawn(p.page, '[data-testid="node-row"]', () => {
    const list = document.querySelector('[data-testid="node-list"]');
    return (
      Number(list?.getAttribute('data-rows')) >= 300 &&
      list.querySelector('[data-testid="node-item"]') !== null
    );
  });
  // 300 results 5 ms apart, every frame gap recorded.
  const worstFrame = await p.page.evaluate(
    () =>
      new Promise((resolve) => {
        let last = performance.now();
        let worst = 0;
        let running = true;
        const frame = (now) => {
          worst = Math.max(worst, now - last);
          last = now;
          if (running) requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
        let i = 0;
        const timer = setInterval(() => {
          i += 1;
          window.__FAKE_HOST__.emit(
            'units-event',
            `[node_speed_event] ${JSON.stringify({ ws_url: `wss://node-${i}:443`, avg_rtt_ms: 10 + (i % 50) })}`,
          );
          if (i >= 300) {
            clearInterval(timer);
            setTimeout(() => {
              running = false;
              resolve(worst);
            }, 200);
          }
        }, 5);
      }),
  );
  await p.context.close();
  return { drawn, worstFrame };
}

async function cpuShare(url) {
  const p = await open(locations(3));
  if (url) await p.page.goto(url);
  const metric = async () =>
    Object.fromEntries(
      (await p.cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]),
    );
  const a = await metric();
  await new Promise((r) => setTimeout(r, idleSeconds * 1000));
  const b = await metric();
  await p.context.close();
  return (b.TaskDuration - a.TaskDuration) / (b.Timestamp - a.Timestamp);
}

const reference = async () => {
  const p = await open(locations(3));
  await p.page.evaluate(AFTER_FRAME);
  const ms = await p.page.evaluate(() => {
    const start = performance.now();
    return window.__afterFrame().then((now) => now - start);
  });
  await p.context.close();
  return ms;
};

/** Every figure of one build, one run. */
async function measure(dist) {
  const server = await serveDist(dist);
  try {
    const frame = await reference();
    const press = await pressToConnecting();
    const nodes = await nodePage();
    const idle = idleSeconds > 0 ? await cpuShare(null) : NaN;
    const blank = idleSeconds > 0 ? await cpuShare(`${PAGE_ORIGIN}/__blank__`) : NaN;
    return {
      frame,
      press,
      drawn: nodes.drawn,
      worstFrame: nodes.worstFrame,
      idle: idle * 100,
      blank: blank * 100,
    };
  } finally {
    server.closeAllConnections();
    server.close();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const load = () =>
  os
    .loadavg()
    .map((l) => l.toFixed(2))
    .join(' ');

try {
  console.log(
    `CPU slowdown ${SLOWDOWN}x; load average ${load()}; reference: one empty frame, and an idle empty page`,
  );
  const results = dists.map(() => []);
  for (let run = 0; run < runs; run += 1) {
    // Builds take turns, the first one first in even runs and last in odd ones.
    const order = dists.map((_, i) => i);
    if (run % 2 === 1) order.reverse();
    for (const i of order) results[i].push(await measure(dists[i]));
  }
  results.forEach((all, i) => {
    const of = (key) => median(all.map((r) => r[key]));
    const spread = (key, digits) =>
      all.length > 1 ? ` [${all.map((r) => r[key].toFixed(digits)).join(', ')}]` : '';
    const frame = of('frame');
    const line = (name, key, goal) =>
      console.log(
        `  ${name}: ${of(key).toFixed(2)} ms (goal <= ${goal} ms; ${(of(key) / frame).toFixed(2)}x the reference ${frame.toFixed(2)} ms)${spread(key, 1)}`,
      );
    console.log(`${dists[i]}${all.length > 1 ? ` (medians of ${all.length} runs)` : ''}:`);
    line('press to "connecting" drawn', 'press', 50);
    line('node page with 300 locations drawn', 'drawn', 150);
    line('worst frame while 300 results arrive 5 ms apart', 'worstFrame', 50);
    if (idleSeconds > 0) {
      console.log(
        `  idle main page with the speed poll over ${idleSeconds} s: ${of('idle').toFixed(3)} % of one core (goal <= 1 %; empty page ${of('blank').toFixed(3)} %)${spread('idle', 3)}`,
      );
    }
  });
  console.log(`load average at the end ${load()}`);
} finally {
  await browser.close();
  await service.stop();
}
