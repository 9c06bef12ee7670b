// Browser tests of the built page: node tests/e2e/run.mjs --dist <built dir> [--screenshots <dir>]
import assert from 'node:assert/strict';
import path from 'node:path';
import { beforeEach, describe, it } from 'node:test';
import { API_HOSTS, PAGE_ORIGIN, SERVICE_PORT, browserSuite, hostCalls } from './harness.mjs';

const suite = browserSuite();
const shots = suite.shots;
let service;
beforeEach(async () => {
  service = suite.service;
  await service.reset();
  service.state.notice = null;
});

const open = (options) => suite.open(options);
const finish = (p) => suite.finish(p);

const HELD_LIST = JSON.stringify({
  currentNode: { loc_id: 1, group_id: 10 },
  serverLocationList: [
    {
      loc_id: 1,
      group_id: 10,
      loc: 'Held',
      group: 'G',
      node: [{ id: 1, url: 'quic://127.0.0.1:4433' }],
    },
  ],
  currentSelectionType: 'normal',
});
// A signed-in user as sign-in leaves it: the token and the user record.
const signedIn = {
  token: 'demo-token',
  userinfo: JSON.stringify({ userInfo: { email: 'demo@example.com' } }),
};
const waitForStartup = (page) =>
  page.waitForFunction(() => window.__FAKE_HOST__?.calls.some((c) => c.name === 'stop_proxy'));
const initState = (page) =>
  page.evaluate(() => ({ ...window.__OSTRAND_TEST__.pinia.state.value.init }));

describe('routes and guard', () => {
  for (const route of [
    '/main',
    '/usage',
    '/setting',
    '/select-node',
    '/work-order/list',
    '/proxy-rule/detail/3',
    '/nowhere',
  ]) {
    it(`${route} without a token lands on /login`, async () => {
      const p = await open();
      await p.page.goto(PAGE_ORIGIN + route);
      await p.page.waitForSelector('[data-page="login"]');
      assert.equal(new URL(p.page.url()).pathname, '/login');
      await finish(p);
    });
  }
  for (const [route, name] of [
    ['/register', 'register'],
    ['/invite-code', 'invite-code'],
  ]) {
    it(`${route} opens without a token`, async () => {
      const p = await open();
      await p.page.goto(PAGE_ORIGIN + route);
      await p.page.waitForSelector(`[data-page="${name}"]`);
      assert.equal(new URL(p.page.url()).pathname, route);
      await finish(p);
    });
  }
});

describe('start-up', () => {
  it('with a working service shows the notice; markup in it is inert', async () => {
    service.state.notice = {
      title:
        '<b>Hello</b><img src="x" onerror="window.__OSTRAND_HOST__.invoke(\'plugin:process|exit\',{code:9})">',
      content: 'Body <i>text</i>',
    };
    const p = await open({ storage: signedIn });
    await p.page.goto(`${PAGE_ORIGIN}/`);
    const notice = p.page.locator('.toast--info');
    await notice.waitFor();
    assert.equal(await notice.locator('.toast__title b').textContent(), 'Hello');
    assert.equal(await notice.locator('img').count(), 0);
    assert.equal(await notice.locator('.toast__text').textContent(), 'Body <i>text</i>');
    assert.equal((await hostCalls(p.page, 'plugin:process|exit')).length, 0);
    const state = await initState(p.page);
    assert.equal(state.isInitialized, true);
    // The notice stays until closed.
    await p.page.waitForTimeout(2500);
    assert.equal(await notice.count(), 1);
    await notice.locator('.toast__close').click();
    assert.equal(await notice.count(), 0);
    const index = service.log.find((e) => e.path === '/index-init' && e.method !== 'OPTIONS');
    assert.deepEqual(index.query, { version: '1.4.42', node_version: '3.0' });
    await finish(p);
  });

  it('unreachable with a held list: no toast, re-initialisation starts from the built-in hosts', async () => {
    for (const h of API_HOSTS) await service.setHost(h, { mode: 'refuse' });
    const p = await open({
      storage: {
        ...signedIn,
        home: HELD_LIST,
        apiHostList: '["http://127.0.0.4:18181"]',
        apiHostListTime: String(Date.now()),
      },
      host: { edgeIps: 'none' },
    });
    await p.page.goto(`${PAGE_ORIGIN}/main`);
    await p.page.waitForFunction(
      () => window.__OSTRAND_TEST__?.pinia.state.value.init?.isNeedReInit === true,
    );
    // The pay sheet, created after the start-up load, may report its own unreachable offer.
    assert.equal(
      await p.page.getByText('Initialization failed, please try again later').count(),
      0,
    );
    assert.equal((await initState(p.page)).isInitialized, true);
    await service.reset();
    await p.page.evaluate(() => window.__OSTRAND_TEST__.pinia._s.get('init').initClient());
    const nodes = service.log.filter(
      (e) => e.path === '/nodes' && e.method !== 'OPTIONS' && e.via === 'direct',
    );
    assert.equal(nodes[0].host, `${API_HOSTS[0]}:${SERVICE_PORT}`);
    await finish(p);
  });

  it('unreachable without a held list: the init-failed toast', async () => {
    for (const h of API_HOSTS) await service.setHost(h, { mode: 'refuse' });
    const p = await open({ storage: signedIn, host: { edgeIps: 'none' } });
    await p.page.goto(`${PAGE_ORIGIN}/main`);
    const failed = p.page.locator('.toast--error', { hasText: 'Initialization' });
    await failed.waitFor();
    assert.match(await failed.textContent(), /Initialization failed, please try again later/);
    await finish(p);
  });

  for (const storage of [signedIn, {}]) {
    it(`stops the proxy once per start (${storage.token ? 'signed in' : 'signed out'}); locale on every request`, async () => {
      const p = await open({ storage });
      // Not the main page: its own mount stops the connection as well.
      await p.page.goto(`${PAGE_ORIGIN}/setting`);
      await waitForStartup(p.page);
      await p.page.reload();
      await waitForStartup(p.page);
      await p.page.waitForLoadState('networkidle');
      assert.equal((await hostCalls(p.page, 'stop_proxy')).length, 1);
      const calls = service.log.filter((e) => e.method !== 'OPTIONS');
      if (storage.token) assert.ok(calls.length > 0);
      for (const entry of calls)
        assert.equal(entry.headers.locale, 'en', `${entry.path} carries the locale`);
      await finish(p);
    });
  }
});

