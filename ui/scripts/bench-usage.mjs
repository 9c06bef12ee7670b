#!/usr/bin/env node
// Speed of the usage and ticket pages under a 4x CPU slowdown in headless Chromium, on the browser
// tests' build:  RUNS=5 node scripts/bench-usage.mjs [dist-e2e]
// Goals: a conversation of 300 messages with 50 pictures drawn 150 ms after its answer (what the
// view shows: it opens at the end, on the last messages; the time until all 300 are in the page
// is printed beside it); a reload of it with one new reply 16 ms of scripting; the usage page's
// two charts drawn 16 ms after the statistics arrive.
// Each answer is held back until the page waiting for it is idle (mounted and drawn). Wall times
// run from the answer's last byte (resource timing) to the DOM change that completes it, and on
// to the end of the frame that shows it (drawn): a task posted from that frame's animation
// callback runs after its style, layout and paint. The charts are timed from the answer and from
// the statistics applied to the page's store as well: the answer's way through the loader and
// the request layer is not the charts' drawing.
// Each window is traced as well (TRACE=0 leaves it out): its main-thread time by the kinds the
// DevTools performance panel sums, and scripting (the panel's "Scripting": self time of script
// events, less the style and layout they force) against the reload's goal, in the events'
// durations as the panel shows them and in the thread's CPU time. The reload's scripting counts
// from the task that sends its request (the page's timer) to the frame drawn, and from its answer.
// The main page stays alive under these pages and polls the speeds every second, as it does for a
// user; a poll landing in a window is counted, so read the medians (RUNS=7 or more).
// TRACE_DETAIL=1 prints each window's largest events and tasks, PROFILE=1 the sampled functions
// as well (the profiler slows the script down); RATE sets the slowdown.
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
import {
  KIND_NAMES,
  PROFILER_CATEGORY,
  TRACE_CATEGORIES,
  findMark,
  taskStartOf,
  traceEvents,
  windowSamples,
  windowTasks,
  windowTime,
} from './trace-window.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.resolve(process.argv[2] ?? path.join(here, '../dist-e2e'));
const RUNS = Number(process.env.RUNS ?? 5);
// TRACE=0 measures without tracing (wall times only); RATE sets the CPU slowdown (4 by default).
const TRACE = process.env.TRACE !== '0';
const PROFILE = process.env.PROFILE === '1';
const RATE = Number(process.env.RATE ?? 4);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const answer = (data) => ({ body: JSON.stringify({ code: 200, data, message: 'ok' }) });
const SIGNED_IN = {
  token: 'demo-token',
  userinfo: JSON.stringify({ userInfo: { email: 'demo@example.com', invite_code: 'AB12CD' } }),
};

const replies = Array.from({ length: 299 }, (_, i) => ({
  id: i + 1,
  content: `Message ${i + 1}: ${'some words of a reply '.repeat(3)}`,
  is_admin: i % 2 ? 2 : 1,
  // Every sixth of the 299 replies carries a picture: 50 pictures.
  images: i % 6 === 0 ? [`http://127.0.0.2:18181/picture-${i}.png`] : [],
}));
const ticket = (extra) =>
  answer({
    id: 7,
    content: 'The ticket',
    status: 1,
    created_at: '2026-01-05 09:03:07',
    replies: [...replies, ...extra],
  });
const STAT = {
  node_ip: '10.1.2.3',
  weekly_usage_minutes: '335',
  weekly_usage_traffic_bytes: '1610612736',
  weekly_minutes_chart: { 一: 90, 二: 30, 三: 0, 四: 600, 五: 240, 六: 60, 日: 0 },
  weekly_traffic_bytes_chart: {
    一: 2.3 * 1024 ** 3,
    二: 0,
    三: 1024 ** 3,
    四: 0,
    五: 0,
    六: 0,
    日: 0,
  },
};

// In the page: resolves when `done()` first holds after a DOM change, with the times (performance
// clock, ms) of the last answer matching `urlPart` (its last byte), of the statistics applied (the
// statistics store's action has run), of that change, and of the end of the frame that draws it, marked
// "meter:drawn" for the trace. `own` is the meter's own time in its observer, which a trace of
// the window counts as the page's scripting.
function installMeter() {
  window.__meter = (urlPart, doneSource) =>
    new Promise((resolve) => {
      const done = new Function(`return (${doneSource})`);
      let own = 0;
      let applied = null;
      const stat = window.__OSTRAND_TEST__?.pinia?._s?.get('usageStat');
      // Told when the store's action has set the statistics, without watching the state.
      const unsubscribe = stat?.$onAction(({ name, after }) => {
        if (name === 'setStat') after(() => (applied ??= performance.now()));
      });
      const observer = new MutationObserver(() => {
        const start = performance.now();
        const holds = done();
        own += performance.now() - start;
        if (!holds) return;
        observer.disconnect();
        unsubscribe?.();
        const changed = performance.now();
        requestAnimationFrame(() => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => {
            const drawn = performance.now();
            performance.mark('meter:drawn');
            const entry = performance
              .getEntriesByType('resource')
              .filter((e) => e.name.includes(urlPart))
              .at(-1);
            const view = document.querySelector('[data-test="ticket-messages"]');
            const atEnd =
              view !== null && view.scrollHeight - view.scrollTop - view.clientHeight < 4;
            resolve({ answer: entry?.responseEnd ?? changed, applied, changed, drawn, own, atEnd });
          };
          channel.port2.postMessage(null);
        });
      });
      observer.observe(document.body, {
        subtree: true,
        childList: true,
        attributes: true,
        characterData: true,
      });
    });
}

