// Browser flows of the main, node and rule pages: node tests/e2e/main-flows.mjs --dist <built dir>
// [--screenshots <dir>]. The fake host plays the tunnel; the test emits its events.
import assert from 'node:assert/strict';
import { beforeEach, describe, it } from 'node:test';
import {
  API_HOSTS,
  API_PORT,
  PAGE_ORIGIN,
  browserSuite,
  hostCalls,
  pauseClock,
} from './harness.mjs';

const suite = browserSuite();
let service;

const NODES = [
  { id: 11, url: 'wss://node-1:443' },
  { id: 12, url: 'node-2:443' },
  { id: 13, url: 'quic://node-3:443' },
];
const LOCATIONS = [
  {
    loc_id: 1,
    group_id: 10,
    loc: 'Hong Kong',
    group: 'Standard',
    loc_flag_url: '',
    distance: 800,
    node: NODES,
  },
  {
    loc_id: 2,
    group_id: 10,
    loc: 'Tokyo',
    group: 'Standard',
    loc_flag_url: '',
    distance: 2900,
    node: [{ id: 21, url: 'wss://tokyo:443' }],
  },
  {
    loc_id: 3,
    group_id: 20,
    loc: 'Nowhere',
    group: 'Premium',
    loc_flag_url: '',
    distance: 100,
    node: [],
  },
];
const SIGNED_IN = {
  token: 'demo-token',
  userinfo: JSON.stringify({ userInfo: { email: 'demo@example.com' } }),
};

beforeEach(async () => {
  service = suite.service;
  await service.reset();
  service.state.notice = null;
  service.state.freePlan = true;
  service.state.locations = structuredClone(LOCATIONS);
  // Signing out forgets the shared token; every case starts with it valid.
  service.tokens.set('demo-token', { email: 'demo@example.com' });
});

async function openMain({ storage = {}, host = {}, clock, fakeTimers = false } = {}) {
  const p = await suite.open({ storage: { ...SIGNED_IN, ...storage }, host });
  // The synchronisation requests the page has sent, to tell them from those the service has seen.
  p.sentSyncs = 0;
  // The page's requests still without their answer (see runClock).
  p.pending = new Set();
  p.page.on('request', (r) => {
    p.pending.add(r);
    if (r.method() === 'GET' && new URL(r.url()).pathname.endsWith('/sync')) p.sentSyncs += 1;
  });
  for (const done of ['requestfinished', 'requestfailed'])
    p.page.on(done, (r) => p.pending.delete(r));
  if (clock) await p.page.clock.setFixedTime(clock);
  if (fakeTimers) await p.page.clock.install();
  await p.page.goto(`${PAGE_ORIGIN}/main`);
  await p.page.waitForSelector('[data-page="main"]');
  await waitCalls(p.page, 'stop_proxy', 1);
  await p.page.waitForSelector('[data-testid="node-row"] .location-row');
  return p;
}

const finish = (p) => suite.finish(p);

const waitCalls = (page, name, n) =>
  page.waitForFunction(
    ([c, k]) => window.__FAKE_HOST__.calls.filter((x) => x.name === c).length >= k,
    [name, n],
  );
const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__FAKE_HOST__.emit(e, p), [event, payload]);
const state = (page) => page.locator('[data-page="main"]').getAttribute('data-state');
const waitState = (page, s) => page.waitForSelector(`[data-page="main"][data-state="${s}"]`);
const count = (page) => page.locator('[data-testid="attempt-count"]').textContent();
const press = (page) => page.locator('[data-testid="connect-control"]').click();
const failLine = (host, error = 'dial failed') => `[tunnel_conned_failed] ${host},${error}`;
const waitLog = (pathName, n) => suite.waitLog(pathName, n);
const answer = (data) => ({ body: JSON.stringify({ code: 200, data, message: 'ok' }) });
const syncAnswer = ({
  replies = 0,
  history = 0,
  remain = { status: true, reason: '', data: { remaining_time: -1, remaining_traffic: -1 } },
} = {}) =>
  answer({
    markers: { replies_count: replies, has_history: history },
    current_package: {
      package: { name: 'Pro' },
      user_package: { name: 'Pro', is_free: false, ended_at: '2027-01-31 00:00:00' },
    },
    node_remain: remain,
    payment_methods_switch: { alipay: 'off', stripe: 'on' },
    check_update: {
      need_update: false,
      latest_version: '1.4.42',
      update_info: { force_update: false },
    },
  });
/**
 * Moves the paused clock on once every request of the page has its answer: a jump past the
 * request limit would time out an answer still on its way, and the page would send the request
 * again through the relay.
 */
async function runClock(p, ms) {
  for (let i = 0; i < 400 && p.pending.size > 0; i++) await new Promise((r) => setTimeout(r, 25));
  assert.deepEqual(
    [...p.pending].map((r) => r.url()),
    [],
    'every request of the page answered before the clock moves',
  );
  await p.page.clock.runFor(ms);
}
const syncCount = () => service.log.filter((e) => e.path === '/sync' && e.method === 'GET').length;
const pressedAt = async (page) => page.evaluate(() => performance.now());
/** A screenshot for the artefacts; the page must fit its 400 px: no sideways scroll, nothing drawn past the edge. */
async function screenshot(page, name) {
  const faults = await page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const found = [];
    if (document.documentElement.scrollWidth > width)
      found.push(`page scrolls sideways (${document.documentElement.scrollWidth})`);
    for (const el of document.body.querySelectorAll('*')) {
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0 || getComputedStyle(el).visibility === 'hidden')
        continue;
      if (box.right > width + 0.5 || box.width > width + 0.5)
        found.push(`${el.className || el.tagName}: ${box.left}..${box.right}`);
    }
    return found;
  });
  assert.deepEqual(faults, [], `${name} fits 400 px`);
  assert.equal(page.viewportSize().width, 400);
  await page.screenshot({ path: suite.shot(name) });
}

