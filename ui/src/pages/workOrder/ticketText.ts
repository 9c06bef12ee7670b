import dayjs from 'dayjs';

/** The reply count as a badge: nothing at zero, never more than 99. */
export function badgeText(count: unknown): string {
  const n = Number(count);
  if (!Number.isFinite(n) || n <= 0) return '';
  return String(Math.min(99, Math.floor(n)));
}

/** "2026/01/05 09:03:07" in local time; the raw text when it is not a date. */
export function ticketDate(value: unknown): string {
  if (typeof value !== 'string' && typeof value !== 'number') return '';
  const d = dayjs(value);
  return d.isValid() ? d.format('YYYY/MM/DD HH:mm:ss') : String(value);
}
