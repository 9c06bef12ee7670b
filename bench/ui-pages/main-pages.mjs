// Speed of the main and node pages in headless Chromium at 4x CPU slowdown (not a test).
//   node bench/ui-pages/main-pages.mjs [--dist ui/dist-e2e] [--idle-seconds 60]
// Prints each figure with its goal and the ratio to an empty page measured in the same run.
import path from 'node:path';
import { parseArgs } from 'node:util';
import { fileURLToPath } from 'node:url';
import { PAGE_ORIGIN, fakeHostBundle, launchChromium, openPage, serveDist, startService } from '../../ui/tests/e2e/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { values } = parseArgs({ options: { dist: { type: 'string' }, 'idle-seconds': { type: 'string' } } });
const dist = values.dist ?? path.join(here, '../../ui/dist-e2e');
const idleSeconds = Number(values['idle-seconds'] ?? 60);
const SLOWDOWN = 4;

const locations = (n) => Array.from({ length: n }, (_, i) => ({
  loc_id: i + 1, group_id: 1, loc: `Location ${i + 1}`, group: 'Standard', loc_flag_url: '', distance: 100 + i,
  node: [{ id: i + 1, url: `wss://node-${i + 1}:443` }],
}));

const [browser, service, server, bundle] = await Promise.all([launchChromium(), startService(), serveDist(dist), fakeHostBundle()]);
const storage = { token: 'demo-token', userinfo: JSON.stringify({ userInfo: { email: 'demo@example.com' } }) };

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

/** Milliseconds from a click to the first frame drawn after the text changed. */
async function pressToConnecting() {
  // The core answers a start from its own thread, never inside the press's task: the fake start
  // is held, so the frame measured is the one that shows "connecting".
  const p = await open(locations(3), { startProxy: { delayMs: 5000 } });
  const ms = await p.page.evaluate(() => new Promise((resolve) => {
    const text = document.querySelector('[data-testid="connect-text"]');
    let start = 0;
    new MutationObserver(() => {
      requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
    }).observe(text, { childList: true, characterData: true, subtree: true });
    start = performance.now();
    document.querySelector('[data-testid="connect-control"]').click();
  }));
  await p.context.close();
  return ms;
}

async function nodePage() {
  const p = await open(locations(300));
  const drawn = await p.page.evaluate(() => new Promise((resolve) => {
    const start = performance.now();
    // Drawn: the list holds all 300 locations and shows the rows of its visible part (the list
    // makes only the rows in and near view).
    const check = () => {
      const list = document.querySelector('[data-testid="node-list"]');
      if (Number(list?.getAttribute('data-rows')) >= 300 && list.querySelector('[data-testid="node-item"]')) {
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
      } else requestAnimationFrame(check);
    };
    window.__OSTRAND_TEST__.router.push('/select-node');
    requestAnimationFrame(check);
  }));
  // 300 results 5 ms apart, every frame gap recorded.
  const worstFrame = await p.page.evaluate(() => new Promise((resolve) => {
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
      window.__FAKE_HOST__.emit('units-event', `[node_speed_event] ${JSON.stringify({ ws_url: `wss://node-${i}:443`, avg_rtt_ms: 10 + (i % 50) })}`);
      if (i >= 300) {
        clearInterval(timer);
        setTimeout(() => { running = false; resolve(worst); }, 200);
      }
    }, 5);
  }));
  await p.context.close();
  return { drawn, worstFrame };
}

async function cpuShare(url) {
  const p = await open(locations(3));
  if (url) await p.page.goto(url);
  const metric = async () => Object.fromEntries((await p.cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const a = await metric();
  await new Promise((r) => setTimeout(r, idleSeconds * 1000));
  const b = await metric();
  await p.context.close();
  return (b.TaskDuration - a.TaskDuration) / (b.Timestamp - a.Timestamp);
}

const reference = async () => {
  const p = await open(locations(3));
  const ms = await p.page.evaluate(() => new Promise((resolve) => {
    const start = performance.now();
    requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
  }));
  await p.context.close();
  return ms;
};

try {
  const frame = await reference();
  const press = await pressToConnecting();
  const nodes = await nodePage();
  const idle = await cpuShare(null);
  const blank = await cpuShare(`${PAGE_ORIGIN}/__blank_reference__`);
  const line = (name, value, goal, unit, ref) => console.log(`${name}: ${value.toFixed(2)} ${unit} (goal <= ${goal} ${unit}; ${(value / ref).toFixed(2)}x the reference ${ref.toFixed(2)} ${unit})`);
  console.log(`CPU slowdown ${SLOWDOWN}x; reference: one empty frame, and an idle page without the main page's poll`);
  line('press to "connecting" drawn', press, 50, 'ms', frame);
  line('node page with 300 locations drawn', nodes.drawn, 150, 'ms', frame);
  line('worst frame while 300 results arrive 5 ms apart', nodes.worstFrame, 50, 'ms', frame);
  console.log(`idle main page with the speed poll over ${idleSeconds} s: ${(idle * 100).toFixed(3)} % of one core (goal <= 1 %; reference page ${(blank * 100).toFixed(3)} %)`);
} finally {
  await browser.close();
  await service.stop();
  server.close();
}