describe('connect flows', () => {
  it('three servers: two fail, the third connects; reports, device, sync, and the next attempt counts afresh', async () => {
    const at = new Date(2025, 2, 7, 9, 5, 4, 32);
    const p = await openMain({ clock: at, host: { startProxyScripts: [{}, {}] } });
    await screenshot(p.page, 'main-disconnected.png');
    await press(p.page);
    await p.page.waitForSelector('[data-testid="attempt-dialog"]');
    assert.equal(await count(p.page), '尝试次数: 1/3');
    await screenshot(p.page, 'main-connecting.png');
    const [start] = await hostCalls(p.page, 'start_proxy');
    assert.deepEqual(Object.keys(start.args.config).sort(), [
      'api_domain',
      'dev',
      'globalmode',
      'rule',
      'server',
      'token',
    ]);
    assert.deepEqual(start.args.config, {
      server: 'wss://node-1:443,wss://node-2:443,wss://node-3:443',
      token: 'demo-token',
      dev: false,
      globalmode: true,
      rule: '',
      api_domain: `http://${API_HOSTS[0]}:${API_PORT}`,
    });
    await emit(p.page, 'all-logs', failLine('node-1:443'));
    assert.equal(await count(p.page), '尝试次数: 2/3');
    await emit(p.page, 'all-logs', failLine('node-2:443', 'timeout, no answer'));
    assert.equal(await count(p.page), '尝试次数: 3/3');
    assert.equal(await state(p.page), '1');
    const syncsBefore = service.log.filter(
      (e) => e.path === '/sync' && e.method !== 'OPTIONS',
    ).length;
    await emit(p.page, 'tunnel-connected', 'node-3');
    await waitState(p.page, '2');
    assert.equal(await p.page.locator('[data-testid="attempt-dialog"]').count(), 0);

    const tunnelReports = () =>
      service.log
        .filter((e) => e.path === '/report-connection-log' && e.method !== 'OPTIONS')
        .map((e) => JSON.parse(e.body))
        .filter((r) => r.business_type === 1);
    for (let i = 0; i < 200 && tunnelReports().length < 2; i++)
      await new Promise((r) => setTimeout(r, 25));
    const reports = tunnelReports();
    assert.deepEqual(
      reports.map((r) => [
        r.access_domain,
        r.preferred_ip,
        r.message,
        r.connect_type,
        r.connect_result,
        r.business_type,
      ]),
      [
        ['node-1', '', '[03-07 09:05:04.032]连接失败：node-1:443,dial failed', 3, 1, 1],
        ['node-2', '', '[03-07 09:05:04.032]连接失败：node-2:443,timeout, no answer', 3, 1, 1],
      ],
    );
    const [device] = await waitLog('/user/token-device-info-set', 1);
    assert.deepEqual(JSON.parse(device.body), {
      device_info: {
        osType: 'linux',
        clientVersion: '1.4.42',
        osVersion: '12',
        arch: 'x86_64',
        hostname: 'fake-host',
        domain: 'node-3',
        localLang: 'en',
      },
    });
    const syncs = (await waitLog('/sync', syncsBefore + 1)).slice(syncsBefore);
    assert.equal(syncs[0].query.current_node_id, '13');
    assert.equal(syncs[0].query.version, '1.4.42');

    await p.page.waitForFunction(
      () => document.querySelector('[data-testid="download-speed"]')?.textContent === '4 KB/s',
    );
    await p.page.waitForSelector('[data-testid="margin-traffic"]');
    await screenshot(p.page, 'main-connected.png');

    await press(p.page);
    await waitState(p.page, '0');
    await press(p.page);
    await p.page.waitForSelector('[data-testid="attempt-dialog"]');
    assert.equal(await count(p.page), '尝试次数: 1/3');
    await emit(p.page, 'all-logs', failLine('node-1:443'));
    assert.equal(await count(p.page), '尝试次数: 2/3');
    await finish(p);
  });

  it('all fail over udp: one modal with the error as text, stop, back to auto with the toast', async () => {
    const p = await openMain({
      storage: { selectedProtocol: 'udp' },
      host: { startProxyScripts: [{}] },
      fakeTimers: true,
    });
    await press(p.page);
    await p.page.waitForSelector('[data-testid="attempt-dialog"]');
    await waitCalls(p.page, 'start_proxy', 1);
    // The toast lasts 2 s of the page's time: held still, it is there to be read however slow
    // the machine is.
    await pauseClock(p.page);
    const [start] = await hostCalls(p.page, 'start_proxy');
    assert.equal(start.args.config.server, 'quic://node-1:443,quic://node-2:443,quic://node-3:443');
    const stops = (await hostCalls(p.page, 'stop_proxy')).length;
    await emit(p.page, 'all-logs', failLine('node-1:443'));
    await emit(p.page, 'all-logs', failLine('node-2:443'));
    await emit(
      p.page,
      'all-logs',
      failLine('node-3:443', '<b>refused</b>, <img src=x onerror="window.__hit=1">'),
    );
    await waitState(p.page, '0');
    assert.equal(await p.page.locator('[data-testid="attempt-dialog"]').count(), 0);
    assert.equal(await p.page.locator('.modal').count(), 1);
    const content = p.page.locator('.modal__content');
    assert.equal(
      await content.textContent(),
      'Start failed, please restart the software: <b>refused</b>, <img src=x onerror="window.__hit=1">',
    );
    assert.equal(await content.locator('b, img').count(), 0);
    assert.equal((await hostCalls(p.page, 'stop_proxy')).length, stops + 1);
    const warning = p.page.locator('.toast--warning');
    await warning.waitFor();
    assert.equal(
      (await warning.textContent()).trim(),
      '连接失败，尝试切换到自动模式并连接。仍然失败的话，请发送工单',
    );
    assert.equal(await p.page.evaluate(() => localStorage.getItem('selectedProtocol')), 'auto');
    assert.equal(await p.page.evaluate(() => window.__hit), undefined);
    await p.page.clock.runFor(2_000);
    await warning.waitFor({ state: 'detached' });
    await finish(p);
  });

  it('a press as soon as the control is drawn connects, however late the start-up stops answer', async () => {
    // The locations held from the last run, so the control acts at first paint.
    const home = JSON.stringify({
      currentNode: { loc_id: 1, group_id: 10 },
      serverLocationList: LOCATIONS,
      currentSelectionType: 'normal',
    });
    for (let round = 1; round <= 4; round++) {
      const p = await suite.open({ storage: { ...SIGNED_IN, home }, host: { holdStops: true } });
      await p.page.goto(`${PAGE_ORIGIN}/main`);
      // Found by its accessible name, which follows the state.
      await p.page.getByRole('button', { name: 'Disconnected', exact: true }).click();
      await p.page.getByRole('button', { name: 'Connecting', exact: true }).waitFor();
      await waitCalls(p.page, 'stop_proxy', 2);
      const proxyCalls = async () =>
        (await hostCalls(p.page)).filter((c) => c.name.endsWith('_proxy')).map((c) => c.name);
      assert.deepEqual(
        await proxyCalls(),
        ['stop_proxy', 'stop_proxy'],
        `round ${round}: no start before the stops answer`,
      );
      await p.page.evaluate(() => window.__FAKE_HOST__.releaseStops());
      await waitState(p.page, '2');
      assert.deepEqual(
        await proxyCalls(),
        ['stop_proxy', 'stop_proxy', 'start_proxy'],
        `round ${round}`,
      );
      assert.equal(
        await p.page.evaluate(() => window.__FAKE_HOST__.proxyRunning),
        true,
        `round ${round}: the tunnel runs`,
      );
      await p.page.getByRole('button', { name: 'Connected', exact: true }).waitFor();
      await finish(p);
    }
  });

  it('start_proxy rejected: dialog closed, the error shown, not connected', async () => {
    const p = await openMain({
      host: { startProxyScripts: [{ error: 'core did not start: <port in use>' }] },
    });
    await press(p.page);
    await waitState(p.page, '0');
    assert.equal(await p.page.locator('[data-testid="attempt-dialog"]').count(), 0);
    assert.equal(
      await p.page.locator('.modal__content').textContent(),
      'Start failed, please restart the software: core did not start: <port in use>',
    );
    await finish(p);
  });

  it('press while connected: "Disconnecting" for a second, then stop_proxy', async () => {
    const p = await openMain();
    await press(p.page);
    await emit(p.page, 'tunnel-connected', 'node-1');
    await waitState(p.page, '2');
    const stops = (await hostCalls(p.page, 'stop_proxy')).length;
    const pressed = await pressedAt(p.page);
    await press(p.page);
    assert.equal(
      await p.page.locator('[data-testid="connect-text"]').textContent(),
      'Disconnecting',
    );
    await waitCalls(p.page, 'stop_proxy', stops + 1);
    const stoppedAt = await pressedAt(p.page);
    assert.ok(stoppedAt - pressed >= 950, `stopped ${stoppedAt - pressed} ms after the press`);
    await waitState(p.page, '0');
    await finish(p);
  });

  it('stop_proxy rejected after the second: back to connected with an error', async () => {
    const p = await openMain();
    await press(p.page);
    await emit(p.page, 'tunnel-connected', 'node-1');
    await waitState(p.page, '2');
    await p.page.evaluate(() => {
      window.__FAKE_HOST__.options.stopProxyError = 'stop failed: busy';
    });
    await press(p.page);
    await waitState(p.page, '3');
    await waitState(p.page, '2');
    assert.equal((await p.page.locator('.toast--error').textContent()).trim(), 'stop failed: busy');
    await p.page.evaluate(() => {
      delete window.__FAKE_HOST__.options.stopProxyError;
    });
    await press(p.page);
    await waitState(p.page, '0');
    await finish(p);
  });

  it('"tunnel-connected" after a stop leaves the page disconnected; the overtaken start is only logged', async () => {
    const p = await openMain({ host: { startProxyScripts: [{ delayMs: 400 }] } });
    await press(p.page);
    await waitState(p.page, '1');
    // The dialog covers the control while connecting: the stop comes as the sync sends it.
    await p.page.evaluate(() => window.__OSTRAND_BUS__.emitBus('stopProxy'));
    await waitState(p.page, '0');
    await emit(p.page, 'tunnel-connected', 'node-1');
    await p.page.waitForTimeout(600);
    assert.equal(await state(p.page), '0');
    assert.equal(await p.page.locator('.modal').count(), 0);
    await finish(p);
  });

  it('connected: the rings ripple out three times and come to rest, a still ring left', async () => {
    const p = await openMain();
    await press(p.page);
    await emit(p.page, 'tunnel-connected', 'node-1');
    await waitState(p.page, '2');
    const rings = () =>
      p.page.evaluate(() =>
        document.getAnimations().map((a) => ({
          on: a.effect.target.className,
          iterations: a.effect.getComputedTiming().iterations,
          state: a.playState,
        })),
      );
    assert.deepEqual(await rings(), [{ on: 'control-ripple', iterations: 3, state: 'running' }]);
    // The engine's own animation clock, sped up as its developer tools do, so the end comes soon.
    const cdp = await p.context.newCDPSession(p.page);
    await cdp.send('Animation.enable');
    await cdp.send('Animation.setPlaybackRate', { playbackRate: 20 });
    await p.page.waitForFunction(() =>
      document.getAnimations().every((a) => a.playState === 'finished'),
    );
    assert.deepEqual(await rings(), [{ on: 'control-ripple', iterations: 3, state: 'finished' }]);
    const rest = await p.page.evaluate(() => ({
      ripple: getComputedStyle(document.querySelector('.control-ripple')).opacity,
      ring: getComputedStyle(document.querySelector('[data-testid="connect-control"]')).boxShadow,
    }));
    assert.equal(rest.ripple, '0');
    assert.match(rest.ring, /rgba\(16, 168, 111, 0\.12\) 0px 0px 0px 12px/);
    await finish(p);
  });

  for (const free of [true, false]) {
    it(`"tunnel_auth_error" (${free ? 'free' : 'paid'} plan): disconnect and the upgrade offer opening the pay sheet`, async () => {
      service.state.freePlan = free;
      const p = await openMain();
      await p.page.waitForFunction(
        (name) =>
          window.__OSTRAND_TEST__.pinia.state.value.package?.packageData?.package?.name === name,
        free ? 'Free' : 'Pro',
      );
      await press(p.page);
      await emit(p.page, 'tunnel-connected', 'node-1');
      await waitState(p.page, '2');
      const stops = (await hostCalls(p.page, 'stop_proxy')).length;
      await emit(p.page, 'all-logs', '[tunnel_auth_error] token rejected');
      await waitState(p.page, '0');
      assert.equal((await hostCalls(p.page, 'stop_proxy')).length, stops + 1);
      await p.page.locator('.modal').waitFor();
      assert.equal(
        await p.page.locator('.modal__title').textContent(),
        'Please upgrade your package',
      );
      assert.equal(
        await p.page.locator('.modal__content').textContent(),
        free
          ? 'Your Free allowance is used up, upgrade to get more nodes and unlimited traffic'
          : 'Your Pro allowance is used up, upgrade your package to keep using it',
      );
      await p.page.locator('.modal__button--ok').click();
      await p.page.waitForSelector('[data-testid="pay-sheet"]');
      await finish(p);
    });
  }
});

