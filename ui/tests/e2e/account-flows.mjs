// Browser flows of the sign-in, registration, invite-code and account pages:
// node tests/e2e/account-flows.mjs --dist <built dir> [--screenshots <dir>].
import assert from 'node:assert/strict';
import { beforeEach, describe, it } from 'node:test';
import { PAGE_ORIGIN, browserSuite } from './harness.mjs';

const suite = browserSuite();
let service;
beforeEach(async () => {
  service = suite.service;
  await service.reset();
  service.tokens.set('demo-token', { email: 'demo@example.com' });
});

const SIGNED_IN = { token: 'demo-token', userinfo: JSON.stringify({ userInfo: { email: 'demo@example.com' } }) };
const logged = (p) => service.log.filter((e) => e.path === p);
const waitLog = (p, n) => suite.waitLog(p, n);

async function open(route, storage = {}) {
  const p = await suite.open({ storage });
  await p.page.goto(`${PAGE_ORIGIN}${route}`);
  return p;
}

const finish = (p) => suite.finish(p);

async function fillLogin(page, email, password) {
  await page.waitForSelector('[data-test="login-page"]');
  await page.fill('input[name="email"]', email);
  await page.fill('input[name="password"]', password);
  await page.click('[data-test="login-submit"]');
}

describe('sign-in', () => {
  it('stores the token and user, sends the device and lands on the main page', async () => {
    const p = await open('/login');
    await p.page.waitForSelector('[data-test="login-page"]');
    await p.page.screenshot({ path: suite.shot('login.png') });
    await fillLogin(p.page, 'new@example.com', 'secret1');
    await p.page.waitForURL(/\/main$/);
    const [login] = await waitLog('/auth/login', 1);
    const body = JSON.parse(login.body);
    assert.equal(body.email, 'new@example.com');
    assert.deepEqual(Object.keys(body.device_info).sort(), ['arch', 'clientVersion', 'hostname', 'osType', 'osVersion']);
    assert.equal(body.device_info.hostname, 'fake-host');
    const stored = await p.page.evaluate(() => [localStorage.getItem('token'), localStorage.getItem('userinfo')]);
    assert.match(stored[0], /^token-/);
    assert.equal(JSON.parse(stored[1]).userInfo.email, 'new@example.com');
    await finish(p);
  });

  it('shows the line for a short password without a request', async () => {
    const p = await open('/login');
    await fillLogin(p.page, 'a@b.c', '12345');
    await p.page.waitForFunction(() => document.querySelector('[data-test="login-line"]')?.textContent?.includes('6'));
    assert.equal(logged('/auth/login').length, 0);
    await finish(p);
  });

  for (const [name, raw, text] of [
    ['a refusal with a message', { body: JSON.stringify({ code: 422, message: '<b>bad</b> password', data: null }) }, '<b>bad</b> password'],
    ['a refusal without a message', { body: JSON.stringify({ code: 500, data: null }) }, 'Login failed, please try again'],
    ['HTTP 401', { status: 401, body: JSON.stringify({ code: 401, message: 'Unauthenticated.' }) }, 'Unauthenticated.'],
  ]) {
    it(`shows ${name} in a box and keeps the form`, async () => {
      service.state.rawAnswers['/auth/login'] = raw;
      const p = await open('/login');
      await fillLogin(p.page, 'a@b.c', 'secret1');
      await p.page.getByText(text, { exact: true }).last().waitFor();
      assert.equal(await p.page.locator('b').count(), 0, 'service text stays text');
      assert.equal(await p.page.inputValue('input[name="email"]'), 'a@b.c');
      assert.match(p.page.url(), /\/login$/);
      await finish(p);
    });
  }
});

