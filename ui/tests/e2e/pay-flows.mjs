// Browser flows of the pay sheet, the update dialogs and the settings and language pages:
// node tests/e2e/pay-flows.mjs --dist <built dir> [--screenshots <dir>].
import assert from 'node:assert/strict';
import path from 'node:path';
import { beforeEach, describe, it } from 'node:test';
import { API_HOSTS, PAGE_ORIGIN, browserSuite, hostCalls } from './harness.mjs';

const suite = browserSuite();
const shots = suite.shots;

const PAY_LINK = 'ostrand://paySuccess/?status=success';
const DOWNLOAD_PAGE = 'https://example.com/#download';
const SIGNED_IN = {
  token: 'demo-token',
  userinfo: JSON.stringify({ userInfo: { email: 'demo@example.com' } }),
};

let service;
beforeEach(async () => {
  service = suite.service;
  await service.reset();
  service.state.update = 'none';
  service.state.freePlan = true;
  service.tokens.set('demo-token', { email: 'demo@example.com' });
});

// The requests themselves, not their CORS preflights.
const logged = (p) => service.log.filter((e) => e.path === p && e.method !== 'OPTIONS');
const waitLog = async (p, n) => {
  for (let i = 0; i < 200 && logged(p).length < n; i++) await new Promise((r) => setTimeout(r, 25));
  return logged(p);
};
const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__FAKE_HOST__.emit(e, p), [event, payload]);
const opened = (page) => page.evaluate(() => window.__FAKE_HOST__.opened.slice());
const exitCode = (page) => page.evaluate(() => window.__FAKE_HOST__.exitCode);

async function open(route, { storage = SIGNED_IN, host = {}, clock = false } = {}) {
  const p = await suite.open({ storage, host });
  p.warnings = [];
  p.page.on('console', (m) => {
    if (m.type() === 'warning') p.warnings.push(m.text());
  });
  if (clock) await p.page.clock.install();
  await p.page.goto(`${PAGE_ORIGIN}${route}`);
  return p;
}

const finish = (p) => suite.finish(p);