describe('proxy mode', () => {
  const RULE_FILE = '/home/user/.local/share/com.ostrand.app/rule.yaml';
  const modeStorage = (allowRuleProxyMode, currentProxyMode) => ({
    'proxyMode-v2': JSON.stringify({ allowRuleProxyMode, currentProxyMode }),
  });
  const ruleCalls = async (page) =>
    (await hostCalls(page))
      .filter((c) => c.name.endsWith('_route_rule'))
      .map((c) => (c.name === 'enable_route_rule' ? `enable ${c.args.rulePath}` : 'disable'));
  const pick = async (page, label) => {
    await page.locator('[data-testid="mode-switch"] .dropdown__selected').click();
    await page.locator('.dropdown__option', { hasText: label }).click();
  };

  it('the switch: no command while disconnected; while connected enable or disable without a restart; "resetRuleList" re-applies only in smart mode', async () => {
    const p = await openMain({ storage: modeStorage(true, 1) });
    // The start-up's rule lists are written (and announced) before anything here.
    await p.page.waitForFunction((f) => window.__FAKE_HOST__.files.has(f), RULE_FILE);
    await pick(p.page, 'Smart proxy');
    await pick(p.page, 'Global proxy');
    assert.deepEqual(await ruleCalls(p.page), []);
    await press(p.page);
    await emit(p.page, 'tunnel-connected', 'node-1');
    await waitState(p.page, '2');
    const starts = (await hostCalls(p.page, 'start_proxy')).length;
    const stops = (await hostCalls(p.page, 'stop_proxy')).length;
    const resetRuleList = () => p.page.evaluate(() => window.__OSTRAND_BUS__.emitBus('ruleList'));
    await pick(p.page, 'Smart proxy');
    await waitCalls(p.page, 'enable_route_rule', 1);
    await pick(p.page, 'Global proxy');
    await waitCalls(p.page, 'disable_route_rule', 1);
    await resetRuleList();
    await pick(p.page, 'Smart proxy');
    await waitCalls(p.page, 'enable_route_rule', 2);
    await resetRuleList();
    await waitCalls(p.page, 'enable_route_rule', 3);
    assert.deepEqual(await ruleCalls(p.page), [
      `enable ${RULE_FILE}`,
      'disable',
      `enable ${RULE_FILE}`,
      `enable ${RULE_FILE}`,
    ]);
    assert.equal((await hostCalls(p.page, 'start_proxy')).length, starts);
    assert.equal((await hostCalls(p.page, 'stop_proxy')).length, stops);
    assert.equal(await state(p.page), '2');
    assert.equal(
      JSON.parse(await p.page.evaluate(() => localStorage.getItem('proxyMode-v2')))
        .currentProxyMode,
      2,
    );
    await finish(p);
  });

  for (const [allow, globalmode, rule] of [
    [false, true, ''],
    [true, false, RULE_FILE],
  ]) {
    it(`stored smart mode with the offer ${allow ? 'on' : 'off'}: switch ${allow ? 'shown' : 'hidden'}, connects ${globalmode ? 'global' : 'with the rule file'}`, async () => {
      const p = await openMain({ storage: modeStorage(allow, 2) });
      assert.equal(await p.page.locator('[data-testid="mode-switch"]').count(), allow ? 1 : 0);
      await press(p.page);
      await waitCalls(p.page, 'start_proxy', 1);
      const [start] = await hostCalls(p.page, 'start_proxy');
      assert.equal(start.args.config.globalmode, globalmode);
      assert.equal(start.args.config.rule, rule);
      await finish(p);
    });
  }
});

