// Layout in every locale: node tests/e2e/locale-layout.mjs --dist <built dir> [--screenshots <dir>].
// Right to left for Arabic and Persian (checked by boxes and computed styles, not pixels); for all
// sixteen locales no horizontal scrolling, no cut text and no raw key on the pages users see
// first, with screenshots of each kept for a look.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, describe, it } from 'node:test';
import { PAGE_ORIGIN, browserSuite, pauseClock } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const suite = browserSuite();
const shots = path.join(suite.shots, 'locales');
fs.mkdirSync(shots, { recursive: true });

const LOCALES = [
  'zh-CN',
  'en',
  'es',
  'ar',
  'hi',
  'ru',
  'pt-BR',
  'id',
  'fa',
  'tr',
  'vi',
  'ko',
  'th',
  'ja',
  'fr',
  'de',
];
// A raw key on screen looks like "<group>.<key>" with one of the catalogue's groups.
const GROUPS = Object.keys(
  JSON.parse(fs.readFileSync(path.join(here, '../../src/locales/en.json'), 'utf8')),
);
const EMAIL = 'demo@example.com';
const SIGNED_IN = { token: 'demo-token', userinfo: JSON.stringify({ userInfo: { email: EMAIL } }) };
// The start is held, so the control can be seen in every state; the test sends the connection.
const HELD_START = { startProxy: { delayMs: 600_000 } };
const LOCATIONS = [
  {
    loc_id: 1,
    group_id: 10,
    loc: 'Hong Kong',
    group: 'Standard',
    loc_flag_url: '',
    distance: 800,
    node: [{ id: 11, url: 'wss://node-1:443' }],
  },
];

// One service state for every case (none changes it), so the locales can run side by side.
async function prepareService() {
  const { service } = suite;
  await service.reset();
  service.state.notice = null;
  service.state.freePlan = true;
  service.state.locations = structuredClone(LOCATIONS);
  service.state.ruleGroups = [
    { id: 1, type: 2, name: 'official', rule_count: 2, is_enabled: true, rules: 'DOMAIN,o' },
    { id: 5, type: 1, name: 'Work', rule_count: 1, is_enabled: false, rules: 'DOMAIN,w' },
  ];
  // Left-to-right service texts for the right-to-left pages (only the ticket list shows them).
  service.state.tickets = [
    {
      id: 1,
      content: 'How do I connect?',
      status: 1,
      created_at: '2026-03-01 10:00:00',
      replies: [],
    },
    {
      id: 2,
      content: `Connection drops every few minutes on the office network since the update, ${'again and again '.repeat(4)}end.`,
      status: 1,
      created_at: '2026-03-02 10:00:00',
      replies: [],
    },
  ];
  service.tokens.set('demo-token', { email: EMAIL });
}

/**
 * How a service text is laid out: its base direction, whether its last character (its
 * punctuation) is drawn right of its first, whether it is cut, and whether its first character is
 * inside the box (a text cut at its logical end keeps its beginning in view).
 */
function serviceTextFacts(page, selector) {
  return page.evaluate((selector) => {
    const el = document.querySelector(selector);
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    const node = walker.nextNode();
    const range = document.createRange();
    const rect = (i) => {
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      return range.getBoundingClientRect();
    };
    const box = el.getBoundingClientRect();
    const first = rect(0);
    const last = rect(node.data.length - 1);
    return {
      // Nearer the right edge than the left: aligned as the right-to-left page aligns its texts.
      alignedRight:
        box.right - Math.max(first.right, last.right) < Math.min(first.left, last.left) - box.left,
      text: node.data,
      direction: getComputedStyle(el).direction,
      endsRight: rect(node.data.length - 1).x > first.x,
      cut: el.scrollWidth > el.clientWidth + 1,
      startInView: first.left >= box.left - 1 && first.right <= box.right + 1,
    };
  }, selector);
}

/** `fakeTimers`: the page's clock is installed (flowing until the test pauses it). */
async function openIn(locale, { route = '/main', fakeTimers = false } = {}) {
  const p = await suite.open({ storage: { ...SIGNED_IN, locale }, host: HELD_START });
  if (fakeTimers) await p.page.clock.install();
  await p.page.goto(`${PAGE_ORIGIN}${route}`);
  return p;
}

