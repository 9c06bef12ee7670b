// Browser flows of the usage, invitation and ticket pages: node tests/e2e/usage-flows.mjs --dist <built dir>
// [--screenshots <dir>]. Service answers are set per test through the fake service's raw answers.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { beforeEach, describe, it } from 'node:test';
import zlib from 'node:zlib';
import jsQR from 'jsqr';
import { PAGE_ORIGIN, SERVICE_PORT, browserSuite, hostCalls } from './harness.mjs';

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
const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__FAKE_HOST__.emit(e, p), [event, payload]);
const waitState = (page, st) => page.waitForSelector(`[data-page="main"][data-state="${st}"]`);
/** "1 minute 5 seconds" → 65: the connection time as this page writes it in English. */
const seconds = (text) => {
  let total = 0;
  for (const [, n, unit] of text.matchAll(/(\d+) (day|hour|minute|second)s?/g))
    total += Number(n) * { day: 86400, hour: 3600, minute: 60, second: 1 }[unit];
  return total;
};
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64',
);
/** A grey RGB PNG of the given size (a picture that takes room once it has loaded). */
function greyPng(width, height) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 3, 0x99)]);
  const pixels = zlib.deflateSync(Buffer.concat(Array.from({ length: height }, () => row)));
  return Buffer.concat([
    Buffer.from('89504e470d0a1a0a', 'hex'),
    chunk('IHDR', header),
    chunk('IDAT', pixels),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
const pictures = (n, from = 0) =>
  Array.from({ length: n }, (_, i) => ({
    name: `p${from + i}.png`,
    mimeType: 'image/png',
    buffer: PNG,
  }));
/**
 * Moves the page's paused clock on in half-second steps until the service has seen `n` requests
 * of a path: a reload's own 1.5 s request limit is never passed while its answer is on the way.
 */
async function stepUntil(page, pathName, n, limitMs = 20_000) {
  for (let passed = 0; passed < limitMs && requests(pathName).length < n; passed += 500) {
    await page.clock.runFor(500);
    for (let i = 0; i < 10 && requests(pathName).length < n; i++)
      await new Promise((r) => setTimeout(r, 10));
  }
  return requests(pathName).length;
}
/** The text a PNG's QR code holds, read by jsQR from the picture's pixels (null when none is found). */
async function readQr(context, png) {
  const blank = await context.newPage();
  const { width, height, data } = await blank.evaluate(async (base64) => {
    const image = new Image();
    image.src = `data:image/png;base64,${base64}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const g = canvas.getContext('2d');
    g.drawImage(image, 0, 0);
    const pixels = g.getImageData(0, 0, canvas.width, canvas.height);
    return { width: pixels.width, height: pixels.height, data: Array.from(pixels.data) };
  }, png.toString('base64'));
  await blank.close();
  return jsQR(Uint8ClampedArray.from(data), width, height)?.data ?? null;
}
const goTo = (page, route) => page.evaluate((r) => window.__OSTRAND_TEST__.router.push(r), route);

const STAT = {
  node_ip: '10.1.2.3',
  connection_minutes: 5,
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
    for (const id of ['connect-time', 'ip-address', 'location'])
      assert.equal(await by(page, id).innerText(), '-');
    assert.equal(await by(page, 'longest-once').innerText(), '1 day 1 hour 1 minute');
    assert.deepEqual(
      await Promise.all(
        ['weekly-minutes', 'recent-days', 'longest-days'].map((id) => by(page, id).innerText()),
      ),
      ['335 minutes', '3 days', '9 days'],
    );
    const svg = await page
      .locator('[data-test="bar-chart"]')
      .evaluateAll((els) => els.map((e) => e.outerHTML).join(''));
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
    assert.equal(await by(page, 'weekly-minutes').innerText(), '0 minutes');
    const svg = await page
      .locator('[data-test="bar-chart"]')
      .evaluateAll((els) => els.map((e) => e.outerHTML).join(''));
    assert.doesNotMatch(svg, /NaN|Infinity/);
    await context.close();
    assert.deepEqual(errors, []);
  });

  it('connected: address, location and a ticking time that starts again after a reconnect; "udp" restarts over quic', async () => {
    service.state.rawAnswers['/user/usage-stat'] = answer(STAT);
    const p = await suite.open({ storage: SIGNED_IN, host: { startProxy: {} } });
    await p.page.clock.install();
    await p.page.goto(`${PAGE_ORIGIN}/main`);
    await p.page.waitForFunction(
      () => window.__FAKE_HOST__.calls.filter((c) => c.name === 'stop_proxy').length >= 2,
    );
    await p.page.locator('[data-testid="node-row"] .location-row').waitFor();
    await p.page.locator('[data-testid="connect-control"]').click();
    await emit(p.page, 'tunnel-connected', '127.0.0.1');
    await waitState(p.page, '2');
    await goTo(p.page, '/usage');
    await by(p.page, 'weekly-traffic').filter({ hasText: '1.5 GB' }).waitFor();
    assert.equal(await by(p.page, 'ip-address').innerText(), '10.1.2.3');
    assert.equal(await by(p.page, 'location').innerText(), 'Hong Kong');
    await p.page.clock.pauseAt((await p.page.evaluate(() => Date.now())) + 2000);
    const t0 = seconds(await by(p.page, 'connect-time').innerText());
    await p.page.clock.runFor(65_000);
    await p.page.waitForFunction(
      ([t, want]) => {
        const text = document.querySelector('[data-test="connect-time"]')?.textContent ?? '';
        let total = 0;
        for (const [, n, unit] of text.matchAll(/(\d+) (day|hour|minute|second)s?/g))
          total += Number(n) * { day: 86400, hour: 3600, minute: 60, second: 1 }[unit];
        return total === t + want;
      },
      [t0, 65],
    );
    await p.page.screenshot({ path: suite.shot('usage-connected.png') });

    // Reconnect from the main page: the time starts again.
    await goTo(p.page, '/main');
    await p.page.locator('[data-testid="connect-control"]').click();
    await p.page.clock.runFor(1_000);
    await waitState(p.page, '0');
    await p.page.locator('[data-testid="connect-control"]').click();
    await emit(p.page, 'tunnel-connected', '127.0.0.1');
    await waitState(p.page, '2');
    await goTo(p.page, '/usage');
    await by(p.page, 'usage-page').waitFor();
    assert.ok(seconds(await by(p.page, 'connect-time').innerText()) < 5);
    assert.equal(requests('/user/usage-stat').length, 1);

    const stops = (await hostCalls(p.page, 'stop_proxy')).length;
    const starts = (await hostCalls(p.page, 'start_proxy')).length;
    await by(p.page, 'status-card').click();
    await by(p.page, 'protocol-sheet').waitFor();
    await by(p.page, 'protocol-udp').click();
    await p.page.clock.runFor(2_000);
    await p.page.waitForFunction(
      (n) => window.__FAKE_HOST__.calls.filter((c) => c.name === 'start_proxy').length > n,
      starts,
    );
    const calls = (await hostCalls(p.page))
      .map((c) => c.name)
      .filter((n) => n === 'stop_proxy' || n === 'start_proxy');
    assert.deepEqual(calls.slice(stops + starts), ['stop_proxy', 'start_proxy']);
    const start = (await hostCalls(p.page, 'start_proxy')).at(-1);
    assert.match(start.args.config.server, /^quic:\/\//);
    assert.equal(await p.page.evaluate(() => localStorage.getItem('selectedProtocol')), 'udp');
    await suite.finish(p);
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
      reward_records: [
        {
          id: 1,
          duration_detail: '3 days',
          type_name: 'abcd@mail.test',
          created_at: '2026-01-04T10:00:00Z',
        },
      ],
    });
    const { context, page, errors } = await suite.open({ storage: SIGNED_IN });
    await page.goto(`${PAGE_ORIGIN}/invite-friend`);
    await by(page, 'reward-row').waitFor();
    assert.match(
      await by(page, 'reward-row').innerText(),
      /\+3 days\s+a\*\*\*@mail\.test\s+2026010[45]/,
    );
    await by(page, 'reward-limit').waitFor();
    await page.locator('[data-test="invite-qr"] svg').waitFor();
    assert.match(await by(page, 'invite-code').innerText(), /AB12CD/);
    await page.screenshot({ path: suite.shot('invite-friend.png') });
    await context.close();
    assert.deepEqual(errors, []);
  });

  // The rule reads as one sentence, each number before its unit, in the form the number takes.
  for (const [locale, rule] of [
    [
      'en',
      '1. For every friend who registers with your invite code, you get 3 free days and your friend gets 1 free day.',
    ],
    ['zh-CN', '1. 每邀请一位好友注册，你可获得 3 天免费时长，好友可获得 1 天免费时长。'],
  ]) {
    it(`the reward rule in ${locale}: the inviter's days, then the new user's`, async () => {
      const p = await suite.open({ storage: { ...SIGNED_IN, locale } });
      await p.page.goto(`${PAGE_ORIGIN}/invite-friend`);
      await p.page.waitForFunction(
        () => document.querySelectorAll('[data-test="reward-rule"] b:not(:empty)').length === 2,
      );
      assert.equal((await by(p.page, 'reward-rule').innerText()).replace(/\s+/g, ' ').trim(), rule);
      await suite.finish(p);
    });
  }

  it('saves the QR code as a 120 × 120 qrcode.png and copies the exact link once the site address is known', async () => {
    const p = await suite.open({ storage: SIGNED_IN });
    await p.context.grantPermissions(['clipboard-read', 'clipboard-write'], {
      origin: PAGE_ORIGIN,
    });
    // The site configuration waits until released: the copy button stays disabled before it.
    let release;
    const held = new Promise((r) => (release = r));
    await p.context.route('**/get-site-config-to-hash*', async (route) => {
      await held;
      await route.continue({
        url: route
          .request()
          .url()
          .replace(/:18181\//, `:${SERVICE_PORT}/`),
      });
    });
    await p.page.goto(`${PAGE_ORIGIN}/invite-friend`);
    await by(p.page, 'invite-qr').locator('svg').waitFor();
    assert.equal(await by(p.page, 'copy-link').isDisabled(), true);
    release();
    await p.page.waitForFunction(
      () => !document.querySelector('[data-test="copy-link"]')?.disabled,
    );
    await by(p.page, 'copy-link').click();
    await p.page.locator('.toast--success').waitFor();
    assert.equal(
      await p.page.evaluate(() => navigator.clipboard.readText()),
      'https://example.com/register?invite_code=AB12CD',
    );

    const downloaded = p.page.waitForEvent('download');
    await by(p.page, 'save-qr').click();
    const download = await downloaded;
    assert.equal(download.suggestedFilename(), 'qrcode.png');
    const png = fs.readFileSync(await download.path());
    assert.equal(png.subarray(1, 4).toString('latin1'), 'PNG');
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [120, 120]);
    // The picture holds the bare code, not the link.
    assert.equal(await readQr(p.context, png), 'AB12CD');
    await suite.finish(p);
  });

  it('a user record without an invite code shows no QR code and cannot save one', async () => {
    const p = await suite.open({
      storage: {
        ...SIGNED_IN,
        userinfo: JSON.stringify({ userInfo: { email: 'demo@example.com' } }),
      },
    });
    await p.page.goto(`${PAGE_ORIGIN}/invite-friend`);
    await suite.waitLog('/user/reward-records', 1);
    await by(p.page, 'save-qr').waitFor();
    assert.equal(await by(p.page, 'invite-qr').locator('svg').count(), 0);
    assert.equal(await by(p.page, 'save-qr').isDisabled(), true);
    assert.equal(await by(p.page, 'copy-link').isDisabled(), true);
    await suite.finish(p);
  });

  for (const [name, raw, shown] of [
    [
      'an empty list shows its text and no limit line',
      answer({ meta: { inviters: 0, total_duration_days: 0 }, reward_records: [] }),
      'reward-empty',
    ],
    ['a failed request leaves the loading text', { status: 500, body: '{}' }, 'reward-loading'],
  ]) {
    it(name, async () => {
      service.state.rawAnswers['/user/reward-records'] = raw;
      const p = await suite.open({ storage: SIGNED_IN });
      await p.page.goto(`${PAGE_ORIGIN}/invite-friend`);
      await suite.waitLog('/user/reward-records', 1);
      await by(p.page, shown).waitFor();
      await p.page.waitForLoadState('networkidle');
      assert.equal(await by(p.page, shown).count(), 1);
      assert.equal(await by(p.page, 'reward-limit').count(), 0);
      assert.equal(await by(p.page, 'reward-row').count(), 0);
      await suite.finish(p);
    });
  }
});

describe('tickets', () => {
  it('lists tickets with a capped badge, the date format and the closed state', async () => {
    service.state.rawAnswers['/feedbacks'] = answer({
      feedbacks: [
        {
          id: 7,
          content: 'A long ticket text '.repeat(10),
          replies_count: 120,
          created_at: '2026-01-05 09:03:07',
          status: 1,
        },
        {
          id: 8,
          content: 'Closed one',
          replies_count: 3,
          created_at: '2026-02-01 23:00:00',
          status: 4,
          statusDetail: '<b>Closed</b>',
        },
      ],
    });
    const { context, page, errors } = await suite.open({ storage: SIGNED_IN });
    await page.goto(`${PAGE_ORIGIN}/work-order/list`);
    await by(page, 'ticket-row').nth(1).waitFor();
    // The closed ticket's replies need no looking at: only the open one has a badge.
    assert.equal(await by(page, 'ticket-badge').count(), 1);
    assert.equal(await by(page, 'ticket-badge').innerText(), '99');
    const header = await page.evaluate(() => {
      const button = document.querySelector('[data-test="new-ticket"]');
      return {
        height: button.getBoundingClientRect().height,
        size: parseFloat(getComputedStyle(button).fontSize),
      };
    });
    assert.ok(
      header.height < 2 * header.size,
      `"New work order" on one line: ${JSON.stringify(header)}`,
    );
    assert.match(await by(page, 'ticket-date').first().innerText(), /2026\/01\/05 09:03:07$/);
    assert.equal(await by(page, 'ticket-status').innerText(), '<b>Closed</b>');
    await page.screenshot({ path: suite.shot('ticket-list.png') });
    await context.close();
    assert.deepEqual(errors, []);
  });
  it('new ticket: 6 to 1,000 characters, up to five pictures a whole choice at a time, the parts in order, first in the list', async () => {
    service.state.rawAnswers['/feedbacks'] = answer({
      feedbacks: [
        { id: 7, content: 'Older', replies_count: 0, created_at: '2026-01-05 09:03:07', status: 1 },
      ],
    });
    service.state.rawAnswers['/feedback'] = answer({
      id: 9,
      content: 'xxxxxx',
      replies_count: 0,
      created_at: '2026-03-01 10:00:00',
      status: 1,
    });
    const p = await suite.open({ storage: SIGNED_IN });
    await p.page.goto(`${PAGE_ORIGIN}/work-order/list`);
    await by(p.page, 'ticket-row').waitFor();
    await by(p.page, 'new-ticket').click();
    await by(p.page, 'ticket-new-page').waitFor();
    const submit = by(p.page, 'ticket-submit');
    for (const [n, accepted] of [
      [5, false],
      [6, true],
      [1000, true],
      [1001, false],
    ]) {
      await by(p.page, 'ticket-text').fill('x'.repeat(n));
      assert.equal(await submit.isDisabled(), !accepted, `${n} characters`);
    }
    await by(p.page, 'ticket-text').fill('xxxxxx');
    const faces = await p.page.evaluate(() =>
      [document.body, document.querySelector('[data-test="ticket-text"]')].map(
        (el) => getComputedStyle(el).fontFamily,
      ),
    );
    assert.equal(faces[1], faces[0], "the text area in the interface's face");
    const picker = by(p.page, 'ticket-picker');
    await picker.setInputFiles(pictures(3));
    await p.page.waitForFunction(
      () => document.querySelectorAll('[data-test="ticket-thumb"]').length === 3,
    );
    await picker.setInputFiles(pictures(3, 3));
    await p.page.locator('.toast--error').waitFor();
    assert.equal(
      await by(p.page, 'ticket-thumb').count(),
      3,
      'a choice passing five is refused whole',
    );
    await picker.setInputFiles(pictures(2, 3));
    await p.page.waitForFunction(
      () => document.querySelectorAll('[data-test="ticket-thumb"]').length === 5,
    );
    assert.equal(await by(p.page, 'ticket-add').count(), 0);
    await p.page.screenshot({ path: suite.shot('ticket-new.png') });
    await by(p.page, 'ticket-remove').nth(4).click();
    assert.equal(await by(p.page, 'ticket-thumb').count(), 4);
    await submit.click();
    await p.page.waitForSelector('[data-test="ticket-list-page"]');
    const [sent] = await suite.waitLog('/feedback', 1, 'POST');
    const parts = [...sent.body.matchAll(/name="([^"]+)"(?:; filename="([^"]+)")?/g)].map((m) =>
      m[2] ? `${m[1]}:${m[2]}` : m[1],
    );
    assert.deepEqual(parts, [
      'content',
      'platform',
      'version',
      'images[]:p0.png',
      'images[]:p1.png',
      'images[]:p2.png',
      'images[]:p3.png',
    ]);
    await by(p.page, 'ticket-row').nth(1).waitFor();
    assert.equal(await by(p.page, 'ticket-content').first().innerText(), 'xxxxxx');
    assert.equal(requests('/feedbacks').length, 1, 'the list is not loaded again');
    await suite.finish(p);
  });

  it('conversation: sides by is_admin, a reload every 10 s until closed, Enter sends once, an empty reply is not sent', async () => {
    const ticket = (status, replies) =>
      answer({ id: 7, content: 'My question', status, created_at: '2026-01-05 09:03:07', replies });
    const replies = [{ id: 1, content: 'We look into it', is_admin: 1 }];
    service.state.rawAnswers['/feedback/7'] = ticket(1, replies);
    service.state.rawAnswers['/feedback/7/reply'] = answer({ id: 3, content: 'Thanks' });
    const p = await suite.open({ storage: SIGNED_IN });
    await p.page.clock.install();
    await p.page.goto(`${PAGE_ORIGIN}/work-order/detail/7`);
    await by(p.page, 'ticket-message').nth(1).waitFor();
    const sides = () =>
      by(p.page, 'ticket-message').evaluateAll((els) =>
        els.map((e) => [
          e.textContent.trim(),
          e.classList.contains('ticket-message--mine') ? 'right' : 'left',
        ]),
      );
    assert.deepEqual(await sides(), [
      ['My question', 'right'],
      ['We look into it', 'left'],
    ]);
    await p.page.clock.pauseAt((await p.page.evaluate(() => Date.now())) + 2000);
    const loads = requests('/feedback/7').length;
    service.state.rawAnswers['/feedback/7'] = ticket(1, [
      ...replies,
      { id: 2, content: 'Fixed now', is_admin: 1 },
    ]);
    await stepUntil(p.page, '/feedback/7', loads + 1, 10_500);
    await by(p.page, 'ticket-message').nth(2).waitFor();
    assert.equal(requests('/feedback/7').length, loads + 1);
    // The next one 10 s after it, not before.
    await stepUntil(p.page, '/feedback/7', loads + 2, 9_000);
    assert.equal(requests('/feedback/7').length, loads + 1);
    assert.equal(await stepUntil(p.page, '/feedback/7', loads + 2, 1_500), loads + 2);

    const input = by(p.page, 'reply-input');
    await input.press('Enter');
    await input.fill('Thanks');
    await input.press('Enter');
    await input.press('Enter');
    await by(p.page, 'ticket-message').nth(3).waitFor();
    assert.equal(await input.inputValue(), '');
    const sent = await suite.waitLog('/feedback/7/reply', 1, 'POST');
    assert.deepEqual(
      sent.map((e) => JSON.parse(e.body)),
      [{ content: 'Thanks' }],
    );
    assert.deepEqual((await sides()).at(-1), ['Thanks', 'right']);
    await p.page.screenshot({ path: suite.shot('ticket-conversation.png') });

    service.state.rawAnswers['/feedback/7'] = ticket(4, [
      ...replies,
      { id: 2, content: 'Fixed now', is_admin: 1 },
      { id: 3, content: 'Thanks', is_admin: 2 },
    ]);
    await stepUntil(p.page, '/feedback/7', requests('/feedback/7').length + 1, 10_500);
    await by(p.page, 'ticket-closed').waitFor();
    assert.equal(await by(p.page, 'reply-input').count(), 0);
    const closedAt = requests('/feedback/7').length;
    await p.page.clock.runFor(30_000);
    assert.equal(requests('/feedback/7').length, closedAt, 'no reload once closed');
    await suite.finish(p);
  });
  it('conversation: a reload that changes nothing asks for no picture again; a picture reply is shown once', async () => {
    const picture = (n) => `http://127.0.0.2:18181/ticket-picture-${n}.png`;
    const first = [{ id: 1, content: 'See this', is_admin: 1, images: [picture(1)] }];
    const ticket = (replies) =>
      answer({
        id: 7,
        content: 'My question',
        status: 1,
        created_at: '2026-01-05 09:03:07',
        replies,
      });
    service.state.rawAnswers['/feedback/7'] = ticket(first);
    const p = await suite.open({ storage: SIGNED_IN });
    await p.page.clock.install();
    await p.page.goto(`${PAGE_ORIGIN}/work-order/detail/7`);
    await by(p.page, 'ticket-message').nth(1).waitFor();
    await suite.waitLog('/ticket-picture-1.png', 1);
    await p.page.clock.pauseAt((await p.page.evaluate(() => Date.now())) + 2000);
    const loads = requests('/feedback/7').length;
    await stepUntil(p.page, '/feedback/7', loads + 1, 10_500);
    await p.page.waitForLoadState('networkidle');
    assert.equal(
      requests('/ticket-picture-1.png').length,
      1,
      'the unchanged picture is not asked for again',
    );

    service.state.rawAnswers['/feedback/7/reply'] = answer({
      id: 5,
      content: '',
      images: [picture(2)],
    });
    await by(p.page, 'reply-picker').setInputFiles(pictures(1));
    const [sent] = await suite.waitLog('/feedback/7/reply', 1, 'POST');
    assert.match(sent.headers['content-type'], /^multipart\/form-data/);
    await by(p.page, 'ticket-message').nth(2).waitFor();
    // The next reload carries the reply: still one message for it.
    service.state.rawAnswers['/feedback/7'] = ticket([
      ...first,
      { id: 5, content: '', is_admin: 2, images: [picture(2)] },
    ]);
    await stepUntil(p.page, '/feedback/7', requests('/feedback/7').length + 1, 10_500);
    await p.page.waitForLoadState('networkidle');
    assert.equal(await by(p.page, 'ticket-message').count(), 3);
    assert.equal(
      await by(p.page, 'ticket-message')
        .nth(2)
        .evaluate((e) => e.classList.contains('ticket-message--mine')),
      true,
    );
    await suite.finish(p);
  });
  it('conversation: at the end the view follows the new end once a slow picture has loaded; scrolled up it stays', async () => {
    const picture = 'http://127.0.0.2:18181/tall-picture.png';
    const replies = Array.from({ length: 30 }, (_, i) => ({
      id: i + 1,
      content: `Reply ${i + 1}`,
      is_admin: 1,
    }));
    const ticket = (more) =>
      answer({
        id: 7,
        content: 'My question',
        status: 1,
        created_at: '2026-01-05 09:03:07',
        replies: [...replies, ...more],
      });
    const pictureReply = { id: 40, content: '', images: [picture] };
    service.state.rawAnswers['/feedback/7'] = ticket([]);
    service.state.rawAnswers['/feedback/7/reply'] = answer(pictureReply);
    service.state.rawAnswers['/tall-picture.png'] = {
      body: greyPng(200, 600),
      contentType: 'image/png',
    };
    const p = await suite.open({ storage: SIGNED_IN });
    // The picture is held back until the reply that carries it is on the page.
    let release;
    const released = new Promise((resolve) => {
      release = resolve;
    });
    let asked;
    const pictureAsked = new Promise((resolve) => {
      asked = resolve;
    });
    await p.page.route(
      (url) => url.pathname === '/tall-picture.png',
      async (route) => {
        asked();
        await released;
        await route.fallback();
      },
    );
    const view = () =>
      p.page.evaluate(() => {
        const el = document.querySelector('[data-test="ticket-messages"]');
        return {
          top: el.scrollTop,
          height: el.scrollHeight,
          atEnd: el.scrollHeight - el.scrollTop - el.clientHeight < 4,
        };
      });
    const waitAtEnd = (minHeight) =>
      p.page.waitForFunction((min) => {
        const el = document.querySelector('[data-test="ticket-messages"]');
        return (
          el.scrollHeight > Math.max(min, el.clientHeight) &&
          el.scrollHeight - el.scrollTop - el.clientHeight < 4
        );
      }, minHeight);
    const frames = () =>
      p.page.evaluate(
        () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))),
      );

    await p.page.goto(`${PAGE_ORIGIN}/work-order/detail/7`);
    await by(p.page, 'ticket-message').nth(30).waitFor();
    await waitAtEnd(0);
    service.state.rawAnswers['/feedback/7'] = ticket([{ ...pictureReply, is_admin: 2 }]);
    await by(p.page, 'reply-picker').setInputFiles(pictures(1));
    await pictureAsked;
    await by(p.page, 'ticket-message').nth(31).waitFor();
    const shown = await view();
    release();
    // The picture (600 px high at most 248 px wide: over 500 px) grows the content; the view
    // sits at the end of it.
    await p.page.waitForFunction(
      () => document.querySelector('[data-test="ticket-message"]:last-child img')?.complete,
    );
    await waitAtEnd(shown.height + 500);

    await p.page.evaluate(() => {
      document.querySelector('[data-test="ticket-messages"]').scrollTop = 0;
    });
    service.state.rawAnswers['/feedback/7/reply'] = answer({ id: 41, content: 'Thanks' });
    const input = by(p.page, 'reply-input');
    await input.fill('Thanks');
    await input.press('Enter');
    await by(p.page, 'ticket-message').nth(32).waitFor();
    await frames();
    const after = await view();
    assert.equal(after.top, 0, 'scrolled up, the view stays where it is');
    assert.equal(after.atEnd, false);
    await suite.finish(p);
  });
  it("conversation: a long one opens at its end, draws the earlier messages in order above, keeps the reader's place meanwhile, then goes to the end", async () => {
    const replies = Array.from({ length: 200 }, (_, i) => ({
      id: i + 1,
      content: `Reply ${i + 1}`,
      is_admin: i % 2 ? 2 : 1,
    }));
    service.state.rawAnswers['/feedback/7'] = answer({
      id: 7,
      content: 'My question',
      status: 1,
      created_at: '2026-01-05 09:03:07',
      replies,
    });
    const p = await suite.open({ storage: SIGNED_IN });
    let release;
    const released = new Promise((resolve) => {
      release = resolve;
    });
    await p.page.route(
      (url) => url.pathname === '/feedback/7',
      async (route) => {
        await released;
        await route.fallback();
      },
    );
    await p.page.clock.install();
    await p.page.goto(`${PAGE_ORIGIN}/work-order/detail/7`);
    await by(p.page, 'ticket-messages').waitFor();
    // Frames and idle moments wait for the clock from here on.
    await p.page.clock.pauseAt((await p.page.evaluate(() => Date.now())) + 1000);
    release();
    await by(p.page, 'ticket-message').filter({ hasText: 'Reply 200' }).waitFor();
    const firstDrawn = await by(p.page, 'ticket-message').count();
    assert.ok(firstDrawn >= 24 && firstDrawn < 201, `${firstDrawn} messages drawn first`);
    await p.page.clock.runFor(20);
    const view = () =>
      p.page.evaluate(() => {
        const el = document.querySelector('[data-test="ticket-messages"]');
        const box = el.getBoundingClientRect();
        // The first message at least partly in view.
        const top = [...el.querySelectorAll('[data-test="ticket-message"]')].find(
          (m) => m.getBoundingClientRect().bottom > box.top,
        );
        return {
          atEnd: el.scrollHeight - el.scrollTop - el.clientHeight < 4,
          top: top?.textContent,
          y: top?.getBoundingClientRect().top,
        };
      });
    assert.equal((await view()).atEnd, true, 'opens at the end');
    assert.ok((await by(p.page, 'ticket-message').count()) < 201, 'earlier messages still to come');
    // The reader scrolls up a little: the messages drawn above leave what they read in place.
    await p.page.evaluate(() => {
      document.querySelector('[data-test="ticket-messages"]').scrollTop -= 150;
    });
    const reading = await view();
    assert.equal(reading.atEnd, false);
    const drawnWhileReading = [];
    for (let i = 0; i < 100; i++) {
      await p.page.clock.runFor(20);
      const count = await by(p.page, 'ticket-message').count();
      if (count === 201) break;
      const now = await view();
      assert.equal(now.top, reading.top, `with ${count} drawn`);
      assert.ok(
        Math.abs(now.y - reading.y) < 1,
        `with ${count} drawn, the read message stayed: ${reading.y} → ${now.y}`,
      );
      drawnWhileReading.push(count);
    }
    assert.ok(
      new Set(drawnWhileReading).size > 2,
      `messages were drawn above the reader: ${drawnWhileReading}`,
    );
    const texts = await by(p.page, 'ticket-message').allTextContents();
    assert.deepEqual(texts, ['My question', ...replies.map((r) => r.content)]);
    // The conversation was at its end when it came: once drawn, the view goes to the end.
    await p.page.clock.runFor(100);
    assert.equal((await view()).atEnd, true);
    await suite.finish(p);
  });
  it('conversation: a reload without data keeps the messages; closing toasts, goes back and the list shows it closed without a reload', async () => {
    service.state.rawAnswers['/feedbacks'] = answer({
      feedbacks: [
        {
          id: 7,
          content: 'My question',
          replies_count: 1,
          created_at: '2026-01-05 09:03:07',
          status: 1,
        },
      ],
    });
    service.state.rawAnswers['/feedback/7'] = answer({
      id: 7,
      content: 'My question',
      status: 1,
      replies: [{ id: 1, content: 'We look into it', is_admin: 1 }],
    });
    service.state.rawAnswers['/feedback/7/close'] = {
      body: JSON.stringify({ code: 200, data: null, message: '' }),
    };
    const p = await suite.open({ storage: SIGNED_IN });
    await p.page.clock.install();
    await p.page.goto(`${PAGE_ORIGIN}/work-order/list`);
    await by(p.page, 'ticket-row').click();
    await by(p.page, 'ticket-message').nth(1).waitFor();
    await p.page.clock.pauseAt((await p.page.evaluate(() => Date.now())) + 2000);
    service.state.rawAnswers['/feedback/7'] = answer(null);
    const loads = requests('/feedback/7').length;
    await stepUntil(p.page, '/feedback/7', loads + 1, 10_500);
    await p.page.waitForLoadState('networkidle');
    assert.equal(
      await by(p.page, 'ticket-message').count(),
      2,
      'an empty answer keeps what is shown',
    );
    await by(p.page, 'ticket-close').click();
    await p.page.locator('.toast--success', { hasText: 'Closed successfully' }).waitFor();
    await by(p.page, 'ticket-list-page').waitFor();
    assert.equal(await by(p.page, 'ticket-status').innerText(), 'Closed');
    assert.equal(requests('/feedbacks').length, 1);
    const after = requests('/feedback/7').length;
    await p.page.clock.runFor(30_000);
    assert.equal(requests('/feedback/7').length, after, 'no reload after leaving');
    await suite.finish(p);
  });
});
