// Browser flows of the sign-in, registration, invite-code and account pages:
// node tests/e2e/account-flows.mjs --dist <built dir> [--screenshots <dir>].
import assert from 'node:assert/strict';
import { beforeEach, describe, it } from 'node:test';
import { API_HOSTS, PAGE_ORIGIN, browserSuite, pauseClock } from './harness.mjs';

const suite = browserSuite();
let service;
beforeEach(async () => {
  service = suite.service;
  await service.reset();
  service.tokens.set('demo-token', { email: 'demo@example.com' });
});

const SIGNED_IN = {
  token: 'demo-token',
  userinfo: JSON.stringify({ userInfo: { email: 'demo@example.com' } }),
};
// The requests themselves, not their CORS preflights.
const logged = (p) => service.log.filter((e) => e.path === p && e.method !== 'OPTIONS');
const waitLog = (p, n) => suite.waitLog(p, n);

async function open(route, storage = {}) {
  const p = await suite.open({ storage });
  await p.page.goto(`${PAGE_ORIGIN}${route}`);
  return p;
}

const finish = (p) => suite.finish(p);

/** Marks the current document, so `reloaded` can tell when the sign-out routine's reload is done. */
const markDocument = (page) => page.evaluate(() => (window.__beforeReload = true));
const reloaded = (page) =>
  page.waitForFunction(
    () => !window.__beforeReload && document.querySelector('[data-test="login-page"]'),
  );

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
    assert.deepEqual(Object.keys(body.device_info).sort(), [
      'arch',
      'clientVersion',
      'hostname',
      'osType',
      'osVersion',
    ]);
    assert.equal(body.device_info.hostname, 'fake-host');
    const stored = await p.page.evaluate(() => [
      localStorage.getItem('token'),
      localStorage.getItem('userinfo'),
    ]);
    assert.match(stored[0], /^token-/);
    assert.equal(JSON.parse(stored[1]).userInfo.email, 'new@example.com');
    await finish(p);
  });

  it('shows the line for a short password without a request', async () => {
    const p = await open('/login');
    await fillLogin(p.page, 'a@b.c', '12345');
    await p.page.waitForFunction(() =>
      document.querySelector('[data-test="login-line"]')?.textContent?.includes('6'),
    );
    assert.equal(logged('/auth/login').length, 0);
    // The fields and their placeholders are drawn in the interface's face, not the engine's own.
    const faces = await p.page.evaluate(() =>
      [document.body, ...document.querySelectorAll('input')].map(
        (el) => getComputedStyle(el).fontFamily,
      ),
    );
    assert.deepEqual(new Set(faces).size, 1, faces.join(' / '));
    // The eye shows the password and hides it again; it is drawn, not a text glyph.
    const eye = p.page.locator('[data-test="password-eye"]');
    assert.equal(await eye.locator('svg').count(), 1);
    assert.equal(await eye.getAttribute('aria-label'), 'Show password');
    await eye.click();
    assert.equal(await p.page.getAttribute('input[name="password"]', 'type'), 'text');
    await eye.click();
    assert.equal(await p.page.getAttribute('input[name="password"]', 'type'), 'password');
    await finish(p);
  });

  for (const [name, raw, text] of [
    [
      'a refusal with a message',
      { body: JSON.stringify({ code: 422, message: '<b>bad</b> password', data: null }) },
      '<b>bad</b> password',
    ],
    [
      'a refusal without a message',
      { body: JSON.stringify({ code: 500, data: null }) },
      'Login failed, please try again',
    ],
    [
      'HTTP 401',
      { status: 401, body: JSON.stringify({ code: 401, message: 'Unauthenticated.' }) },
      'Unauthenticated.',
    ],
  ]) {
    it(`shows ${name} in a box and keeps the form`, async () => {
      service.state.rawAnswers['/auth/login'] = raw;
      const p = await open('/login');
      await fillLogin(p.page, 'a@b.c', 'secret1');
      await p.page.getByText(text, { exact: true }).last().waitFor();
      assert.equal(await p.page.locator('b').count(), 0, 'service text stays text');
      // A click outside the box closes it, as its button does.
      await p.page.locator('.modal-layer').click({ position: { x: 5, y: 5 } });
      await p.page.locator('.modal').waitFor({ state: 'detached' });
      assert.equal(await p.page.inputValue('input[name="email"]'), 'a@b.c');
      assert.match(p.page.url(), /\/login$/);
      await finish(p);
    });
  }
});

