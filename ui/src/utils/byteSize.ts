const UNITS: ReadonlyArray<readonly [string, number]> = [
  ['PB', 1024 ** 5],
  ['TB', 1024 ** 4],
  ['GB', 1024 ** 3],
  ['MB', 1024 ** 2],
  ['KB', 1024],
];

/** "1.5KB", "1MB", "500B": the largest unit reached, trailing zeros dropped, `separator` (none
 *  unless given) before the unit. */
export function formatByteSize(bytes: number, decimals = 2, separator = ''): string {
  const value = Number.isFinite(bytes) ? bytes : 0;
  const magnitude = Math.abs(value);
  const unit = UNITS.find(([, size]) => magnitude >= size);
  const [name, size] = unit ?? ['B', 1];
  const rounded = (value / size).toFixed(Math.max(0, Math.min(20, Math.trunc(decimals))));
  const trimmed = rounded.includes('.') ? rounded.replace(/0+$/, '').replace(/\.$/, '') : rounded;
  return trimmed + separator + name;
}
