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