/**
 * The meter's reading `m` with the trace of its window: main-thread time by kind (DevTools'
 * summary) from `from` (performance clock, ms) to the frame drawn, the meter's own time taken off
 * the scripting.
 */
function traced(events, m, from) {
  const thread = findMark(events, 'meter:drawn');
  const at = (t) => thread.ts - (m.drawn - t) * 1000;
  const cpu = windowTime(events, thread, at(from), thread.ts);
  const samples = PROFILE ? windowSamples(events, thread, at(from), thread.ts) : [];
  const tasks = windowTasks(events, thread, at(from), thread.ts);
  return {
    ...cpu,
    scripting: cpu.scripting - m.own,
    total: cpu.total - m.own,
    scriptingCpu: cpu.scriptingCpu - m.own,
    samples,
    tasks,
  };
}

/**
 * Runs `work` with the page traced; gives its result and the trace's events. With PROFILE=1 the
 * trace holds the sampling profiler's samples as well.
 */
async function withTrace(page, work) {
  if (!TRACE) return { result: await work(), events: null };
  const categories = PROFILE ? [...TRACE_CATEGORIES, PROFILER_CATEGORY] : TRACE_CATEGORIES;
  await browser.startTracing(page, { categories });
  try {
    const result = await work();
    return { result, events: traceEvents(await browser.stopTracing()) };
  } catch (err) {
    await browser.stopTracing().catch(() => {});
    throw err;
  }
}

/** Page is idle: two frames have passed since the call (the one in progress, if any, is done). */
const settle = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve) =>
        requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 0))),
      ),
  );