describe('sign-in without a service', () => {
  it('shows the request error in a box and keeps the form', async () => {
    for (const host of API_HOSTS) {
      await service.setHost(host, { mode: 'refuse' });
      service.setEdge(host, { mode: 'refuse' });
    }
    const p = await open('/login');
    await fillLogin(p.page, 'a@b.c', 'secret1');
    await p.page.locator('.modal').waitFor({ timeout: 20_000 });
    const content = (await p.page.locator('.modal__content').innerText()).trim();
    assert.ok(content !== '' && content !== 'Login failed', content);
    assert.equal(await p.page.inputValue('input[name="email"]'), 'a@b.c');
    assert.match(p.page.url(), /\/login$/);
    await finish(p);
  });
});

describe('registration and invite codes', () => {
  it('fills the code from the query, starts a 60 s countdown after a sent code, registers and goes to sign-in', async () => {
    const p = await open('/register?inviteCode=FRIEND1');
    await p.page.clock.install();
    await p.page.waitForSelector('[data-test="register-page"]');
    assert.equal(await p.page.inputValue('input[name="inviteCode"]'), 'FRIEND1');
    await p.page.fill('input[name="email"]', 'r@example.com');
    // Held still from before the send, the countdown's seconds are only those the test moves on:
    // a slow machine adds none of its own.
    await pauseClock(p.page);
    await p.page.click('[data-test="send-code"]');
    await p.page.waitForFunction(() =>
      document.querySelector('[data-test="send-code"]')?.textContent?.includes('60'),
    );
    assert.equal(await p.page.isDisabled('[data-test="send-code"]'), true);
    await p.page.clock.runFor(59_000);
    assert.equal(await p.page.isDisabled('[data-test="send-code"]'), true);
    await p.page.clock.runFor(1_000);
    await p.page.waitForFunction(
      () => !document.querySelector('[data-test="send-code"]')?.disabled,
    );
    await p.page.screenshot({ path: suite.shot('register.png') });
    await p.page.fill('input[name="password"]', 'secret1');
    await p.page.fill('input[name="confirmPassword"]', 'secret1');
    await p.page.fill('input[name="code"]', '123456');
    await p.page.click('[data-test="register-submit"]');
    await p.page.waitForURL(/\/login$/);
    const [reg] = await waitLog('/auth/register', 1);
    assert.deepEqual(JSON.parse(reg.body), {
      email: 'r@example.com',
      password: 'secret1',
      password_confirmation: 'secret1',
      invite_code: 'FRIEND1',
      code: '123456',
      register_source: 2,
    });
    await finish(p);
  });

  it('re-enables the send button at once after a refused send', async () => {
    service.state.rawAnswers['/auth/send-verification-email'] = {
      body: JSON.stringify({ code: 429, message: 'Too many', data: null }),
    };
    const p = await open('/register');
    await p.page.waitForSelector('[data-test="register-page"]');
    await p.page.fill('input[name="email"]', 'r@example.com');
    await p.page.click('[data-test="send-code"]');
    await p.page.waitForFunction(
      () => document.querySelector('[data-test="register-line"]')?.textContent === 'Too many',
    );
    assert.equal(await p.page.isDisabled('[data-test="send-code"]'), false);
    await finish(p);
  });

  it('a refused registration shows its box, which a click outside closes', async () => {
    service.state.rawAnswers['/auth/register'] = {
      body: JSON.stringify({ code: 422, message: 'The email has already been taken.', data: null }),
    };
    const p = await open('/register');
    await p.page.waitForSelector('[data-test="register-page"]');
    for (const [name, value] of [
      ['email', 'r@example.com'],
      ['password', 'secret1'],
      ['confirmPassword', 'secret1'],
      ['code', '123456'],
    ]) {
      await p.page.fill(`input[name="${name}"]`, value);
    }
    await p.page.click('[data-test="register-submit"]');
    await p.page.getByText('The email has already been taken.', { exact: true }).waitFor();
    await p.page.locator('.modal-layer').click({ position: { x: 5, y: 5 } });
    await p.page.locator('.modal').waitFor({ state: 'detached' });
    assert.match(p.page.url(), /\/register$/);
    await finish(p);
  });

  const siteList = (items) => ({ body: JSON.stringify({ code: 200, data: items, message: 'ok' }) });
  for (const [name, raw, label, required] of [
    [
      'switch "on" requires the code',
      siteList([{ key: 'RegInviteCodeSwitch', value: 'on' }]),
      'Invite code',
      true,
    ],
    [
      'switch "off" makes it optional',
      siteList([{ key: 'RegInviteCodeSwitch', value: 'off' }]),
      'Invite code (optional)',
      false,
    ],
    [
      'no switch makes it optional',
      siteList([{ key: 'serviceLink', value: 'https://example.com/support' }]),
      'Invite code (optional)',
      false,
    ],
    ['a failed request keeps it required', { status: 500, body: '{}' }, 'Invite code', true],
  ]) {
    it(`site configuration: ${name}`, async () => {
      service.state.rawAnswers['/get-site-config'] = raw;
      const p = await open('/register');
      await waitLog('/get-site-config', 1);
      await p.page.waitForFunction(
        (want) =>
          document.querySelector('[data-test="invite-label"]')?.textContent?.trim() === want,
        label,
      );
      await p.page.waitForLoadState('networkidle');
      assert.equal(
        (await p.page.locator('[data-test="invite-label"]').textContent()).trim(),
        label,
      );
      assert.equal(
        await p.page.locator('input[name="inviteCode"]').evaluate((e) => e.required),
        required,
      );
      await finish(p);
    });
  }

  it('lists the codes in two columns and a click fills the registration', async () => {
    const p = await open('/invite-code');
    await p.page.waitForSelector('[data-test="invite-grid"]');
    await p.page.getByText('INV002').click();
    await p.page.waitForSelector('[data-test="register-page"]');
    assert.equal(await p.page.inputValue('input[name="inviteCode"]'), 'INV002');
    await finish(p);
  });

  it('shows the used-up texts for an empty list', async () => {
    service.state.rawAnswers['/invite-code'] = {
      body: JSON.stringify({ code: 200, data: { inviteCodes: [] } }),
    };
    const p = await open('/invite-code');
    await p.page.getByText("Today's invite code has been used up").waitFor();
    await finish(p);
  });
});