describe("the service's sample data", () => {
  it("the locations show the flags the service serves; the free plan's daily limit is what its allowance has left", async () => {
    const p = await open({ storage: signedIn });
    await p.page.goto(`${PAGE_ORIGIN}/main`);
    await p.page.waitForFunction(
      () =>
        document.querySelector('[data-testid="node-row"] .location-row__flag img')?.naturalWidth >
        0,
    );
    const flag = await p.page
      .locator('[data-testid="node-row"] .location-row__flag img')
      .getAttribute('src');
    assert.match(flag, /\/flags\/hk\.svg$/);
    await p.page.locator('[data-testid="open-drawer"]').click();
    await p.page.waitForSelector('[data-testid="limit-list"]');
    assert.deepEqual(await p.page.locator('[data-testid="limit-list"] p').allInnerTexts(), [
      'Free',
      '1GB traffic every day',
      '0B / 1GB\n1GB remaining',
    ]);
    await finish(p);
  });
});

describe('shared pieces', () => {
  it('toasts stack at the top and each goes after 2,000 ms', async () => {
    const p = await open();
    await p.page.goto(`${PAGE_ORIGIN}/login`);
    await p.page.waitForSelector('[data-page="login"]');
    const shown = await p.page.evaluate(() => {
      window.__OSTRAND_TEST__.toast.success('first');
      window.__OSTRAND_TEST__.toast.error('second');
      return performance.now();
    });
    const boxes = await p.page
      .locator('.toast')
      .evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON()));
    assert.equal(boxes.length, 2);
    assert.ok(boxes[1].top >= boxes[0].bottom, 'second below first');
    assert.ok(Math.abs(boxes[0].left + boxes[0].width / 2 - 200) < 1, 'centred');
    await p.page.waitForFunction(() => document.querySelectorAll('.toast').length === 0);
    const gone = await p.page.evaluate(() => performance.now());
    assert.ok(gone - shown >= 1900 && gone - shown < 3500, `gone after ${gone - shown} ms`);
    await finish(p);
  });

  it('a modal replaces the open one; buttons run their callback and close it', async () => {
    const p = await open();
    await p.page.goto(`${PAGE_ORIGIN}/login`);
    await p.page.waitForSelector('[data-page="login"]');
    await p.page.evaluate(() => {
      window.__OSTRAND_TEST__.showModal({ title: 'One', content: 'first' });
      window.__OSTRAND_TEST__.showModal({
        content: '<b>second</b><img src=x onerror="window.__hit=1">',
        cancelText: 'No',
        onOk: () => {
          window.__ok = 1;
        },
      });
    });
    assert.equal(await p.page.locator('.modal').count(), 1);
    assert.equal(await p.page.locator('.modal__title').textContent(), 'Tip');
    assert.equal(await p.page.locator('.modal__content b').textContent(), 'second');
    await p.page.locator('.modal__button--ok').click();
    assert.equal(await p.page.locator('.modal').count(), 0);
    assert.deepEqual(await p.page.evaluate(() => [window.__ok, window.__hit]), [1, undefined]);
    await finish(p);
  });

  it('the confirm box closes on its layer without a callback', async () => {
    const p = await open();
    await p.page.goto(`${PAGE_ORIGIN}/login`);
    await p.page.waitForSelector('[data-page="login"]');
    await p.page.evaluate(() =>
      window.__OSTRAND_TEST__.showConfirm({
        title: 'Sure?',
        onOk: () => {
          window.__ok = 1;
        },
        onCancel: () => {
          window.__cancel = 1;
        },
      }),
    );
    const box = await p.page.locator('.confirm').boundingBox();
    assert.equal(box.width, 320);
    await p.page.mouse.click(10, 10);
    assert.equal(await p.page.locator('.confirm').count(), 0);
    assert.deepEqual(await p.page.evaluate(() => [window.__ok, window.__cancel]), [
      undefined,
      undefined,
    ]);
    await finish(p);
  });

  it('the loading overlay covers the window with its text', async () => {
    const p = await open();
    await p.page.goto(`${PAGE_ORIGIN}/login`);
    await p.page.waitForSelector('[data-page="login"]');
    await p.page.evaluate(() => window.__OSTRAND_TEST__.showLoading());
    const layer = await p.page.locator('.loading-layer').boundingBox();
    assert.deepEqual([layer.width, layer.height], [400, 676]);
    assert.equal(await p.page.locator('.loading-text').textContent(), 'Loading');
    assert.equal((await p.page.locator('.loading-box').boundingBox()).width, 232);
    await p.page.evaluate(() => window.__OSTRAND_TEST__.hideLoading());
    assert.equal(await p.page.locator('.loading-layer').count(), 0);
    await finish(p);
  });
});