describe('mount and sync', () => {
  it('mount: stops the proxy, hears both tunnel events, takes the second accelerator when the first is refused, polls download then upload', async () => {
    const p = await openMain({
      fakeTimers: true,
      host: { refusedShortcuts: ['CommandOrControl+Shift+L'] },
    });
    await waitCalls(p.page, 'plugin:global-shortcut|register', 2);
    const registered = await hostCalls(p.page, 'plugin:global-shortcut|register');
    assert.deepEqual(
      registered.map((c) => c.args.shortcut),
      ['CommandOrControl+Shift+L', 'CommandOrControl+Shift+Alt+L'],
    );
    assert.deepEqual(await p.page.evaluate(() => [...window.__FAKE_HOST__.shortcuts]), [
      'CommandOrControl+Shift+Alt+L',
    ]);
    const listening = await p.page.evaluate(() => window.__FAKE_HOST__.listening());
    for (const event of ['all-logs', 'tunnel-connected', 'global-shortcut'])
      assert.ok(listening.includes(event), `listens to ${event}`);
    // The start-up's stop and the page's own.
    assert.equal((await hostCalls(p.page, 'stop_proxy')).length, 2);
    await pauseClock(p.page);
    const speedCalls = async () =>
      (await hostCalls(p.page)).filter((c) => c.name.endsWith('_speed')).map((c) => c.name);
    const before = (await speedCalls()).length;
    await p.page.clock.runFor(1000);
    await p.page.waitForFunction(
      (n) => window.__FAKE_HOST__.calls.filter((c) => c.name.endsWith('_speed')).length >= n,
      before + 2,
    );
    await p.page.clock.runFor(1000);
    await p.page.waitForFunction(
      (n) => window.__FAKE_HOST__.calls.filter((c) => c.name.endsWith('_speed')).length >= n,
      before + 4,
    );
    assert.deepEqual((await speedCalls()).slice(before), [
      'get_download_speed',
      'get_upload_speed',
      'get_download_speed',
      'get_upload_speed',
    ]);
    await finish(p);
  });

  it('sync every 30 s: badge and the tickets way by the markers, payment switches, an exhausted allowance stops and toasts', async () => {
    service.state.rawAnswers['/sync'] = syncAnswer();
    const p = await openMain({ fakeTimers: true, host: { startProxy: {} } });
    await suite.waitLog('/sync', 1);
    await pauseClock(p.page);
    assert.equal(await p.page.locator('[data-testid="ticket-badge"]').count(), 0);
    // A connection restarts the synchronisation with its node: the 30 s count from here.
    service.state.rawAnswers['/sync'] = syncAnswer({ replies: 120, history: 1 });
    await press(p.page);
    await emit(p.page, 'tunnel-connected', 'node-1');
    await waitState(p.page, '2');
    for (
      let i = 0;
      i < 400 &&
      !service.log.some(
        (e) => e.path === '/sync' && e.method !== 'OPTIONS' && e.query.current_node_id === '11',
      );
      i++
    )
      await new Promise((r) => setTimeout(r, 25));
    // Requests sent before the node's may reach the service after it on a crowded machine: count
    // from the moment the service has seen every one the page sent.
    for (let i = 0; i < 400 && syncCount() < p.sentSyncs; i++)
      await new Promise((r) => setTimeout(r, 25));
    assert.equal(syncCount(), p.sentSyncs, 'every synchronisation sent has reached the service');
    const first = syncCount();
    for (let k = 1; k <= 2; k++) {
      await runClock(p, 29_000);
      assert.equal(syncCount(), first + k - 1, 'nothing before 30 s');
      await runClock(p, 1_000);
      await suite.waitLog('/sync', first + k);
    }
    assert.equal(
      service.log.filter((e) => e.path === '/sync' && e.method !== 'OPTIONS').at(-1).query
        .current_node_id,
      '11',
    );
    await p.page.waitForFunction(
      () => document.querySelector('[data-testid="ticket-badge"]')?.textContent === '99',
    );
    assert.deepEqual(
      await p.page.evaluate(
        () => window.__OSTRAND_TEST__.pinia.state.value.init.paymentMethodSwitch,
      ),
      { alipay: 'off', stripe: 'on' },
    );

    // Connected: the allowance's end stops the tunnel; disconnected it still toasts.
    const stops = (await hostCalls(p.page, 'stop_proxy')).length;
    service.state.rawAnswers['/sync'] = syncAnswer({
      replies: 120,
      history: 1,
      remain: {
        status: false,
        reason: "Today's allowance is used up",
        data: { remaining_time: 0, remaining_traffic: 0 },
      },
    });
    const reasons = p.page.locator('.toast--error', { hasText: "Today's allowance is used up" });
    await runClock(p, 30_000);
    await waitState(p.page, '0');
    // The stop restarts the synchronisation without a node: its answer stops (and toasts) again,
    // but the running synchronisation is not restarted, so no request loop while used up.
    await p.page.waitForFunction(() => document.querySelectorAll('.toast--error').length === 2);
    await waitCalls(p.page, 'stop_proxy', stops + 2);
    assert.equal(await reasons.count(), 2);
    assert.equal(syncCount(), first + 4);
    // 30 s later (the two toasts gone after their 2 s) the next answer toasts again.
    await runClock(p, 30_000);
    await waitCalls(p.page, 'stop_proxy', stops + 3);
    await reasons.first().waitFor();
    assert.equal(await reasons.count(), 1);
    assert.equal(await state(p.page), '0');
    assert.equal(syncCount(), first + 5);

    await runClock(p, 2_000);
    await reasons.first().waitFor({ state: 'detached' });
    assert.deepEqual(
      await hostCalls(p.page, 'cf_proxy_request'),
      [],
      'every synchronisation went straight to the service',
    );
    await p.page.locator('[data-testid="open-tickets"]').click();
    await p.page.waitForURL(`${PAGE_ORIGIN}/work-order/list`);
    await finish(p);
  });
});