const finish = (p) => suite.finish(p);
const push = (page, route) => page.evaluate((r) => window.__OSTRAND_TEST__.router.push(r), route);
const pageShown = (page, name) => page.waitForSelector(`[data-page="${name}"]`);
const waitState = (page, s) => page.waitForSelector(`[data-page="main"][data-state="${s}"]`);
const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__FAKE_HOST__.emit(e, p), [event, payload]);
const box = (page, selector) => page.locator(selector).first().boundingBox();

/**
 * What is wrong with the page as shown: horizontal scrolling, text cut where the design does not
 * ellipsise it (buttons, tabs, header titles), and raw keys.
 */
function layoutFaults(page, groups) {
  return page.evaluate((groups) => {
    const faults = [];
    const visible = (el) =>
      el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    const root = document.scrollingElement ?? document.documentElement;
    if (root.scrollWidth > root.clientWidth)
      faults.push(`page scrolls sideways (${root.scrollWidth} > ${root.clientWidth})`);
    for (const el of document.querySelectorAll('body *')) {
      if (!visible(el)) continue;
      const style = getComputedStyle(el);
      if (
        (style.overflowX === 'auto' || style.overflowX === 'scroll') &&
        el.scrollWidth > el.clientWidth + 1
      ) {
        faults.push(
          `${el.className || el.tagName} scrolls sideways (${el.scrollWidth} > ${el.clientWidth})`,
        );
      }
    }
    const cuttable = 'button, [role="tab"], .tab-bar__label, .header-bar__title';
    for (const el of document.querySelectorAll(cuttable)) {
      if (!visible(el) || !el.textContent.trim()) continue;
      if (getComputedStyle(el).textOverflow === 'ellipsis') continue;
      if (el.scrollWidth > el.clientWidth + 1)
        faults.push(`cut: "${el.textContent.trim()}" (${el.scrollWidth} > ${el.clientWidth})`);
    }
    const key = new RegExp(`(^|[^\\w@./])(${groups.join('|')})\\.[A-Za-z][\\w]*`);
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.parentElement && visible(n.parentElement) && key.test(n.data))
        faults.push(`raw key: "${n.data.trim()}"`);
    }
    return faults;
  }, groups);
}

async function expectClean(page, where) {
  assert.deepEqual(await layoutFaults(page, GROUPS), [], where);
}

/** The document's direction and language, and the pieces that must follow the direction. */
async function directionFacts(page) {
  await pageShown(page, 'main');
  const html = await page.evaluate(() => ({
    dir: document.documentElement.dir,
    lang: document.documentElement.lang,
  }));
  const tabs = await page.evaluate(() =>
    [...document.querySelectorAll('[data-tab]')]
      .map((t) => ({ name: t.dataset.tab, x: t.getBoundingClientRect().x }))
      .sort((a, b) => a.x - b.x)
      .map((t) => t.name),
  );
  const text = await page.evaluate(() => {
    const el = document.querySelector('[data-testid="connect-text"]');
    const s = getComputedStyle(el);
    return { direction: s.direction, align: s.textAlign };
  });
  await page.locator('[data-testid="open-drawer"]').click();
  await page.waitForSelector('[data-testid="drawer"] .drawer');
  const drawer = await box(page, '[data-testid="drawer"] .drawer');
  await page
    .locator('[data-testid="drawer"]')
    .click({ position: { x: drawer.x < 100 ? 380 : 10, y: 300 } });
  await page.waitForSelector('[data-testid="drawer"]', { state: 'detached' });
  await push(page, '/userinfo');
  await page.waitForFunction(() =>
    document.querySelector('[data-test="account-email"]')?.textContent?.includes('@'),
  );
  // The address in its own order: its first letter stays left of its last one.
  const email = await page.evaluate(() => {
    const el = document.querySelector('[data-test="account-email"]');
    const node = [...el.querySelectorAll('*'), el]
      .flatMap((e) => [...e.childNodes])
      .find((c) => c.nodeType === Node.TEXT_NODE && c.data.includes('@'));
    const range = document.createRange();
    const at = (i) => {
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      return range.getBoundingClientRect().x;
    };
    const isolated = getComputedStyle(node.parentElement).unicodeBidi;
    return { text: node.data, ordered: at(0) < at(node.data.length - 1), isolated };
  });
  const back = await box(page, '.header-bar__back');
  const arrow = await page.evaluate(
    () => getComputedStyle(document.querySelector('.header-bar__back svg')).transform,
  );
  return { ...html, tabs, text, drawer, email, back, arrow };
}

