#!/usr/bin/env node
// Speed of the usage and ticket pages under a 4x CPU slowdown in headless Chromium, on the browser
// tests' build:  node scripts/bench-usage.mjs [dist-e2e]
// Goals: a conversation of 300 messages with 50 pictures drawn 150 ms after its answer (what the
// view shows: it opens at the end, on the last messages; the time until all 300 are in the page
// is printed beside it); a reload
// of it with one new reply 16 ms of scripting; the usage page's two charts 16 ms after the
// statistics arrive. Each answer is held back until the page waiting for it is idle (mounted and
// drawn), so a figure holds only the answer's own work. It runs from the answer's last byte
// (resource timing) to the DOM change that completes it (scripting), and on to the end of the
// frame that shows it: a task posted from that frame's animation callback runs after its style,
// layout and paint (drawn). Printed with its goal and ratio.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { PAGE_ORIGIN, fakeHostBundle, launchChromium, openPage, serveDist, startService } from '../tests/e2e/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.resolve(process.argv[2] ?? path.join(here, '../dist-e2e'));
const RUNS = Number(process.env.RUNS ?? 5);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const answer = (data) => ({ body: JSON.stringify({ code: 200, data, message: 'ok' }) });
const SIGNED_IN = { token: 'demo-token', userinfo: JSON.stringify({ userInfo: { email: 'demo@example.com', invite_code: 'AB12CD' } }) };

const replies = Array.from({ length: 299 }, (_, i) => ({
  id: i + 1,
  content: `Message ${i + 1}: ${'some words of a reply '.repeat(3)}`,
  is_admin: i % 2 ? 2 : 1,
  // Every sixth of the 299 replies carries a picture: 50 pictures.
  images: i % 6 === 0 ? [`http://127.0.0.2:18181/picture-${i}.png`] : [],
}));
const ticket = (extra) => answer({ id: 7, content: 'The ticket', status: 1, created_at: '2026-01-05 09:03:07', replies: [...replies, ...extra] });
const STAT = {
  node_ip: '10.1.2.3',
  weekly_usage_minutes: '335',
  weekly_usage_traffic_bytes: '1610612736',
  weekly_minutes_chart: { 一: 90, 二: 30, 三: 0, 四: 600, 五: 240, 六: 60, 日: 0 },
  weekly_traffic_bytes_chart: { 一: 2.3 * 1024 ** 3, 二: 0, 三: 1024 ** 3, 四: 0, 五: 0, 六: 0, 日: 0 },
};

// In the page: resolves when `done()` first holds after a DOM change, with the time from the
// last answer matching `urlPart` to that change (script) and to the end of the frame that draws
// it (drawn).
function installMeter() {
  window.__meter = (urlPart, doneSource) =>
    new Promise((resolve) => {
      const done = new Function(`return (${doneSource})`);
      const observer = new MutationObserver(() => {
        if (!done()) return;
        observer.disconnect();
        const changed = performance.now();
        requestAnimationFrame(() => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => {
            const drawn = performance.now();
            const entry = performance.getEntriesByType('resource').filter((e) => e.name.includes(urlPart)).at(-1);
            const from = entry?.responseEnd ?? changed;
            const view = document.querySelector('[data-test="ticket-messages"]');
            const atEnd = view !== null && view.scrollHeight - view.scrollTop - view.clientHeight < 4;
            resolve({ script: changed - from, drawn: drawn - from, atEnd });
          };
          channel.port2.postMessage(null);
        });
      });
      observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    });
}

/** Page is idle: two frames have passed since the call (the one in progress, if any, is done). */
const settle = (page) =>
  page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 0)))));

/**
 * Holds the next answer to the path `urlPart` until `release()`; `sent` resolves when the page has
 * sent the request. The held request then goes on through the harness's own routing, as do all
 * requests after it.
 */
