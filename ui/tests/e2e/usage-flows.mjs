// Browser flows of the usage, invitation and ticket pages: node tests/e2e/usage-flows.mjs --dist <built dir>
// [--screenshots <dir>]. Service answers are set per test through the fake service's raw answers.
import assert from 'node:assert/strict';
import { beforeEach, describe, it } from 'node:test';
import { PAGE_ORIGIN, browserSuite, hostCalls } from './harness.mjs';

const suite = browserSuite();
let service;
beforeEach(async () => {
  service = suite.service;
  await service.reset();
});

const SIGNED_IN = {
  token: 'demo-token',
  userinfo: JSON.stringify({ userInfo: { email: 'demo@example.com', invite_code: 'AB12CD' } }),
};
const answer = (data) => ({ body: JSON.stringify({ code: 200, data, message: 'ok' }) });
const requests = (p) => service.log.filter((e) => e.path === p && e.method !== 'OPTIONS');
const by = (page, id) => page.locator(`[data-test="${id}"]`);
const goTo = (page, route) => page.evaluate((r) => window.__OSTRAND_TEST__.router.push(r), route);

const STAT = {
  node_ip: '10.1.2.3',
  connection_minutes: 5,
  weekly_usage_minutes: '335',
  weekly_usage_traffic_bytes: '1610612736',
  weekly_minutes_chart: { 一: 90, 二: 30, 三: 0, 四: 600, 五: 240, 六: 60, 日: 0 },
  weekly_traffic_bytes_chart: { 一: 2.3 * 1024 ** 3, 二: 0, 三: 1024 ** 3, 四: 0, 五: 0, 六: 0, 日: 0 },
  recent_connection_days: 3,
  longest_connection_days: 9,
  longest_once_connection_minutes: 1501,
};

describe('usage page', () => {
  it('shows "-" while disconnected, replaces the statistics once, keeps the sheet open on outside clicks', async () => {
    service.state.rawAnswers['/user/usage-stat'] = answer(STAT);
    const { context, page, errors } = await suite.open({ storage: SIGNED_IN });
    await page.goto(`${PAGE_ORIGIN}/usage`);
    await by(page, 'weekly-traffic').filter({ hasText: '1.5 GB' }).waitFor();
    for (const id of ['connect-time', 'ip-address', 'location']) assert.equal(await by(page, id).innerText(), '-');
    assert.equal(await by(page, 'longest-once').innerText(), '1Day1Hour1Minute');
    const svg = await page.locator('[data-test="bar-chart"]').evaluateAll((els) => els.map((e) => e.outerHTML).join(''));
    assert.doesNotMatch(svg, /NaN|Infinity/);
    assert.equal(await page.locator('[data-test="axis-top"]').nth(1).textContent(), '3GB');
    await page.screenshot({ path: suite.shot('usage.png') });

    await goTo(page, '/main');
    await goTo(page, '/usage');
    await by(page, 'usage-page').waitFor();
    assert.equal(requests('/user/usage-stat').length, 1);

    await by(page, 'status-card').click();
    await by(page, 'protocol-sheet').waitFor();
    await by(page, 'protocol-sheet-layer').click({ position: { x: 10, y: 10 } });
    assert.equal(await by(page, 'protocol-sheet').isVisible(), true);
    await page.screenshot({ path: suite.shot('usage-protocol-sheet.png') });
    await by(page, 'protocol-udp').click();
    await by(page, 'protocol-sheet').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => localStorage.getItem('selectedProtocol')), 'udp');
    assert.equal(await by(page, 'protocol-name').innerText(), 'UDP ›');
    await context.close();
    assert.deepEqual(errors, []);
  });

  it('keeps the initial values after a failed request', async () => {
    service.state.pathStatus['/user/usage-stat'] = 500;
    const { context, page, errors } = await suite.open({ storage: SIGNED_IN });
    await page.goto(`${PAGE_ORIGIN}/usage`);
    await page.waitForFunction(() => true);
    await by(page, 'usage-page').waitFor();
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(await by(page, 'weekly-traffic').innerText(), '0 B');
    assert.equal(await by(page, 'longest-once').innerText(), '-');
    const svg = await page.locator('[data-test="bar-chart"]').evaluateAll((els) => els.map((e) => e.outerHTML).join(''));
    assert.doesNotMatch(svg, /NaN|Infinity/);
    await context.close();
    assert.deepEqual(errors, []);
  });
});

describe('invitations', () => {
  it('signed out goes to /login without asking the service', async () => {
    const { context, page } = await suite.open();
    await page.goto(`${PAGE_ORIGIN}/invite-friend`);
    await page.waitForURL(/\/login$/);
    assert.equal(requests('/user/reward-records').length, 0);
    await context.close();
  });

  it('shows the code, a QR code, the records and the limit line', async () => {
    service.state.rawAnswers['/user/reward-records'] = answer({
      meta: { inviters: 2, total_duration_days: 6 },
      reward_records: [{ id: 1, duration_detail: '3 days', type_name: 'abcd@mail.test', created_at: '2026-01-04T10:00:00Z' }],
    });
    const { context, page, errors } = await suite.open({ storage: SIGNED_IN });
    await page.goto(`${PAGE_ORIGIN}/invite-friend`);
    await by(page, 'reward-row').waitFor();
    assert.match(await by(page, 'reward-row').innerText(), /\+3 days\s+a\*\*\*@mail\.test\s+2026010[45]/);
    await by(page, 'reward-limit').waitFor();
    await page.locator('[data-test="invite-qr"] svg').waitFor();
    assert.match(await by(page, 'invite-code').innerText(), /AB12CD/);
    await page.screenshot({ path: suite.shot('invite-friend.png') });
    await context.close();
    assert.deepEqual(errors, []);
  });
});

describe('tickets', () => {
  it('lists tickets with a capped badge, the date format and the closed state', async () => {
    service.state.rawAnswers['/feedbacks'] = answer({
      feedbacks: [
        { id: 7, content: 'A long ticket text '.repeat(10), replies_count: 120, created_at: '2026-01-05 09:03:07', status: 1 },
        { id: 8, content: 'Closed one', replies_count: 0, created_at: '2026-02-01 23:00:00', status: 4, statusDetail: '<b>Closed</b>' },
      ],
    });
    const { context, page, errors } = await suite.open({ storage: SIGNED_IN });
    await page.goto(`${PAGE_ORIGIN}/work-order/list`);
    await by(page, 'ticket-row').nth(1).waitFor();
    assert.equal(await by(page, 'ticket-badge').innerText(), '99');
    assert.match(await by(page, 'ticket-date').first().innerText(), /2026\/01\/05 09:03:07$/);
    assert.equal(await by(page, 'ticket-status').innerText(), '<b>Closed</b>');
    await page.screenshot({ path: suite.shot('ticket-list.png') });
    await context.close();
    assert.deepEqual(errors, []);
  });
});