describe('right to left', () => {
  before(prepareService);
  for (const code of ['ar', 'fa']) {
    it(`${code}: mirrored layout, isolated address; switching to "de" mirrors nothing`, async () => {
      const p = await openIn(code);
      const rtl = await directionFacts(p.page);
      assert.equal(rtl.dir, 'rtl');
      assert.equal(rtl.lang, code);
      assert.equal(rtl.tabs.at(-1), 'main', 'the VPN tab is rightmost');
      assert.deepEqual(rtl.tabs, ['setting', 'usage', 'main']);
      assert.deepEqual(rtl.text, { direction: 'rtl', align: 'start' });
      assert.ok(
        Math.abs(rtl.drawer.x + rtl.drawer.width - 400) < 1 && rtl.drawer.x > 0,
        `drawer at the right: ${JSON.stringify(rtl.drawer)}`,
      );
      assert.equal(rtl.email.text, EMAIL);
      assert.ok(rtl.email.ordered, 'address kept in its own order');
      assert.equal(rtl.email.isolated, 'isolate');
      assert.ok(rtl.back.x > 200, `back arrow at the right: ${JSON.stringify(rtl.back)}`);
      assert.ok(rtl.arrow.startsWith('matrix(-1'), `back arrow points right: ${rtl.arrow}`);

      await push(p.page, '/change-language');
      await pageShown(p.page, 'change-language');
      await p.page.locator('[data-testid="language-de"]').click();
      await p.page.waitForFunction(
        () => document.documentElement.lang === 'de' && location.pathname !== '/change-language',
      );
      await push(p.page, '/main');
      const ltr = await directionFacts(p.page);
      assert.equal(ltr.dir, 'ltr');
      assert.deepEqual(ltr.tabs, ['main', 'usage', 'setting']);
      assert.equal(ltr.text.direction, 'ltr');
      assert.ok(ltr.drawer.x === 0, `drawer at the left: ${JSON.stringify(ltr.drawer)}`);
      assert.ok(ltr.email.ordered);
      assert.ok(ltr.back.x < 200, `back arrow at the left: ${JSON.stringify(ltr.back)}`);
      assert.ok(
        ltr.arrow === 'none' || ltr.arrow.startsWith('matrix(1'),
        `back arrow points left: ${ltr.arrow}`,
      );
      await finish(p);
    });
  }
});

describe('service texts in a right-to-left page', () => {
  before(prepareService);
  it('ar: a notice title, ticket titles and a location keep their punctuation at their end; a long title is cut at its end', async () => {
    const p = await openIn('ar');
    await pageShown(p.page, 'main');
    await p.page.evaluate(() =>
      window.__OSTRAND_TEST__.toast.notice('Maintenance tonight.', 'Back by 02:00.'),
    );
    await p.page.waitForSelector('.toast__title');
    for (const selector of ['.toast__title', '.toast__text']) {
      const facts = await serviceTextFacts(p.page, selector);
      assert.equal(facts.direction, 'ltr', `${facts.text}: its own direction`);
      assert.ok(facts.endsRight, `${facts.text}: the full stop at its end`);
    }
    await p.page.waitForSelector('[data-testid="node-row"] .location-row__loc');
    assert.equal(
      (await serviceTextFacts(p.page, '[data-testid="node-row"] .location-row__loc')).direction,
      'ltr',
    );

    await push(p.page, '/work-order/list');
    await p.page.waitForSelector('[data-test="ticket-row"]:nth-child(2)');
    const short = await serviceTextFacts(
      p.page,
      '[data-test="ticket-row"]:nth-child(1) [data-test="ticket-content"]',
    );
    assert.equal(short.text, 'How do I connect?');
    assert.ok(short.endsRight, 'the question mark at the end of the question');
    assert.ok(short.alignedRight, "the short title keeps the page's alignment");
    const long = await serviceTextFacts(
      p.page,
      '[data-test="ticket-row"]:nth-child(2) [data-test="ticket-content"]',
    );
    assert.equal(long.direction, 'ltr');
    assert.ok(long.cut, 'the long title does not fit');
    assert.ok(long.startInView, 'the long title keeps its beginning and is cut at its end');
    await p.page.screenshot({ path: path.join(shots, 'ar-tickets.png') });
    await finish(p);
  });
});