async function holdAnswer(page, urlPart) {
  let release;
  const released = new Promise((resolve) => {
    release = resolve;
  });
  let asked;
  const sent = new Promise((resolve) => {
    asked = resolve;
  });
  await page.route(
    (url) => url.pathname === urlPart,
    async (route) => {
      asked();
      await released;
      return route.fallback();
    },
  );
  return { sent, release };
}

const [browser, service, server, bundle] = await Promise.all([launchChromium(), startService(), serveDist(dist), fakeHostBundle()]);
const results = { conversation: [], whole: [], reload: [], charts: [] };
const messages = 'document.querySelectorAll(\'[data-test="ticket-message"]\').length';
// The view's part of the conversation is drawn: its last message is on the page.
const lastShown = 'document.querySelector(\'[data-test="ticket-messages"]\')?.lastElementChild?.textContent.startsWith("Message 299:")';
let notAtEnd = 0;
try {
  for (let i = 0; i < RUNS; i++) {
    await service.reset();
    service.state.rawAnswers['/feedback/7'] = ticket([]);
    service.state.rawAnswers['/user/usage-stat'] = answer(STAT);
    const p = await openPage(browser, service, bundle, { storage: SIGNED_IN });
    await p.context.addInitScript(installMeter);
    const cdp = await p.context.newCDPSession(p.page);
    await p.page.goto(`${PAGE_ORIGIN}/main`);
    await p.page.waitForSelector('[data-page="main"]');
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });

    const conversation = await holdAnswer(p.page, '/feedback/7');
    await p.page.evaluate(() => window.__OSTRAND_TEST__.router.push('/work-order/detail/7'));
    await p.page.waitForSelector('[data-test="ticket-messages"]');
    await conversation.sent;
    await settle(p.page);
    const viewDrawn = p.page.evaluate((last) => window.__meter('/feedback/7', last), lastShown);
    const wholeDrawn = p.page.evaluate((m) => window.__meter('/feedback/7', `${m} === 300`), messages);
    conversation.release();
    const view = await viewDrawn;
    if (!view.atEnd) notAtEnd += 1;
    results.conversation.push(view.drawn);
    results.whole.push((await wholeDrawn).drawn);

    // The page reloads every 10 s by itself; the answer then carries one new reply. The page
    // sits idle until then.
    service.state.rawAnswers['/feedback/7'] = ticket([{ id: 1000, content: 'One more', is_admin: 1, images: [] }]);
    results.reload.push((await p.page.evaluate((m) => window.__meter('/feedback/7', `${m} === 301`), messages)).script);

    const stat = await holdAnswer(p.page, '/user/usage-stat');
    await p.page.evaluate(() => window.__OSTRAND_TEST__.router.push('/usage'));
    await p.page.waitForSelector('[data-test="traffic-card"] [data-test="axis-top"]');
    await stat.sent;
    await settle(p.page);
    const charts = p.page.evaluate(() =>
      window.__meter('/user/usage-stat', '[...document.querySelectorAll(\'[data-test="axis-top"]\')].some((e) => e.textContent === "3GB")'),
    );
    stat.release();
    results.charts.push((await charts).drawn);
    await p.context.close();
  }
} finally {
  await browser.close();
  await service.stop();
  server.close();
}

console.log(`usage and ticket pages at 4x CPU slowdown, median of ${RUNS} runs:`);
for (const [name, goal, values] of [
  ['conversation of 300 messages, 50 pictures: answer to the view drawn (last messages, at the end)', 150, results.conversation],
  ['  the same, answer to all 300 messages drawn', null, results.whole],
  ['reload with one new reply: answer to DOM changed (scripting)', 16, results.reload],
  ['usage page statistics: answer to both charts drawn', 16, results.charts],
]) {
  const m = median(values);
  const against = goal === null ? '' : ` (goal ${goal} ms, ratio ${(m / goal).toFixed(2)})`;
  console.log(`  ${name}: ${m.toFixed(1)} ms${against} [${values.map((v) => v.toFixed(0)).join(', ')}]`);
}
if (notAtEnd > 0) console.log(`  (in ${notAtEnd} of ${RUNS} runs the first drawn view was not at the conversation's end)`);
