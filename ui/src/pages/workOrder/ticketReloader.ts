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

function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((v, i) => v === b[i]);
}

/**
 * Same keys with the same values; arrays (the pictures) compared by their elements. Run over every
 * message of each reload, so it makes no key lists.
 */
function sameMessage(a: object, b: object): boolean {
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  let count = 0;
  for (const k in x) {
    if (!Object.hasOwn(x, k)) continue;
    if (!Object.hasOwn(y, k) || !sameValue(x[k], y[k])) return false;
    count += 1;
  }
  for (const k in y) if (Object.hasOwn(y, k)) count -= 1;
  return count === 0;
}

/**
 * The messages of a reload, with every message that did not change since the shown answer kept
 * as the very object shown: the conversation redraws only what is new or changed.
 */
export function keepUnchanged<T extends { id?: unknown }>(shown: readonly T[] | undefined, next: readonly T[]): T[] {
  const before = new Map<unknown, T>();
  for (const m of shown ?? []) {
    if (m !== null && typeof m === 'object' && m.id !== undefined) before.set(m.id, m);
  }
  return next.map((m) => {
    const old = m !== null && typeof m === 'object' ? before.get(m.id) : undefined;
    return old !== undefined && sameMessage(old, m) ? old : m;
  });
}
