// The automatic picks among the locations, shared by the home store's current location and the
// node page's fixed rows.
import type { ServerLocation } from '@/api/types';

/** The first location with the smallest value of those that have one (list order on ties). */
export function firstWithSmallest(
  list: readonly ServerLocation[],
  value: (l: ServerLocation) => number | undefined,
): ServerLocation | undefined {
  let best: ServerLocation | undefined;
  let bestValue = Infinity;
  for (const location of list) {
    const v = value(location);
    if (v !== undefined && v < bestValue) {
      best = location;
      bestValue = v;
    }
  }
  return best;
}

/** The location with the lowest measured delay; a delay of 0 was not measured. */
export function lowestDelayLocation(list: readonly ServerLocation[]): ServerLocation | undefined {
  return firstWithSmallest(list, (l) =>
    typeof l.delay === 'number' && l.delay !== 0 ? l.delay : undefined,
  );
}