describe('every locale', { concurrency: 4 }, () => {
  before(prepareService);
  for (const code of LOCALES) {
    it(`${code}: no sideways scrolling, cut text or raw key; screenshots`, async () => {
      const p = await openIn(code, { fakeTimers: true });
      const { page } = p;
      const shot = (view) => page.screenshot({ path: path.join(shots, `${code}-${view}.png`) });
      await pageShown(page, 'main');
      await page.waitForSelector('[data-testid="node-row"] .location-row');
      await expectClean(page, 'main, disconnected');
      await page.locator('[data-testid="connect-control"]').click();
      await waitState(page, '1');
      await expectClean(page, 'main, connecting');
      await emit(page, 'tunnel-connected', 'node-1');
      await waitState(page, '2');
      await expectClean(page, 'main, connected');
      await shot('main-connected');
      // "Disconnecting" lasts a second of the page's time: held still while it is looked at, so a
      // slow click cannot use the second up.
      await pauseClock(page);
      await page.locator('[data-testid="connect-control"]').click();
      await waitState(page, '3');
      await expectClean(page, 'main, disconnecting');
      await page.clock.runFor(1_000);
      await waitState(page, '0');
      await page.clock.resume();
      await page.locator('[data-testid="open-drawer"]').click();
      await page.waitForSelector('[data-testid="drawer"] .drawer');
      await expectClean(page, 'drawer');
      await page
        .locator('[data-testid="drawer"]')
        .click({ position: { x: code === 'ar' || code === 'fa' ? 10 : 390, y: 300 } });
      for (const [route, name] of [
        ['/usage', 'usage'],
        ['/setting', 'setting'],
        ['/change-language', 'change-language'],
        ['/proxy-rule/list', 'proxy-rule-list'],
      ]) {
        await push(page, route);
        await pageShown(page, name);
        if (name === 'proxy-rule-list') await page.waitForSelector('[data-testid="rule-card"]');
        await expectClean(page, name);
        if (name === 'usage') {
          // Every count carries its number, never a unit word alone (once the statistics have
          // come: until then the page shows its initial values).
          const counts = ['weekly-minutes', 'recent-days', 'longest-days', 'longest-once'];
          await page
            .waitForFunction(
              (ids) =>
                ids.every((id) =>
                  /^\d+\s?\D/.test(document.querySelector(`[data-test="${id}"]`)?.innerText ?? ''),
                ),
              counts,
            )
            .catch(() => {});
          for (const id of counts) {
            assert.match(
              await page.locator(`[data-test="${id}"]`).innerText(),
              /^\d+\s?\D/,
              `${id} in ${code}`,
            );
          }
        }
        if (name === 'usage' || name === 'setting') await shot(name);
      }
      await push(page, '/userinfo');
      await page.locator('[data-test="plan-link"]').click();
      await page.waitForSelector('[data-testid="pay-sheet"] [data-testid^="pay-period-"]');
      await expectClean(page, 'pay sheet');
      await shot('pay-sheet');
      await page.locator('[data-testid="pay-close"]').click();
      await page.waitForSelector('[data-testid="pay-layer"]', { state: 'detached' });
      for (const name of ['login', 'register']) {
        await push(page, `/${name}`);
        await pageShown(page, name);
        await expectClean(page, name);
        if (name === 'login') await shot('sign-in');
      }
      await finish(p);
    });
  }
});