describe('pay sheet', () => {
  it('exists only after the start-up load, pays for the chosen period and reloads after the payment link', async () => {
    // Slow hosts keep the start-up load running while the plan link is pressed.
    for (const host of API_HOSTS) await service.setHost(host, { mode: 'delay', delayMs: 2000 });
    const p = await open('/userinfo');
    await p.page.waitForSelector('[data-test="userinfo-page"]');
    await p.page.click('[data-test="plan-link"]');
    await p.page.waitForTimeout(50);
    assert.equal(logged('/packages').length, 0, 'no sheet before the start-up load ends');
    assert.equal(await p.page.locator('[data-testid="pay-sheet"]').count(), 0);
    for (const host of API_HOSTS) await service.setHost(host, { mode: 'ok' });
    await waitLog('/packages', 1);
    await p.page.waitForFunction(
      () => document.querySelectorAll('[data-testid="pay-layer"]').length === 0,
    );
    // The offer loads at creation; pressing opens the sheet with it.
    await p.page.click('[data-test="plan-link"]');
    await p.page.waitForSelector('[data-testid="pay-period-annually"].pay-card--selected');
    const prices = await p.page.locator('[data-testid="pay-price"]').allTextContents();
    assert.deepEqual(prices, ['￡149.9', '￡101.4', '￡59.7', '￡19.9']);
    const features = await p.page.locator('.pay-features__line').allInnerTexts();
    assert.deepEqual(
      features.map((f) => f.replace(/\s+/g, ' ').trim()),
      [
        'Up to 5 devices online at the same time',
        'No limit on peak rate',
        'Line limit (100GB traffic every month)',
        'Premium line （2 hours every day）',
      ],
    );
    await p.page.screenshot({ path: path.join(shots, 'pay-sheet.png') });
    await p.page.click('[data-testid="pay-period-quarterly"]');
    await p.page.click('[data-testid="pay-close"]');
    await p.page.click('[data-test="plan-link"]');
    await p.page.waitForSelector('[data-testid="pay-period-quarterly"].pay-card--selected');
    assert.equal(logged('/packages').length, 1, 'the offer is loaded once');

    // The switches arrive with /sync on the main page; here they are set as it would.
    await p.page.evaluate(() =>
      window.__OSTRAND_TEST__.pinia._s
        .get('init')
        .setPaymentMethodSwitch({ wechat: '1', alipay: '1', credit_card: '0', usdt: '0' }),
    );
    await p.page.click('[data-testid="pay-now"]');
    await p.page.waitForSelector('[data-testid="pay-method-dialog"]');
    assert.deepEqual(await p.page.locator('.method-dialog__method').allInnerTexts(), [
      'W\nWeChat Pay',
      'A\nAlipay',
    ]);
    await p.page.screenshot({ path: path.join(shots, 'pay-method.png') });
    await p.page.click('[data-testid="pay-method-wxpay"]');
    const [order] = await waitLog('/order/pay', 1);
    assert.deepEqual(JSON.parse(order.body), {
      package_id: 7,
      period: 'quarterly',
      platform: 'desktop',
      type: 'wxpay',
    });
    assert.equal(order.headers.authorization, 'Bearer demo-token');
    await p.page.waitForFunction(() => window.__FAKE_HOST__.opened.length === 1);
    assert.deepEqual(await opened(p.page), ['https://example.com/checkout?period=quarterly']);

    await emit(p.page, 'protocol-received', `${PAY_LINK}&again=1`);
    await p.page.waitForTimeout(100);
    assert.equal(
      await p.page.locator('[data-testid="pay-sheet"]').count(),
      1,
      'another link does nothing',
    );
    const initsBefore = logged('/index-init').length;
    service.state.freePlan = false;
    await emit(p.page, 'protocol-received', PAY_LINK);
    await p.page.getByText('Payment successful').waitFor();
    await p.page.waitForSelector('[data-testid="pay-layer"]', { state: 'detached' });
    await waitLog('/index-init', initsBefore + 1);
    await p.page.waitForFunction(
      () => document.querySelector('[data-test="plan-link"]')?.textContent?.trim() === 'Manage',
    );
    await finish(p);
  });

  it('has no periods when the offer cannot be loaded', async () => {
    service.state.pathStatus['/packages'] = 500;
    const p = await open('/userinfo');
    await p.page.getByText('Getting the packages failed, please try again later').waitFor();
    await p.page.click('[data-test="plan-link"]');
    await p.page.waitForSelector('[data-testid="pay-sheet"]');
    assert.equal(await p.page.locator('[data-testid^="pay-period-"]').count(), 0);
    await finish(p);
  });
});

describe('pay order refused or failed', () => {
  for (const [name, raw, text] of [
    [
      'a refusal shows its message',
      { body: JSON.stringify({ code: 400, message: 'Package unavailable', data: null }) },
      'Package unavailable',
    ],
    [
      'a failed request shows the retry text',
      { body: 'not json' },
      'Payment failed, please try again later',
    ],
    [
      'a checkout address that is no web address is not opened',
      { body: JSON.stringify({ code: 200, data: { checkout_url: 'file:///etc/passwd' } }) },
      'Payment failed, please try again later',
    ],
  ]) {
    it(`${name}, the sheet stays open and nothing is opened`, async () => {
      service.state.rawAnswers['/order/pay'] = raw;
      const p = await open('/userinfo');
      await waitLog('/packages', 1);
      await p.page.evaluate(() =>
        window.__OSTRAND_TEST__.pinia._s
          .get('init')
          .setPaymentMethodSwitch({ wechat: '0', alipay: '1', credit_card: '0', usdt: '0' }),
      );
      await p.page.click('[data-test="plan-link"]');
      await p.page.waitForSelector('[data-testid="pay-period-annually"].pay-card--selected');
      await p.page.click('[data-testid="pay-now"]');
      await p.page.click('[data-testid="pay-method-alipay"]');
      await p.page.getByText(text, { exact: true }).waitFor();
      const [order] = await waitLog('/order/pay', 1);
      assert.equal(JSON.parse(order.body).type, 'alipay');
      assert.equal(await p.page.locator('[data-testid="pay-sheet"]').count(), 1);
      assert.deepEqual(await opened(p.page), []);
      await finish(p);
    });
  }
});