describe('registration and invite codes', () => {
  it('fills the code from the query, starts a 60 s countdown after a sent code, registers and goes to sign-in', async () => {
    const p = await open('/register?inviteCode=FRIEND1');
    await p.page.clock.install();
    await p.page.waitForSelector('[data-test="register-page"]');
    assert.equal(await p.page.inputValue('input[name="inviteCode"]'), 'FRIEND1');
    await p.page.fill('input[name="email"]', 'r@example.com');
    await p.page.click('[data-test="send-code"]');
    await p.page.waitForFunction(() => document.querySelector('[data-test="send-code"]')?.textContent?.includes('60'));
    assert.equal(await p.page.isDisabled('[data-test="send-code"]'), true);
    await p.page.clock.runFor(59_000);
    assert.equal(await p.page.isDisabled('[data-test="send-code"]'), true);
    await p.page.clock.runFor(1_000);
    await p.page.waitForFunction(() => !document.querySelector('[data-test="send-code"]')?.disabled);
    await p.page.screenshot({ path: suite.shot('register.png') });
    await p.page.fill('input[name="password"]', 'secret1');
    await p.page.fill('input[name="confirmPassword"]', 'secret1');
    await p.page.fill('input[name="code"]', '123456');
    await p.page.click('[data-test="register-submit"]');
    await p.page.waitForURL(/\/login$/);
    const [reg] = await waitLog('/auth/register', 1);
    assert.deepEqual(JSON.parse(reg.body), {
      email: 'r@example.com', password: 'secret1', password_confirmation: 'secret1', invite_code: 'FRIEND1', code: '123456', register_source: 2,
    });
    await finish(p);
  });

  it('re-enables the send button at once after a refused send', async () => {
    service.state.rawAnswers['/auth/send-verification-email'] = { body: JSON.stringify({ code: 429, message: 'Too many', data: null }) };
    const p = await open('/register');
    await p.page.waitForSelector('[data-test="register-page"]');
    await p.page.fill('input[name="email"]', 'r@example.com');
    await p.page.click('[data-test="send-code"]');
    await p.page.waitForFunction(() => document.querySelector('[data-test="register-line"]')?.textContent === 'Too many');
    assert.equal(await p.page.isDisabled('[data-test="send-code"]'), false);
    await finish(p);
  });

  it('lists the codes in two columns and a click fills the registration', async () => {
    const p = await open('/invite-code');
    await p.page.waitForSelector('[data-test="invite-grid"]');
    await p.page.getByText('INV002').click();
    await p.page.waitForSelector('[data-test="register-page"]');
    assert.equal(await p.page.inputValue('input[name="inviteCode"]'), 'INV002');
    await finish(p);
  });

  it('shows the used-up texts for an empty list', async () => {
    service.state.rawAnswers['/invite-code'] = { body: JSON.stringify({ code: 200, data: { inviteCodes: [] } }) };
    const p = await open('/invite-code');
    await p.page.getByText("Today's invite code has been used up").waitFor();
    await finish(p);
  });
});

describe('account', () => {
  // The sign-out routine the deletion ends with is heard from the start: the page reloaded at
  // /userinfo, with the main page never opened, signs out as well.
  for (const viaMain of [true, false]) {
  it(`deletes the account after a wrong code and shows the message on the sign-in page after the reload (${viaMain ? 'from the main page' : 'reloaded at /userinfo'})`, async () => {
    const p = await open(viaMain ? '/main' : '/userinfo', SIGNED_IN);
    if (viaMain) {
      await p.page.waitForSelector('[data-page="main"]');
      await p.page.evaluate(() => window.__OSTRAND_TEST__.router.push('/userinfo'));
    }
    await p.page.waitForSelector('[data-test="userinfo-page"]');
    await p.page.click('[data-test="delete-account"]');
    await p.page.click('[data-test="delete-confirm"]');
    await p.page.waitForSelector('[data-test="delete-step-2"]');
    await p.page.getByText('demo@example.com', { exact: false }).first().waitFor();
    await p.page.screenshot({ path: suite.shot('delete-step-2.png') });
    service.state.rawAnswers['/user'] = { body: JSON.stringify({ code: 422, message: 'wrong', data: null }) };
    for (let i = 0; i < 6; i++) await p.page.fill(`[data-test="code-box-${i}"]`, String(i));
    await p.page.waitForSelector('[data-test="wrong-code"]');
    await p.page.fill('[data-test="code-box-5"]', '');
    await p.page.waitForSelector('[data-test="wrong-code"]', { state: 'detached' });
    delete service.state.rawAnswers['/user'];
    await p.page.fill('[data-test="code-box-5"]', '9');
    const deletions = (await waitLog('/user', 2)).map((e) => [e.method, JSON.parse(e.body).code]);
    assert.deepEqual(deletions, [['DELETE', '012345'], ['DELETE', '012349']]);
    await p.page.waitForURL(/\/login$/);
    await p.page.getByText('Account deleted').first().waitFor();
    assert.ok(logged('/auth/logout').length >= 1, 'the service is told');
    assert.equal(await p.page.evaluate(() => localStorage.getItem('token')), null);
    await finish(p);
  });
  }

  it('signs out from a page reloaded at /userinfo: the service told, token gone, reloaded at /login', async () => {
    const p = await open('/userinfo', SIGNED_IN);
    await p.page.waitForSelector('[data-test="userinfo-page"]');
    await p.page.click('[data-test="logout"]');
    const reloaded = p.page.waitForEvent('load');
    await p.page.click('.confirm__button--ok');
    await reloaded;
    assert.equal(new URL(p.page.url()).pathname, '/login');
    assert.equal((await waitLog('/auth/logout', 1))[0].headers.authorization, 'Bearer demo-token');
    assert.equal(await p.page.evaluate(() => localStorage.getItem('token')), null);
    await finish(p);
  });
});
