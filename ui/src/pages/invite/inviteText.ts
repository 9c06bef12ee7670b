import dayjs from 'dayjs';

/** Shown in place of a record whose address has no at sign. */
export const PLACEHOLDER_ADDRESS = 'user@example.com';

/** "abc***@example.com": at most a third of the local part kept, three characters at most. */
export function maskAddress(value: unknown): string {
  const address = typeof value === 'string' && value.includes('@') ? value : PLACEHOLDER_ADDRESS;
  const [local = '', domain = ''] = address.split('@');
  const chars = [...local];
  const kept =
    chars.length <= 3 ? '' : chars.slice(0, Math.min(3, Math.floor(chars.length / 3))).join('');
  return `${kept}***@${domain}`;
}

/** "20260105" in local time; empty when it is not a date. */
export function recordDate(value: unknown): string {
  if (typeof value !== 'string' && typeof value !== 'number') return '';
  const d = dayjs(value);
  return d.isValid() ? d.format('YYYYMMDD') : '';
}

/** The registration link; the code is URL-encoded, so plain codes stay as they are. */
export function inviteLink(base: string, code: string): string {
  return `${base}/register?invite_code=${encodeURIComponent(code)}`;
}