describe('updates', () => {
  it('forced: one dialog without cancel, shown again by the next sync; OK opens the download page and exits with 1', async () => {
    service.state.update = 'force';
    const p = await open('/main', { clock: true });
    await p.page.waitForSelector('.modal');
    assert.equal(
      await p.page.locator('.modal__title').textContent(),
      'The software needs to be updated to continue using',
    );
    assert.equal(await p.page.locator('.modal__button--cancel').count(), 0);
    await p.page.screenshot({ path: path.join(shots, 'update-dialog.png') });
    const syncs = logged('/sync').length;
    await p.page.clock.runFor(30_000);
    await waitLog('/sync', syncs + 1);
    await p.page.waitForTimeout(100);
    assert.equal(await p.page.locator('.modal').count(), 1);
    await p.page.click('.modal__button--ok');
    await p.page.waitForFunction(() => window.__FAKE_HOST__.exitCode !== null);
    assert.deepEqual(await opened(p.page), [DOWNLOAD_PAGE]);
    assert.equal(await exitCode(p.page), 1);
    const calls = (await hostCalls(p.page))
      .map((c) => c.name)
      .filter((n) => n === 'plugin:opener|open_url' || n === 'plugin:process|exit');
    assert.deepEqual(
      calls,
      ['plugin:opener|open_url', 'plugin:process|exit'],
      'the page opens before the exit',
    );
    await finish(p);
  });

  it('forced: a download page that cannot be opened is logged and the program goes on', async () => {
    service.state.update = 'force';
    const p = await open('/main', { host: { openUrlError: 'no handler for https' } });
    await p.page.click('.modal__button--ok');
    await p.page.waitForFunction(() =>
      window.__FAKE_HOST__.calls.some((c) => c.name === 'plugin:opener|open_url'),
    );
    await p.page.waitForTimeout(100);
    assert.equal(await exitCode(p.page), null);
    assert.ok(
      p.warnings.some(
        (w) => w.includes('download page not opened') && w.includes('no handler for https'),
      ),
      p.warnings.join('\n'),
    );
    await finish(p);
  });

  it('the drawer: its version line covers the main page during the check, its upgrade button opens the pay sheet', async () => {
    const p = await open('/main');
    await p.page.waitForSelector('[data-page="main"]');
    await waitLog('/packages', 1);
    await p.page.click('[data-testid="open-drawer"]');
    for (const host of API_HOSTS) await service.setHost(host, { mode: 'delay', delayMs: 400 });
    await p.page.click('[data-testid="drawer-version"]');
    await p.page.getByText('Checking version...').waitFor();
    await p.page.waitForSelector('.modal');
    assert.equal(await p.page.locator('.modal__title').textContent(), 'Already the latest version');
    assert.equal(await p.page.locator('.loading-layer').count(), 0);
    assert.equal(logged('/check-version-update')[0].query.version, '1.4.42');
    await p.page.click('.modal__button--ok');
    for (const host of API_HOSTS) await service.setHost(host, { mode: 'ok' });
    await p.page.click('[data-testid="sidebar-upgrade"]');
    await p.page.waitForSelector('[data-testid="pay-period-annually"]');
    await finish(p);
  });

  it('optional: a dialog after start, never on later syncs', async () => {
    service.state.update = 'optional';
    const p = await open('/main', { clock: true });
    await p.page.waitForSelector('.modal');
    assert.equal(
      await p.page.locator('.modal__title').textContent(),
      'The software has a new version',
    );
    assert.match(
      await p.page.locator('.modal__content').innerText(),
      /New version: 1\.5\.0\s+Faster connections/,
    );
    await p.page.click('.modal__button--cancel');
    const syncs = logged('/sync').length;
    await p.page.clock.runFor(30_000);
    await waitLog('/sync', syncs + 1);
    await p.page.waitForTimeout(100);
    assert.equal(await p.page.locator('.modal').count(), 0);
    await finish(p);
  });
});

