import { describe, expect, it } from 'vitest';
import {
  createTicketReloader,
  keepUnchanged,
  safePictures,
} from '@/pages/workOrder/ticketReloader';

interface Pending {
  resolve: (value: string | null) => void;
}

function harness() {
  const pending: Pending[] = [];
  const shown: string[] = [];
  let requests = 0;
  const reloader = createTicketReloader<string>(
    () =>
      new Promise<string | null>((resolve) => {
        requests += 1;
        pending.push({ resolve });
      }),
    (ticket) => shown.push(ticket),
  );
  return { reloader, pending, shown, requests: () => requests };
}

describe('ticket reloads', () => {
  it('runs one reload at a time', async () => {
    const h = harness();
    const first = h.reloader.reload();
    void h.reloader.reload();
    expect(h.requests()).toBe(1);
    h.pending[0]?.resolve('v1');
    await first;
    expect(h.shown).toEqual(['v1']);
    const second = h.reloader.reload();
    expect(h.requests()).toBe(2);
    h.pending[1]?.resolve('v2');
    await second;
    expect(h.shown).toEqual(['v1', 'v2']);
  });

  it('an answer without a ticket keeps what is shown', async () => {
    const h = harness();
    const first = h.reloader.reload();
    h.pending[0]?.resolve('v1');
    await first;
    const empty = h.reloader.reload();
    h.pending[1]?.resolve(null);
    await empty;
    expect(h.shown).toEqual(['v1']);
  });

  it('an answer started before a shown reply is dropped', async () => {
    const h = harness();
    const slow = h.reloader.reload();
    h.reloader.markLocalChange();
    h.pending[0]?.resolve('stale');
    await slow;
    expect(h.shown).toEqual([]);
    const next = h.reloader.reload();
    h.pending[1]?.resolve('fresh');
    await next;
    expect(h.shown).toEqual(['fresh']);
  });
});

describe('pictures', () => {
  it('keeps only web addresses', () => {
    expect(
      safePictures([
        'https://a/x.png',
        'http://b/y.png',
        'javascript:alert(1)',
        'data:image/png;base64,AA',
        3,
      ]),
    ).toEqual(['https://a/x.png', 'http://b/y.png']);
    expect(safePictures(undefined)).toEqual([]);
  });
});

describe('unchanged messages', () => {
  it('keeps the shown object of every message whose id and content are the same', () => {
    const shown = [
      { id: 1, content: 'a' },
      { id: 2, content: 'b', images: ['https://x/1.png'] },
      { id: 3, content: 'c' },
    ];
    const next = [
      { id: 1, content: 'a' },
      { id: 2, content: 'b', images: ['https://x/2.png'] },
      { id: 3, content: 'c' },
      { id: 4, content: 'd' },
    ];
    const kept = keepUnchanged(shown, next);
    expect(kept).toEqual(next);
    expect(kept.map((m, i) => m === shown[i])).toEqual([true, false, true, false]);
    expect(keepUnchanged(undefined, next)).toEqual(next);
  });

  it('finds a shown message by its id wherever it moved, and keeps none without an id', () => {
    const shown = [
      { id: 1, content: 'a' },
      { id: 2, content: 'b' },
      { content: 'c' },
      { id: 3, content: 'd' },
    ];
    const next = [
      { id: 2, content: 'b' },
      { id: 1, content: 'a' },
      { content: 'c' },
      { id: 3, content: 'x' },
      { id: 3, content: 'd' },
    ];
    const kept = keepUnchanged(shown, next);
    expect(kept).toEqual(next);
    expect(kept.map((m) => shown.indexOf(m))).toEqual([1, 0, -1, -1, 3]);
  });
});

describe('message comparison', () => {
  it.each([
    [{ id: 1, content: 'a', extra: 1 }, false],
    [{ id: 1, content: 'a', images: ['https://x/1.png', 'https://x/2.png'] }, false],
    [{ id: 1, content: 'a', images: ['https://x/1.png'] }, true],
    [{ id: 1, content: 'b', images: ['https://x/1.png'] }, false],
  ])('%j kept: %s', (next, kept) => {
    const shown = { id: 1, content: 'a', images: ['https://x/1.png'] };
    expect(keepUnchanged([shown], [next])[0] === shown).toBe(kept);
  });
});
