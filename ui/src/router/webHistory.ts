import { createWebHistory, type RouterHistory } from 'vue-router';

/**
 * The web history without writes that change nothing. A fresh history entry gets the router's
 * state when the history is made, and the first navigation to the address it opened at writes the
 * very same state again; each write of the browser's entry is a few milliseconds of the start.
 * A replace that would leave the entry's address and state as they are is left out.
 */
export function createAppHistory(base = '/'): RouterHistory {
  const history = createWebHistory(base);
  const replace = history.replace.bind(history);
  history.replace = (to, data) => {
    const state = window.history.state as Record<string, unknown> | null;
    // What the replace would write over the entry's state: the address, marked replaced, no
    // scroll position unless given, and the data given (its position is the entry's own).
    const written: Record<string, unknown> = { current: to, replaced: true, scroll: null, ...data };
    const unchanged =
      to === history.location &&
      state !== null &&
      Object.entries(written).every(([key, value]) => key === 'position' || state[key] === value);
    if (!unchanged) replace(to, data);
  };
  return history;
}
