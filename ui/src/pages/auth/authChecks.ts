// The form checks of the sign-in and registration pages, as pure functions so that their order
// and texts can be tested without a page. Each returns the locale key (with its parameters) of
// the first failing check, or null.

export const PASSWORD_MIN = 6;
export const PASSWORD_MAX = 20;

export interface CheckFailure {
  key: string;
  params?: Record<string, number>;
}

const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function isEmail(value: string): boolean {
  return EMAIL_PATTERN.test(value);
}

export function passwordLengthOk(value: string): boolean {
  return value.length >= PASSWORD_MIN && value.length <= PASSWORD_MAX;
}

const LENGTH_PARAMS = { min: PASSWORD_MIN, max: PASSWORD_MAX };

export function checkLogin(email: string, password: string): CheckFailure | null {
  if (!email || !password) return { key: 'login.pleaseInputEmailAndPassword' };
  if (!isEmail(email)) return { key: 'login.pleaseInputCorrectEmailFormat' };
  if (!passwordLengthOk(password))
    return { key: 'login.passwordLengthMustBeBetween', params: LENGTH_PARAMS };
  return null;
}

export interface RegisterForm {
  inviteCode: string;
  email: string;
  password: string;
  confirmPassword: string;
  code: string;
}

export function checkRegister(form: RegisterForm, inviteRequired: boolean): CheckFailure | null {
  if (inviteRequired && !form.inviteCode) return { key: 'register.rules.pleaseInputInviteCode' };
  if (!form.email || !form.password) return { key: 'register.rules.pleaseInputEmailAndPassword' };
  if (!form.code) return { key: 'register.rules.pleaseInputVerificationCode' };
  if (!isEmail(form.email)) return { key: 'register.rules.pleaseInputCorrectEmailFormat' };
  if (!passwordLengthOk(form.password)) {
    return { key: 'register.rules.passwordLengthMustBeBetween', params: LENGTH_PARAMS };
  }
  if (!form.confirmPassword) return { key: 'register.rules.pleaseInputConfirmPassword' };
  if (form.confirmPassword !== form.password) return { key: 'register.rules.passwordNotMatch' };
  return null;
}

/** The `exp` claim of a JSON Web Token, or null when the text is not one. */
export function tokenExpiry(token: string | null): number | null {
  if (!token) return null;
  const parts = token.split('.');
  if (parts.length !== 3 || !parts[1]) return null;
  try {
    const base64 = parts[1].replace(/-/g, '+').replace(/_/g, '/');
    const padded = base64 + '='.repeat((4 - (base64.length % 4)) % 4);
    const payload: unknown = JSON.parse(atob(padded));
    if (payload === null || typeof payload !== 'object') return null;
    const exp = (payload as Record<string, unknown>).exp;
    return typeof exp === 'number' && Number.isFinite(exp) ? exp : null;
  } catch {
    return null;
  }
}

/** A stored token still trusted and a stored user: the sign-in page is skipped. */
export function signedInAlready(token: string | null, hasUser: boolean, nowMs: number): boolean {
  const exp = tokenExpiry(token);
  return exp !== null && exp > Math.floor(nowMs / 1000) && hasUser;
}
