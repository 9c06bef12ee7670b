// Local storage for a persisted store that changes many times a second (the node page applies
// each frame's latency results, and the list is replaced on every one): the values of a short
// while are written together, each key once with its newest value, a moment after the change, so
// the frame showing the change and those right after it are not held up by the write. Reads see
// the value not yet written. Everything held is written at once when the page is hidden or left
// (`pagehide`) and before the application exits; only a kill within that moment loses it.
import { readKey, writeKey } from '@/utils/storage';

/** How long changes are gathered before they are written. */
export const WRITE_DELAY_MS = 200;

const held = new Map<string, string>();
let timer: ReturnType<typeof setTimeout> | undefined;

/** Writes every value held, now. */
export function flushDeferredStorage(): void {
  clearTimeout(timer);
  timer = undefined;
  const values = [...held];
  held.clear();
  for (const [key, value] of values) writeKey(key, value);
}

function schedule(): void {
  if (timer !== undefined) return;
  timer = setTimeout(flushDeferredStorage, WRITE_DELAY_MS);
}

export const deferredStorage: Pick<Storage, 'getItem' | 'setItem'> = {
  getItem(key: string): string | null {
    return held.get(key) ?? readKey(key);
  },
  setItem(key: string, value: string): void {
    held.set(key, value);
    schedule();
  },
};

if (typeof window !== 'undefined') {
  window.addEventListener('pagehide', flushDeferredStorage);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') flushDeferredStorage();
  });
}
