/** A count on a badge: hidden at 0 or below, at most "99". */
export function badgeText(count: unknown): string {
  const n = Math.floor(Number(count));
  if (!(n > 0)) return '';
  return n > 99 ? '99' : String(n);
}
