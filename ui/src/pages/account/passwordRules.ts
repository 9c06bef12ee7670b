import { t } from '@/i18n';
import { PASSWORD_MAX, PASSWORD_MIN, type CheckFailure } from '@/pages/auth/authChecks';

/** The field rule of the password forms: required, then 6 to 20 characters. */
export function passwordFieldError(value: string, emptyKey: string): CheckFailure | null {
  if (!value) return { key: emptyKey };
  if (value.length < PASSWORD_MIN)
    return { key: 'auth.passwordLengthMustBeGreaterThan', params: { min: PASSWORD_MIN } };
  if (value.length > PASSWORD_MAX)
    return { key: 'auth.passwordLengthMustBeLessThan', params: { max: PASSWORD_MAX } };
  return null;
}

export function confirmationError(password: string, confirmation: string): CheckFailure | null {
  const field = passwordFieldError(confirmation, 'auth.confirmNewPasswordCannotBeEmpty');
  if (field) return field;
  return confirmation === password ? null : { key: 'auth.passwordNotMatch' };
}

/** What a field shows for a check's outcome: the failure's text, or nothing. */
export function failureText(failure: CheckFailure | null): string {
  return failure ? t(failure.key, failure.params ?? {}) : '';
}