describe('drawer, header, sign-out', () => {
  it('drawer shows the account; tickets by history; sign-out stops, logs out and reloads at /login', async () => {
    const p = await openMain();
    await p.page.locator('[data-testid="open-drawer"]').click();
    await p.page.waitForSelector('[data-testid="sidebar-upgrade"]');
    assert.equal(
      await p.page.locator('[data-testid="sidebar-account"] .sidebar__email').textContent(),
      'demo@example.com',
    );
    await screenshot(p.page, 'main-drawer.png');
    await p.page.locator('[data-testid="drawer"]').click({ position: { x: 380, y: 300 } });
    await p.page.locator('[data-testid="open-tickets"]').click();
    await p.page.waitForURL(`${PAGE_ORIGIN}/work-order/new`);
    await p.page.goBack();
    await p.page.waitForSelector('[data-page="main"]');
    await press(p.page);
    await emit(p.page, 'tunnel-connected', 'node-1');
    await waitState(p.page, '2');
    const reloaded = p.page.waitForEvent('load');
    await p.page.evaluate(() => window.__OSTRAND_BUS__.emitBus('logout'));
    await reloaded;
    assert.equal(new URL(p.page.url()).pathname, '/login');
    assert.ok(service.log.some((e) => e.path === '/auth/logout' && e.method !== 'OPTIONS'));
    assert.equal(await p.page.evaluate(() => localStorage.getItem('token')), null);
    await finish(p);
  });
});

