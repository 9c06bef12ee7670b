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
// optimised, so these loops call no callbacks and walk arrays by index.

function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

/** Same keys with the same values; arrays (the pictures) compared by their elements. */
function sameMessage(a: object, b: object): boolean {
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  const keys = Object.keys(x);
  if (keys.length !== Object.keys(y).length) return false;
  for (let i = 0; i < keys.length; i++) {
    const k = keys[i] as string;
    if (!Object.hasOwn(y, k) || !sameValue(x[k], y[k])) return false;
  }
  return true;
}

function isMessage(m: unknown): m is { id?: unknown } {
  return m !== null && typeof m === 'object';
}

/**
 * The messages of a reload, with every message that did not change since the shown answer kept
 * as the very object shown: the conversation redraws only what is new or changed. A reload
 * mostly sends the shown messages at their places, so each is first compared with the message
 * shown at its place, and the shown ones are looked up by id only when that one has another id.
 */
export function keepUnchanged<T extends { id?: unknown }>(shown: readonly T[] | undefined, next: readonly T[]): T[] {
  const old = shown ?? [];
  let byId: Map<unknown, T> | null = null;
  const kept = new Array<T>(next.length);
  for (let i = 0; i < next.length; i++) {
    const m = next[i] as T;
    kept[i] = m;
    if (!isMessage(m) || m.id === undefined) continue;
    let before = old[i];
    if (!isMessage(before) || before.id !== m.id) {
      if (byId === null) {
        byId = new Map();
        for (const o of old) if (isMessage(o) && o.id !== undefined) byId.set(o.id, o);
      }
      before = byId.get(m.id);
    }
    if (before !== undefined && sameMessage(before, m)) kept[i] = before;
  }
  return kept;
}