describe('account', () => {
  it('the logout dialog starts the sign-out routine: the service is told, the token goes, the sign-in page shows', async () => {
    const p = await open('/main', SIGNED_IN);
    await p.page.waitForSelector('[data-page="main"]');
    await p.page.evaluate(() => window.__OSTRAND_TEST__.router.push('/userinfo'));
    await p.page.waitForSelector('[data-test="userinfo-page"]');
    await p.page
      .locator('[data-test="account-email"]')
      .filter({ hasText: 'demo@example.com' })
      .waitFor();
    await p.page.screenshot({ path: suite.shot('account.png') });
    await p.page.click('[data-test="logout"]');
    await p.page.getByText('Confirm to logout?').waitFor();
    await p.page.click('.confirm__button--ok');
    const [logout] = await waitLog('/auth/logout', 1);
    assert.equal(logout.headers.authorization, 'Bearer demo-token');
    await p.page.waitForURL(/\/login$/);
    await p.page.waitForSelector('[data-test="login-page"]');
    assert.equal(await p.page.evaluate(() => localStorage.getItem('token')), null);
    await finish(p);
  });

  for (const [name, userPackage, planShown, renewal] of [
    [
      'paid',
      { name: 'Pro', is_free: false, current_period: 'semi', ended_at: '2027-01-31 00:00:00' },
      'Pro,Semi-annual',
      'Your package will be renewed on 2027-01-31',
    ],
    [
      'free',
      { name: 'Free', is_free: true, current_period: 'monthly', ended_at: null },
      'Free',
      null,
    ],
  ]) {
    it(`the plan card of a ${name} plan: the plan text${renewal ? ' and the renewal line' : ' alone'}`, async () => {
      const plan = { package: { name: 'Package name' }, user_package: userPackage };
      const p = await open('/userinfo', {
        ...SIGNED_IN,
        package: JSON.stringify({ packageData: plan, nodeLimitData: null }),
      });
      await p.page.waitForSelector('[data-test="userinfo-page"]');
      assert.equal(await p.page.locator('[data-test="account-plan"]').innerText(), planShown);
      const line = p.page.locator('[data-test="account-renewal"]');
      assert.equal(renewal === null ? await line.count() : await line.innerText(), renewal ?? 0);
      await finish(p);
    });
  }

  it('closing the deletion dialog on step 2 opens it again on step 1', async () => {
    const p = await open('/userinfo', SIGNED_IN);
    await p.page.waitForSelector('[data-test="userinfo-page"]');
    await p.page.click('[data-test="delete-account"]');
    await p.page.click('[data-test="delete-confirm"]');
    await p.page.waitForSelector('[data-test="delete-step-2"]');
    await p.page.click('[data-test="delete-cancel"]');
    await p.page.waitForSelector('[data-test="delete-dialog"]', { state: 'detached' });
    await p.page.click('[data-test="delete-account"]');
    await p.page.waitForSelector('[data-test="delete-step-1"]');
    assert.equal(await p.page.locator('[data-test="delete-step-2"]').count(), 0);
    assert.equal((await waitLog('/user/send-confirm-code', 1)).length, 1);
    await finish(p);
  });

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
      service.state.rawAnswers['/user'] = {
        body: JSON.stringify({ code: 422, message: 'wrong', data: null }),
      };
      for (let i = 0; i < 6; i++) await p.page.fill(`[data-test="code-box-${i}"]`, String(i));
      await p.page.waitForSelector('[data-test="wrong-code"]');
      await p.page.fill('[data-test="code-box-5"]', '');
      await p.page.waitForSelector('[data-test="wrong-code"]', { state: 'detached' });
      delete service.state.rawAnswers['/user'];
      await markDocument(p.page);
      await p.page.fill('[data-test="code-box-5"]', '9');
      const deletions = (await waitLog('/user', 2)).map((e) => [e.method, JSON.parse(e.body).code]);
      assert.deepEqual(deletions, [
        ['DELETE', '012345'],
        ['DELETE', '012349'],
      ]);
      await reloaded(p.page);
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

describe('password pages', () => {
  /** Signed in on the main page (it owns the sign-out routine), then on `route`. */
  async function openFromMain(route) {
    const p = await open('/main', SIGNED_IN);
    await p.page.waitForSelector('[data-page="main"]');
    await p.page.evaluate((r) => window.__OSTRAND_TEST__.router.push(r), route);
    return p;
  }
  const textOf = (page, id) => page.locator(`[data-test="${id}"]`).textContent();

  it('change: submit waits for three filled, equal fields; rules before any request; 422 marks the old password; 200 → message after the reload', async () => {
    const p = await openFromMain('/change-password');
    await p.page.waitForSelector('[data-test="change-password-page"]');
    const submitDisabled = () => p.page.isDisabled('[data-test="change-submit"]');
    assert.equal(await submitDisabled(), true);
    // Each field shows and hides its text with its own eye.
    const types = () =>
      p.page.$$eval('[data-test$="-password"]', (fields) => fields.map((f) => f.type));
    assert.deepEqual(await types(), ['password', 'password', 'password']);
    const eyes = p.page.locator('[data-test="change-password-page"] [data-test="password-eye"]');
    assert.equal(await eyes.count(), 3);
    await eyes.nth(1).click();
    assert.deepEqual(await types(), ['password', 'text', 'password']);
    await eyes.nth(1).click();
    assert.deepEqual(await types(), ['password', 'password', 'password']);
    await p.page.fill('[data-test="old-password"]', 'secret1');
    await p.page.fill('[data-test="new-password"]', '12345');
    assert.equal(await submitDisabled(), true);
    await p.page.fill('[data-test="confirm-password"]', '1234');
    assert.equal(await submitDisabled(), true, 'confirmation differs');
    await p.page.fill('[data-test="confirm-password"]', '12345');
    assert.equal(await submitDisabled(), false);
    await p.page.click('[data-test="change-submit"]');
    await p.page.waitForFunction(
      () =>
        document.querySelector('[data-test="new-error"]')?.textContent ===
        'Password length must be greater than 6',
    );
    assert.equal(logged('/user/change-password').length, 0);

    service.state.rawAnswers['/user/change-password'] = {
      body: JSON.stringify({ code: 422, message: 'Old password is wrong', data: null }),
    };
    await p.page.fill('[data-test="new-password"]', 'secret2');
    await p.page.fill('[data-test="confirm-password"]', 'secret2');
    await p.page.click('[data-test="change-submit"]');
    await p.page.waitForFunction(
      () =>
        document.querySelector('[data-test="old-error"]')?.textContent === 'Old password is wrong',
    );
    assert.equal(await textOf(p.page, 'new-error'), '');
    assert.match(p.page.url(), /\/change-password$/);

    delete service.state.rawAnswers['/user/change-password'];
    await markDocument(p.page);
    await p.page.click('[data-test="change-submit"]');
    const [, change] = await waitLog('/user/change-password', 2);
    assert.deepEqual(JSON.parse(change.body), {
      old_password: 'secret1',
      new_password: 'secret2',
      confirm_password: 'secret2',
    });
    await reloaded(p.page);
    await p.page.getByText('Password changed, please login again').first().waitFor();
    await finish(p);
  });

  it('reset: 60 s wait after a refused send and without a token, none after a failed request; 422 marks the code; 200 → message after the reload', async () => {
    const p = await openFromMain('/reset-password');
    await p.page.waitForSelector('[data-test="reset-password-page"]');
    await p.page.clock.install();
    const send = '[data-test="reset-send"]';
    const sends = () => logged('/auth/reset-email-password-send-code').length;
    const waitSendEnabled = () =>
      p.page.waitForFunction((s) => !document.querySelector(s)?.disabled, send);

    service.state.rawAnswers['/auth/reset-email-password-send-code'] = {
      body: JSON.stringify({ code: 429, message: 'Too many', data: null }),
    };
    await p.page.click(send);
    await p.page.getByText('Too many', { exact: true }).waitFor();
    assert.equal(await p.page.isDisabled(send), true);
    assert.match(await p.page.locator(send).textContent(), /^60/);
    await p.page.clock.runFor(60_000);
    await waitSendEnabled();

    service.state.rawAnswers['/auth/reset-email-password-send-code'] = { body: 'not json' };
    await p.page.click(send);
    await p.page.getByText('Sending the verification code failed').waitFor();
    await waitSendEnabled();
    assert.equal(sends(), 2);

    await p.page.evaluate(() => localStorage.removeItem('token'));
    await p.page.click(send);
    await p.page.waitForFunction((s) => document.querySelector(s)?.disabled, send);
    assert.equal(sends(), 2, 'no request without a token');
    await p.page.evaluate(() => localStorage.setItem('token', 'demo-token'));

    service.state.rawAnswers['/auth/reset-email-password'] = {
      body: JSON.stringify({ code: 422, message: 'Wrong code', data: null }),
    };
    await p.page.fill('[data-test="reset-code"]', '123456');
    await p.page.fill('[data-test="new-password"]', 'secret2');
    await p.page.fill('[data-test="confirm-password"]', 'secret2');
    await p.page.click('[data-test="reset-submit"]');
    await p.page.waitForFunction(
      () => document.querySelector('[data-test="code-error"]')?.textContent === 'Wrong code',
    );

    delete service.state.rawAnswers['/auth/reset-email-password'];
    await markDocument(p.page);
    await p.page.click('[data-test="reset-submit"]');
    const [, reset] = await waitLog('/auth/reset-email-password', 2);
    assert.deepEqual(JSON.parse(reset.body), {
      code: '123456',
      password: 'secret2',
      email: 'demo@example.com',
    });
    assert.equal(reset.headers.authorization, 'Bearer demo-token');
    await reloaded(p.page);
    await p.page.getByText('Password changed, please login again').first().waitFor();
    await finish(p);
  });
});