describe('node and rule pages', () => {
  it('node page: order, a location without nodes listed but not measured, latency, choice restarts a connection', async () => {
    const p = await openMain();
    await press(p.page);
    await emit(p.page, 'tunnel-connected', 'node-1');
    await waitState(p.page, '2');
    await p.page.locator('[data-testid="node-row"]').click();
    await p.page.waitForSelector('[data-page="select-node"]');
    await waitCalls(p.page, 'node_speed_test', 1);
    const [test] = await hostCalls(p.page, 'node_speed_test');
    assert.deepEqual(JSON.parse(test.args.jsonStr), [
      { ws_url: 'wss://node-1:443', param: '' },
      { ws_url: 'wss://tokyo:443', param: '' },
    ]);
    await emit(
      p.page,
      'units-event',
      '[node_speed_event] {"ws_url":"wss://tokyo:443","avg_rtt_ms":31.5}',
    );
    await emit(p.page, 'units-event', '[units_debug] probing');
    const rows = () =>
      p.page.locator('[data-testid="node-item"] .location-row__loc').allTextContents();
    await p.page.waitForFunction(() => document.querySelector('[data-fixed="min_delay"]') !== null);
    assert.deepEqual(await rows(), ['Min Delay', 'Min Distance', 'Hong Kong', 'Tokyo', 'Nowhere']);
    await p.page.locator('[data-testid="node-star"]').nth(2).click();
    assert.deepEqual(await rows(), ['Min Delay', 'Min Distance', 'Nowhere', 'Hong Kong', 'Tokyo']);
    assert.equal(new URL(p.page.url()).pathname, '/select-node');
    await screenshot(p.page, 'select-node.png');
    const starts = (await hostCalls(p.page, 'start_proxy')).length;
    await p.page.locator('[data-fixed="min_delay"]').click();
    await p.page.waitForSelector('[data-page="main"]');
    await waitCalls(p.page, 'start_proxy', starts + 1);
    const home = await p.page.evaluate(() => window.__OSTRAND_TEST__.pinia.state.value.home);
    assert.equal(home.currentSelectionType, 'min_delay');
    assert.equal(
      (await hostCalls(p.page, 'start_proxy')).at(-1).args.config.server,
      'wss://tokyo:443',
    );
    await finish(p);
  });

  it('node page: a shared address updates the first location only, results after leaving are dropped, stars and delays survive a reload', async () => {
    service.state.locations = [
      {
        loc_id: 1,
        group_id: 10,
        loc: 'Hong Kong',
        group: 'Standard',
        loc_flag_url: '',
        distance: 800,
        node: [{ id: 11, url: 'wss://shared:443' }],
      },
      {
        loc_id: 2,
        group_id: 10,
        loc: 'Tokyo',
        group: 'Standard',
        loc_flag_url: '',
        distance: 2900,
        node: [{ id: 21, url: 'wss://shared:443' }],
      },
      {
        loc_id: 4,
        group_id: 10,
        loc: 'Paris',
        group: 'Standard',
        loc_flag_url: '',
        node: [{ id: 41, url: 'wss://paris:443' }],
      },
    ];
    const p = await openMain();
    const held = () =>
      p.page.evaluate(() =>
        window.__OSTRAND_TEST__.pinia.state.value.home.serverLocationList.map((l) => [
          l.loc,
          l.delay ?? null,
          l.is_star === true,
        ]),
      );
    const rows = () =>
      p.page.locator('[data-testid="node-item"] .location-row__loc').allTextContents();
    const nextFrame = () =>
      p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    await p.page.locator('[data-testid="node-row"]').click();
    await p.page.waitForSelector('[data-page="select-node"]');
    await waitCalls(p.page, 'node_speed_test', 1);
    await emit(
      p.page,
      'units-event',
      '[node_speed_event] {"ws_url":"wss://shared:443","avg_rtt_ms":40.25}',
    );
    await p.page.waitForSelector('[data-fixed="min_delay"]');
    // One location without a distance: no nearest entry.
    assert.deepEqual(await rows(), ['Min Delay', 'Hong Kong', 'Tokyo', 'Paris']);
    await p.page.locator('[data-testid="node-star"]').nth(1).click();
    assert.deepEqual(await rows(), ['Min Delay', 'Tokyo', 'Hong Kong', 'Paris']);
    assert.deepEqual(await held(), [
      ['Hong Kong', 40.25, false],
      ['Tokyo', null, true],
      ['Paris', null, false],
    ]);
    await p.page.goBack();
    await p.page.waitForSelector('[data-page="main"]');
    await emit(
      p.page,
      'units-event',
      '[node_speed_event] {"ws_url":"wss://paris:443","avg_rtt_ms":5}',
    );
    await nextFrame();
    assert.deepEqual(await held(), [
      ['Hong Kong', 40.25, false],
      ['Tokyo', null, true],
      ['Paris', null, false],
    ]);

    await p.page.reload();
    await p.page.waitForSelector('[data-testid="node-row"] .location-row');
    await p.page.locator('[data-testid="node-row"]').click();
    await p.page.waitForSelector('[data-page="select-node"]');
    // Before any new result: the lowest-delay entry from the stored delays, the star kept.
    assert.deepEqual(await rows(), ['Min Delay', 'Tokyo', 'Hong Kong', 'Paris']);
    assert.equal(
      await p.page.locator('[data-fixed="min_delay"] .location-row__group').textContent(),
      'Hong Kong - Standard',
    );
    await finish(p);
  });

  it('rule list: cards, own switch, name checks, help markup sanitised', async () => {
    service.state.ruleGroups = [
      { id: 1, type: 2, name: 'official', rule_count: 2, is_enabled: true, rules: 'DOMAIN,o' },
      { id: 5, type: 1, name: 'Work', rule_count: 1, is_enabled: false, rules: 'DOMAIN,w' },
    ];
    service.state.ruleHelpText =
      '<p>See <a href="https://example.com/rules">rules</a></p><img src=x onerror="window.__hit=1"><a href="javascript:alert(1)">bad</a>';
    const p = await openMain();
    await p.page.evaluate(() => window.__OSTRAND_TEST__.router.push('/proxy-rule/list'));
    await p.page.waitForSelector('[data-testid="rule-card"]');
    assert.deepEqual(await p.page.locator('[data-testid="rule-name"]').allTextContents(), [
      'Velkora official rule',
      'Work',
    ]);
    await p.page.locator('[data-testid="rule-switch"]').nth(1).click();
    await p.page.waitForFunction(
      () =>
        document.querySelectorAll('[data-testid="rule-switch"][aria-checked="true"]').length === 2,
    );
    assert.equal(service.state.ruleGroups[1].is_enabled, true);
    await screenshot(p.page, 'rule-list.png');
    await p.page.locator('[data-testid="rule-add"]').click();
    for (const [typed, error] of [
      ['   ', 'Please input the rule list name'],
      [' Work ', 'Rule name already exists'],
    ]) {
      await p.page.locator('[data-testid="rule-name-input"]').fill(typed);
      await p.page.locator('[data-testid="rule-name-dialog"] .rule-dialog__button').nth(1).click();
      await p.page.locator('.toast--error', { hasText: error }).waitFor();
      assert.equal(await p.page.locator('[data-testid="rule-name-dialog"]').count(), 1);
    }
    await p.page.locator('[data-testid="rule-name-input"]').fill('  Home ');
    await p.page.locator('[data-testid="rule-name-dialog"] .rule-dialog__button').nth(1).click();
    await p.page.waitForFunction(
      () => document.querySelectorAll('[data-testid="rule-card"]').length === 3,
    );
    assert.equal(service.state.ruleGroups[2].name, 'Home');
    // Renaming to its own current name is refused too; the dialog starts with that name.
    await p.page.locator('[data-testid="rule-rename"]').first().click();
    assert.equal(await p.page.locator('[data-testid="rule-name-input"]').inputValue(), 'Work');
    await p.page.locator('[data-testid="rule-name-dialog"] .rule-dialog__button').nth(1).click();
    await p.page
      .locator('.toast--error', { hasText: 'Rule name already exists' })
      .first()
      .waitFor();
    assert.equal(await p.page.locator('[data-testid="rule-name-dialog"]').count(), 1);
    await p.page.locator('[data-testid="rule-name-dialog"] .rule-dialog__button').nth(0).click();
    await p.page.locator('[data-testid="rule-name-dialog"]').waitFor({ state: 'detached' });
    assert.equal(service.log.filter((e) => e.path === '/proxy-rule-groups/5/rename').length, 0);
    await p.page.locator('[data-testid="rule-help"]').click();
    await p.page.waitForSelector('[data-testid="rule-help-text"]');
    assert.equal(await p.page.locator('[data-testid="rule-help-text"] img').count(), 0);
    assert.equal(
      await p.page.locator('[data-testid="rule-help-text"] a').nth(1).getAttribute('href'),
      null,
    );
    await p.page.locator('[data-testid="rule-help-text"] a').first().click();
    await p.page.waitForFunction(() =>
      window.__FAKE_HOST__.opened.includes('https://example.com/rules'),
    );
    assert.equal(new URL(p.page.url()).pathname, '/proxy-rule/help');
    await finish(p);
  });
  it('rule detail: view only for the official list, edit with the format check, save waits for the rule file, delete after its dialog', async () => {
    service.state.ruleGroups = [
      { id: 1, type: 2, name: 'official', rule_count: 1, is_enabled: true, rules: 'DOMAIN,o' },
      { id: 5, type: 1, name: 'Work', rule_count: 1, is_enabled: true, rules: 'DOMAIN,w' },
    ];
    const p = await openMain();
    const RULE_FILE = '/home/user/.local/share/com.ostrand.app/rule.yaml';
    const ruleFile = () => p.page.evaluate((f) => window.__FAKE_HOST__.files.get(f), RULE_FILE);
    await p.page.evaluate(() => window.__OSTRAND_TEST__.router.push('/proxy-rule/list'));
    await p.page.waitForSelector('[data-testid="rule-card"]');
    await p.page.locator('[data-testid="rule-view"]').click();
    const text = p.page.locator('[data-testid="rule-text"]');
    await text.waitFor();
    assert.equal(await text.inputValue(), 'DOMAIN,o');
    assert.equal(await text.getAttribute('readonly'), '');
    assert.equal(await p.page.locator('[data-testid="rule-save"]').count(), 0);
    await p.page.goBack();
    await p.page.locator('[data-testid="rule-edit"]').click();
    await text.waitFor();
    assert.equal(await text.inputValue(), 'DOMAIN,w');
    await text.fill(' \n ');
    await p.page.locator('[data-testid="rule-save"]').click();
    const formatDialog = p.page.locator('[data-testid="rule-format-dialog"]');
    await formatDialog.waitFor();
    assert.equal(
      service.log.filter((e) => e.method === 'PUT' && e.path === '/proxy-rule-groups/5').length,
      0,
    );
    await formatDialog.locator('.rule-dialog__button').nth(1).click();
    await formatDialog.waitFor({ state: 'detached' });
    await text.fill('DOMAIN,w\nDOMAIN-SUFFIX,x');
    await p.page.locator('[data-testid="rule-save"]').click();
    await p.page.locator('.toast--success', { hasText: 'Saved successfully' }).waitFor();
    await p.page.waitForSelector('[data-page="proxy-rule-list"]');
    const [put] = await suite.waitLog('/proxy-rule-groups/5', 1, 'PUT');
    assert.deepEqual(JSON.parse(put.body), { rules: 'DOMAIN,w\nDOMAIN-SUFFIX,x' });
    // Back on the list only once the rule file holds the new text: own lists, then the official one.
    assert.equal(await ruleFile(), 'DOMAIN,w\nDOMAIN-SUFFIX,x\nDOMAIN,o');

    await p.page.locator('[data-testid="rule-delete"]').click();
    const deleteDialog = p.page.locator('[data-testid="rule-delete-dialog"]');
    await deleteDialog.waitFor();
    assert.match(await deleteDialog.textContent(), /Confirm to delete rule list “Work”\?/);
    await deleteDialog.locator('.rule-dialog__button').nth(1).click();
    await p.page.waitForFunction(
      () => document.querySelectorAll('[data-testid="rule-card"]').length === 1,
    );
    assert.deepEqual(
      service.state.ruleGroups.map((g) => g.id),
      [1],
    );
    assert.equal((await suite.waitLog('/proxy-rule-groups/5', 1, 'DELETE')).length, 1);
    await p.page.waitForFunction(
      (f) => window.__FAKE_HOST__.files.get(f) === 'DOMAIN,o',
      RULE_FILE,
    );
    await finish(p);
  });
});