/**
 * Holds the next answer to the path `urlPart` until `release()`; `sent` resolves when the page has
 * sent the request. The held request then goes on to the network, and the page's requests after
 * it are no longer intercepted (as none are for a user).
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
  const matches = (url) => url.pathname === urlPart;
  const hold = async (route) => {
    asked();
    await released;
    await page.unroute(matches, hold);
    return route.fallback();
  };
  await page.route(matches, hold);
  return { sent, release };
}

const [browser, service, server, bundle] = await Promise.all([
  launchChromium(),
  startService(),
  serveDist(dist),
  fakeHostBundle(),
]);
// Wall times (ms) and traced windows of each run.
const results = {
  conversation: [],
  whole: [],
  reloadChanged: [],
  reloadDrawn: [],
  charts: [],
  chartsApplied: [],
};
const traces = { conversation: [], reload: [], reloadAnswer: [], charts: [], chartsApplied: [] };
const messages = 'document.querySelectorAll(\'[data-test="ticket-message"]\').length';
// The view's part of the conversation is drawn: its last message is on the page.
const lastShown =
  'document.querySelector(\'[data-test="ticket-messages"]\')?.lastElementChild?.textContent.startsWith("Message 299:")';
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
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: RATE });

    const conversation = await holdAnswer(p.page, '/feedback/7');
    await p.page.evaluate(() => window.__OSTRAND_TEST__.router.push('/work-order/detail/7'));
    await p.page.waitForSelector('[data-test="ticket-messages"]');
    await conversation.sent;
    await settle(p.page);
    const first = await withTrace(p.page, async () => {
      const viewDrawn = p.page.evaluate((last) => window.__meter('/feedback/7', last), lastShown);
      const wholeDrawn = p.page.evaluate(
        (m) => window.__meter('/feedback/7', `${m} === 300`),
        messages,
      );
      conversation.release();
      const view = await viewDrawn;
      return { view, whole: await wholeDrawn };
    });
    const { view, whole } = first.result;
    if (!view.atEnd) notAtEnd += 1;
    results.conversation.push(view.drawn - view.answer);
    results.whole.push(whole.drawn - whole.answer);
    if (first.events) traces.conversation.push(traced(first.events, view, view.answer));

    // The page reloads every 10 s by itself; the answer then carries one new reply. The page
    // sits idle until then. The reload's window starts at the task that sends its request (the
    // timer's), and a second one at its answer.
    service.state.rawAnswers['/feedback/7'] = ticket([
      { id: 1000, content: 'One more', is_admin: 1, images: [] },
    ]);
    await settle(p.page);
    const reload = await withTrace(p.page, () =>
      p.page.evaluate((m) => window.__meter('/feedback/7', `${m} === 301`), messages),
    );
    const r = reload.result;
    results.reloadChanged.push(r.changed - r.answer);
    results.reloadDrawn.push(r.drawn - r.answer);
    if (reload.events) {
      const thread = findMark(reload.events, 'meter:drawn');
      const sent = taskStartOf(reload.events, thread, 'ResourceSendRequest', (e) =>
        e.args?.data?.url?.includes('/feedback/7'),
      );
      const sentAt = sent === null ? r.answer : r.drawn - (thread.ts - sent) / 1000;
      traces.reload.push(traced(reload.events, r, sentAt));
      traces.reloadAnswer.push(traced(reload.events, r, r.answer));
    }

    const stat = await holdAnswer(p.page, '/user/usage-stat');
    await p.page.evaluate(() => window.__OSTRAND_TEST__.router.push('/usage'));
    await p.page.waitForSelector('[data-test="traffic-card"] [data-test="axis-top"]');
    await stat.sent;
    await settle(p.page);
    const charts = await withTrace(p.page, async () => {
      const drawn = p.page.evaluate(() =>
        window.__meter(
          '/user/usage-stat',
          '[...document.querySelectorAll(\'[data-test="axis-top"]\')].some((e) => e.textContent === "3GB")',
        ),
      );
      stat.release();
      return drawn;
    });
    const c = charts.result;
    results.charts.push(c.drawn - c.answer);
    if (c.applied !== null) results.chartsApplied.push(c.drawn - c.applied);
    if (charts.events) {
      traces.charts.push(traced(charts.events, c, c.answer));
      if (c.applied !== null) traces.chartsApplied.push(traced(charts.events, c, c.applied));
    }
    await p.context.close();
  }
} finally {
  await browser.close();
  await service.stop();
  server.close();
}

const list = (values) => `[${values.map((v) => v.toFixed(v < 10 ? 1 : 0)).join(', ')}]`;
function line(name, goal, values) {
  if (values.length === 0) return;
  const m = median(values);
  const against = goal === null ? '' : ` (goal ${goal} ms, ratio ${(m / goal).toFixed(2)})`;
  console.log(`  ${name}: ${m.toFixed(1)} ms${against} ${list(values)}`);
}
/** A traced window: its scripting against the goal, if any, and the medians of every kind. */
function traceLine(name, goal, windows) {
  if (windows.length === 0) return;
  line(
    `${name}, scripting`,
    goal,
    windows.map((w) => w.scripting),
  );
  line(
    `${name}, scripting in CPU time`,
    goal,
    windows.map((w) => w.scriptingCpu),
  );
  const kinds = ['total', ...KIND_NAMES]
    .map((k) => `${k} ${median(windows.map((w) => w[k])).toFixed(1)}`)
    .join(', ');
  console.log(`    main thread (medians, ms): ${kinds}`);
  if (process.env.TRACE_DETAIL === '1' || PROFILE) {
    for (const w of windows) {
      console.log(`      ${w.top.map(([n, ms]) => `${n} ${ms.toFixed(2)}`).join('; ')}`);
      for (const [n, ms] of w.samples) console.log(`        ${ms.toFixed(2)} ${n}`);
      for (const t of w.tasks)
        console.log(`        task at ${t.at.toFixed(1)}: ${t.ms.toFixed(2)} ms (${t.posted})`);
    }
  }
}

console.log(
  `usage and ticket pages at ${RATE}x CPU slowdown, median of ${RUNS} runs${TRACE ? ', traced' : ''}:`,
);
line(
  'conversation of 300 messages, 50 pictures: answer to the view drawn (last messages, at the end)',
  150,
  results.conversation,
);
line('  the same, answer to all 300 messages drawn', null, results.whole);
traceLine('  answer to the view drawn', null, traces.conversation);
line('reload with one new reply: answer to DOM changed', null, results.reloadChanged);
line('  answer to drawn', null, results.reloadDrawn);
traceLine('  the reload (its request sent to drawn)', 16, traces.reload);
traceLine('  its answer to drawn', 16, traces.reloadAnswer);
line('usage page statistics: answer to both charts drawn', 16, results.charts);
line('  statistics applied to both charts drawn', 16, results.chartsApplied);
traceLine('  answer to drawn', null, traces.charts);
traceLine('  applied to drawn', null, traces.chartsApplied);
if (process.env.BENCH_JSON === '1') {
  // One line of every run's figures, for scripts comparing builds.
  const pick = (windows, key) => windows.map((w) => w[key]);
  const raw = { ...results };
  for (const [name, windows] of Object.entries(traces)) {
    for (const key of ['scripting', 'scriptingCpu', 'total'])
      raw[`${name}.${key}`] = pick(windows, key);
  }
  console.log(`BENCH_JSON ${JSON.stringify(raw)}`);
}
if (notAtEnd > 0)
  console.log(
    `  (in ${notAtEnd} of ${RUNS} runs the first drawn view was not at the conversation's end)`,
  );