describe('settings', () => {
  it('shows the unknown user and the invitation card, opens the exact link addresses, and covers the page during a manual check', async () => {
    const p = await open('/setting', { storage: { token: 'demo-token' } });
    await p.page.waitForSelector('[data-testid="setting-page"]');
    await p.page.waitForSelector('[data-testid="setting-invite"]');
    assert.equal(
      await p.page.locator('[data-testid="setting-email"]').textContent(),
      'Unknown user',
    );
    assert.equal(
      await p.page.locator('[data-testid="setting-version"]').textContent(),
      'Version: 1.4.42',
    );
    await p.page.screenshot({ path: path.join(shots, 'setting.png') });
    for (const key of ['contact', 'website', 'privacy', 'terms'])
      await p.page.click(`[data-testid="setting-link-${key}"]`);
    await p.page.waitForFunction(() => window.__FAKE_HOST__.opened.length === 4);
    assert.deepEqual(await opened(p.page), [
      'https://example.com/support',
      'https://example.com',
      'https://example.com/privacy',
      'https://example.com/terms-of-service',
    ]);

    // Up to date: the overlay while the check runs, then "already the latest".
    for (const host of API_HOSTS) await service.setHost(host, { mode: 'delay', delayMs: 400 });
    await p.page.click('[data-testid="setting-check-version"]');
    await p.page.getByText('Checking version...').waitFor();
    await p.page.waitForSelector('.modal');
    assert.equal(await p.page.locator('.modal__title').textContent(), 'Already the latest version');
    assert.equal(await p.page.locator('.loading-layer').count(), 0);
    await p.page.click('.modal__button--ok');
    for (const host of API_HOSTS) await service.setHost(host, { mode: 'ok' });

    // A description with markup stays inert.
    service.state.rawAnswers['/check-version-update'] = {
      body: JSON.stringify({
        code: 200,
        data: {
          need_update: true,
          latest_version: '1.5.0',
          update_description: '<img src="x" onerror="window.__ran = 1"><b>Bold</b> news',
          update_info: { force_update: false },
        },
      }),
    };
    await p.page.click('[data-testid="setting-check-version"]');
    await p.page.waitForSelector('.modal');
    assert.equal(await p.page.locator('.modal img').count(), 0);
    assert.equal(await p.page.evaluate(() => window.__ran), undefined);
    await p.page.click('.modal__button--ok');
    await p.page.waitForFunction(() => window.__FAKE_HOST__.opened.length === 5);
    assert.equal((await opened(p.page))[4], DOWNLOAD_PAGE);

    // A failed check shows nothing and removes the overlay.
    service.state.rawAnswers['/check-version-update'] = { body: 'not json' };
    await p.page.click('[data-testid="setting-check-version"]');
    await waitLog('/check-version-update', 3);
    await p.page.waitForSelector('.loading-layer', { state: 'detached' });
    assert.equal(await p.page.locator('.modal').count(), 0);
    await finish(p);
  });

  it('smart-mode switch: on asks and switches, "do not switch" keeps the mode, off goes global', async () => {
    const p = await open('/setting', {
      storage: {
        ...SIGNED_IN,
        'proxyMode-v2': JSON.stringify({ allowRuleProxyMode: false, currentProxyMode: 1 }),
      },
    });
    await p.page.waitForSelector('[data-testid="setting-page"]');
    const mode = () => p.page.evaluate(() => JSON.parse(localStorage.getItem('proxyMode-v2')));
    await p.page.click('[data-testid="setting-smart-switch"]');
    await p.page.getByText('Switch to smart proxy mode?').waitFor();
    await p.page.click('.confirm__button--cancel');
    await p.page.waitForSelector('[data-testid="setting-proxy-rule"]');
    assert.deepEqual(await mode(), { allowRuleProxyMode: true, currentProxyMode: 1 });
    await p.page.click('[data-testid="setting-smart-switch"]');
    assert.equal(await p.page.locator('.confirm').count(), 0);
    assert.deepEqual(await mode(), { allowRuleProxyMode: false, currentProxyMode: 1 });
    await p.page.click('[data-testid="setting-smart-switch"]');
    await p.page.click('.confirm__button--ok');
    await p.page.waitForFunction(
      () => JSON.parse(localStorage.getItem('proxyMode-v2')).currentProxyMode === 2,
    );
    await finish(p);
  });
});