describe('layout at 400 × 676', () => {
  for (const locale of ['en', 'zh-CN']) {
    it(`${locale}: tab bar 52 px at the bottom, three equal tabs, the current one marked`, async () => {
      const p = await open({ storage: { ...signedIn, locale } });
      await p.page.goto(`${PAGE_ORIGIN}/usage`);
      await p.page.waitForSelector('[data-page="usage"]');
      const bar = await p.page.locator('.tab-bar').boundingBox();
      assert.deepEqual([bar.x, bar.y + bar.height, bar.width, bar.height], [0, 676, 400, 52]);
      const tabs = await p.page.locator('.tab-bar__tab').evaluateAll((els) =>
        els.map((e) => ({
          width: e.getBoundingClientRect().width,
          selected: e.getAttribute('aria-selected'),
          label: e.textContent.trim(),
          filled: e.querySelector('svg').dataset.filled,
        })),
      );
      assert.equal(tabs.length, 3);
      for (const t of tabs) assert.ok(Math.abs(t.width - 400 / 3) < 0.5);
      assert.deepEqual(
        tabs.map((t) => [t.selected, t.filled]),
        [
          ['false', 'false'],
          ['true', 'true'],
          ['false', 'false'],
        ],
      );
      assert.deepEqual(
        tabs.map((t) => t.label),
        locale === 'en' ? ['VPN', 'Usage', 'Setting'] : ['VPN', '用量', '设置'],
      );
      const scroll = await p.page.evaluate(() => [
        document.documentElement.scrollWidth,
        document.documentElement.clientWidth,
      ]);
      assert.ok(scroll[0] <= scroll[1], 'no horizontal scroll');
      assert.equal(await p.page.evaluate(() => document.documentElement.lang), locale);
      await p.page.screenshot({ path: path.join(shots, `layout-${locale}.png`) });
      await finish(p);
    });
  }

  it('keeps the layout pages alive across tab switches', async () => {
    const p = await open({ storage: signedIn });
    await p.page.goto(`${PAGE_ORIGIN}/main`);
    await p.page.waitForSelector('[data-page="main"]');
    await p.page.evaluate(() =>
      document.querySelector('[data-page="main"]').setAttribute('data-mark', 'kept'),
    );
    await p.page.locator('[data-tab="setting"]').click();
    await p.page.waitForSelector('[data-page="setting"]');
    await p.page.locator('[data-tab="main"]').click();
    await p.page.waitForSelector('[data-page="main"][data-mark="kept"]');
    await finish(p);
  });
});
