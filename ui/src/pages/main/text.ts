/** Service or tunnel words placed into dialog markup are shown as they are, never as markup. */
export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

/** A count on a badge: hidden at 0 or below, at most "99". */
export function badgeText(count: unknown): string {
  const n = Math.floor(Number(count));
  if (!(n > 0)) return '';
  return n > 99 ? '99' : String(n);
}