describe('smart mode while connected', () => {
  it('turning the switch off removes the rule set from the running connection and hides the rule row', async () => {
    const p = await open('/main', {
      storage: {
        ...SIGNED_IN,
        'proxyMode-v2': JSON.stringify({ allowRuleProxyMode: true, currentProxyMode: 2 }),
      },
    });
    await p.page.waitForSelector('[data-testid="node-row"] .location-row');
    await p.page.click('[data-testid="connect-control"]');
    await p.page.waitForSelector('[data-page="main"][data-state="2"]');
    await p.page.evaluate(() => window.__OSTRAND_TEST__.router.push('/setting'));
    await p.page.waitForSelector('[data-testid="setting-proxy-rule"]');
    await p.page.click('[data-testid="setting-smart-switch"]');
    await p.page.waitForFunction(() =>
      window.__FAKE_HOST__.calls.some((c) => c.name === 'disable_route_rule'),
    );
    assert.equal(await p.page.locator('[data-testid="setting-proxy-rule"]').count(), 0);
    assert.equal(await p.page.locator('.confirm').count(), 0);
    await finish(p);
  });
});

describe('language page', () => {
  it('marks the stored choice; Arabic turns the page right-to-left at once, reloads the locations in Arabic and goes back', async () => {
    const p = await open('/setting');
    await p.page.waitForSelector('[data-testid="setting-page"]');
    await p.page.click('[data-testid="setting-language"]');
    await p.page.waitForSelector('[data-testid="language-page"]');
    assert.equal(
      await p.page.locator('[aria-checked="true"]').getAttribute('data-testid'),
      'language-auto',
    );
    await p.page.screenshot({ path: path.join(shots, 'language.png') });
    const nodes = logged('/nodes').length;
    await p.page.click('[data-testid="language-ar"]');
    await p.page.waitForSelector('html[dir="rtl"][lang="ar"]');
    const [reload] = (await waitLog('/nodes', nodes + 1)).slice(nodes);
    assert.equal(reload.headers.locale, 'ar');
    await p.page.waitForSelector('[data-testid="setting-page"]');
    assert.equal(await p.page.evaluate(() => localStorage.getItem('locale')), 'ar');
    await finish(p);
  });

  it('"Follow System" on an unsupported system language shows English and stores nothing', async () => {
    const p = await open('/change-language', {
      storage: { ...SIGNED_IN, locale: 'de' },
      host: { locale: 'he-IL' },
    });
    await p.page.waitForSelector('[data-testid="language-page"]');
    assert.equal(
      await p.page.locator('[aria-checked="true"]').getAttribute('data-testid'),
      'language-de',
    );
    await p.page.click('[data-testid="language-auto"]');
    // Opened without a page before it, the way back is the settings page.
    await p.page.waitForSelector('[data-testid="setting-page"]');
    assert.deepEqual(
      await p.page.evaluate(() => [
        document.documentElement.lang,
        document.documentElement.dir,
        localStorage.getItem('locale'),
      ]),
      ['en', 'ltr', null],
    );
    assert.equal(
      await p.page.locator('[data-testid="setting-language"] span').first().textContent(),
      'Language',
    );
    await finish(p);
  });
});
