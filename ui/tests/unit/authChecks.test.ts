import { describe, expect, it } from 'vitest';
import {
  checkLogin,
  checkRegister,
  isEmail,
  signedInAlready,
  tokenExpiry,
  type RegisterForm,
} from '@/pages/auth/authChecks';
import { escapeHtml } from '@/utils/escapeHtml';
import { safeLink } from '@/utils/safeLink';
import { confirmationError, passwordFieldError } from '@/pages/account/passwordRules';

function b64url(text: string): string {
  return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}
function jwt(payload: object | string): string {
  const body = typeof payload === 'string' ? payload : JSON.stringify(payload);
  return `${b64url('{"alg":"HS256"}')}.${b64url(body)}.sig`;
}

describe('e-mail check', () => {
  it.each([
    ['a@b.c', true],
    ['a@b', false],
    ['a b@c.d', false],
    ['@b.c', false],
    ['a@@b.c', false],
    [' a@b.c', false],
    ['a@b.c ', false],
    ['first.last@mail.example.org', true],
  ])('%j → %s', (value, ok) => expect(isEmail(value)).toBe(ok));
});

const good: RegisterForm = {
  inviteCode: 'X1',
  email: 'a@b.c',
  password: '123456',
  confirmPassword: '123456',
  code: '999',
};

describe('password lengths on every form', () => {
  it.each([
    [5, false],
    [6, true],
    [20, true],
    [21, false],
  ])('%i characters accepted: %s', (length, ok) => {
    const password = 'p'.repeat(length);
    expect(checkLogin('a@b.c', password) === null).toBe(ok);
    expect(checkRegister({ ...good, password, confirmPassword: password }, true) === null).toBe(ok);
  });
});

describe('first failing check', () => {
  it.each<[string, string, string, string | null]>([
    ['', '', 'login', 'login.pleaseInputEmailAndPassword'],
    ['a@b', '', 'login', 'login.pleaseInputEmailAndPassword'],
    ['a@b', 'short', 'login', 'login.pleaseInputCorrectEmailFormat'],
    ['a@b.c', 'short', 'login', 'login.passwordLengthMustBeBetween'],
    ['a@b.c', 'longenough', 'login', null],
  ])('sign-in %j %j', (email, password, _form, key) => {
    expect(checkLogin(email, password)?.key ?? null).toBe(key);
  });

  it.each<[Partial<RegisterForm>, boolean, string | null]>([
    [{ inviteCode: '', email: '' }, true, 'register.rules.pleaseInputInviteCode'],
    [{ inviteCode: '' }, false, null],
    [{ email: '', code: '' }, true, 'register.rules.pleaseInputEmailAndPassword'],
    [{ code: '', email: 'bad' }, true, 'register.rules.pleaseInputVerificationCode'],
    [{ email: 'bad', password: '1' }, true, 'register.rules.pleaseInputCorrectEmailFormat'],
    [{ password: '1', confirmPassword: '' }, true, 'register.rules.passwordLengthMustBeBetween'],
    [{ confirmPassword: '' }, true, 'register.rules.pleaseInputConfirmPassword'],
    [{ confirmPassword: '1234567' }, true, 'register.rules.passwordNotMatch'],
  ])('registration %j required=%s', (change, required, key) => {
    expect(checkRegister({ ...good, ...change }, required)?.key ?? null).toBe(key);
  });

  it('carries the length bounds', () => {
    expect(checkLogin('a@b.c', '1')?.params).toEqual({ min: 6, max: 20 });
  });
});

describe('stored token', () => {
  const now = 1_700_000_000_000;
  const future = Math.floor(now / 1000) + 3600;
  const past = Math.floor(now / 1000) - 1;
  it.each<[string | null, boolean, boolean]>([
    [jwt({ exp: future }), true, true],
    [jwt({ exp: past }), true, false],
    [jwt({ exp: future }), false, false],
    ['not-a-token', true, false],
    [jwt('not json'), true, false],
    [null, true, false],
  ])('%s with user %s → skip %s', (token, hasUser, skip) => {
    expect(signedInAlready(token, hasUser, now)).toBe(skip);
  });

  it('decodes base64url with - and _', () => {
    // This payload encodes to text containing both "-" and "_".
    const payload = JSON.stringify({ exp: future, n: '>>>???~~~' });
    const token = jwt(payload);
    expect(token.split('.')[1]).toMatch(/[-_]/);
    expect(tokenExpiry(token)).toBe(future);
  });
});

describe('links and texts', () => {
  it.each<[unknown, boolean, string | null]>([
    ['https://example.test', false, 'https://example.test'],
    ['http://example.test/#download', false, 'http://example.test/#download'],
    [undefined, false, null],
    ['undefined/privacy', false, null],
    ['javascript:alert(1)', false, null],
    ['mailto:help@example.test', false, null],
    ['mailto:help@example.test', true, 'mailto:help@example.test'],
    ['tel:+100', true, 'tel:+100'],
    ['file:///etc/passwd', true, null],
  ])('%j contact=%s → %j', (address, contact, result) => {
    expect(safeLink(address, contact)).toBe(result);
  });

  it('escapes service text for the message box', () => {
    expect(escapeHtml('<img src=x onerror=1>&"\'')).toBe(
      '&#60;img src=x onerror=1&#62;&#38;&#34;&#39;',
    );
  });
});

describe('password change and reset fields', () => {
  it.each<[string, string | null]>([
    ['', 'auth.newPasswordCannotBeEmpty'],
    ['p'.repeat(5), 'auth.passwordLengthMustBeGreaterThan'],
    ['p'.repeat(6), null],
    ['p'.repeat(20), null],
    ['p'.repeat(21), 'auth.passwordLengthMustBeLessThan'],
  ])('%j → %s', (value, key) => {
    expect(passwordFieldError(value, 'auth.newPasswordCannotBeEmpty')?.key ?? null).toBe(key);
  });

  it.each<[string, string, string | null]>([
    ['123456', '', 'auth.confirmNewPasswordCannotBeEmpty'],
    ['123456', '1234567', 'auth.passwordNotMatch'],
    ['123456', '123456', null],
  ])('confirmation of %j by %j → %s', (password, confirmation, key) => {
    expect(confirmationError(password, confirmation)?.key ?? null).toBe(key);
  });
});
