/**
 * A value from outside (the service's answers, a host command's arguments) as text: a string as
 * it is, a number or a boolean written out, and anything else (absent, an object, a list) as
 * `fallback`, never as "[object Object]".
 */
export function textOf(value: unknown, fallback = ''): string {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' || typeof value === 'boolean' || typeof value === 'bigint') {
    return String(value);
  }
  return fallback;
}
