// Reloads of one ticket, one at a time. Every change to the shown conversation takes a stamp; an
// answer whose request started before the last applied change is stale and dropped, so a reply
// already shown is never taken away by an older answer landing late.

export interface TicketReloader {
  reload(): Promise<void>;
  /** A change made here (a reply shown), which older answers must not undo. */
  markLocalChange(): void;
}

export function createTicketReloader<T>(
  fetchTicket: () => Promise<T | null>,
  apply: (ticket: T) => void,
): TicketReloader {
  let stamp = 0;
  let lastApplied = 0;
  let inFlight = false;
  return {
    async reload(): Promise<void> {
      if (inFlight) return;
      inFlight = true;
      const mine = ++stamp;
      try {
        const ticket = await fetchTicket();
        // An answer without a ticket keeps what is shown.
        if (ticket !== null && mine > lastApplied) {
          lastApplied = mine;
          apply(ticket);
        }
      } catch {
        // Unreported; the next reload tries again.
      } finally {
        inFlight = false;
      }
    },
    markLocalChange(): void {
      lastApplied = ++stamp;
    },
  };
}

/** Only pictures from web addresses are drawn. */
export function safePictures(images: unknown): string[] {
  if (!Array.isArray(images)) return [];
  return images.filter((u): u is string => typeof u === 'string' && /^https?:\/\//i.test(u));
}

// Run over every message of each reload, once every ten seconds: code that seldom runs is not
// optimised, so the comparison is one loop in one function, with no calls or callbacks per
// message, walking arrays by index.

function isMessage(m: unknown): m is { id?: unknown } {
  return m !== null && typeof m === 'object';
}

/**
 * The messages of a reload, with every message that did not change since the shown answer kept
 * as the very object shown: the conversation redraws only what is new or changed. A message is
 * unchanged when it has the same keys with the same values, arrays (the pictures) compared by
 * their elements. A reload mostly sends the shown messages at their places, so each is first
 * compared with the message shown at its place, and the shown ones are looked up by id only when
 * that one has another id.
 */
export function keepUnchanged<T extends { id?: unknown }>(
  shown: readonly T[] | undefined,
  next: readonly T[],
): T[] {
  const old = shown ?? [];
  let byId: Map<unknown, T> | null = null;
  const kept = new Array<T>(next.length);
  messages: for (let i = 0; i < next.length; i++) {
    const m = next[i] as T;
    kept[i] = m;
    if (!isMessage(m) || m.id === undefined) continue;
    let before = old[i];
    if (!isMessage(before) || before.id !== m.id) {
      if (byId === null) {
        byId = new Map();
        for (let j = 0; j < old.length; j++) {
          const o = old[j];
          if (isMessage(o) && o.id !== undefined) byId.set(o.id, o);
        }
      }
      before = byId.get(m.id);
      if (before === undefined) continue;
    }
    const x = m as Record<string, unknown>;
    const y = before as Record<string, unknown>;
    const keys = Object.keys(x);
    if (keys.length !== Object.keys(y).length) continue;
    for (let k = 0; k < keys.length; k++) {
      const key = keys[k] as string;
      const a = x[key];
      const b = y[key];
      if (a === b) {
        if (a === undefined && !Object.hasOwn(y, key)) continue messages;
        continue;
      }
      if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) continue messages;
      for (let e = 0; e < a.length; e++) if (a[e] !== b[e]) continue messages;
    }
    kept[i] = before;
  }
  return kept;
}
