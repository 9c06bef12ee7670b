const UNITS = ['B/s', 'KB/s', 'MB/s', 'GB/s', 'TB/s'] as const;

/** "0 B/s", "1023 B/s", "1.5 KB/s", "121 KB/s": three significant digits at most. */
export function formatSpeed(value: number): string {
  if (!Number.isFinite(value) || value <= 0) return '0 B/s';
  let n = Math.floor(Math.log(value) / Math.log(1024));
  // Rounding in the logarithms may land one below an exact power.
  if (1024 ** (n + 1) <= value) n += 1;
  n = Math.max(0, Math.min(UNITS.length - 1, n));
  const r = value / 1024 ** n;
  const decimals = r >= 100 ? 0 : r >= 10 ? 1 : 2;
  return `${Number(r.toFixed(decimals))} ${UNITS[n]}`;
}
