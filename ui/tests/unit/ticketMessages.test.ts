import { describe, expect, it } from 'vitest';
import {
  BLOCK_SIZE,
  createBlocks,
  createShownMessages,
  tailStart,
} from '@/pages/workOrder/ticketMessages';
import { keepUnchanged } from '@/pages/workOrder/ticketReloader';

const reply = (id: number, extra: Record<string, unknown> = {}) => ({
  id,
  content: `Reply ${id}`,
  is_admin: 1,
  ...extra,
});
const replies = (n: number) => Array.from({ length: n }, (_, i) => reply(i + 1));

describe('the conversation as drawn', () => {
  it("puts the ticket first as the user's, then each reply by its side, pictures only from web addresses", () => {
    const shown = createShownMessages()({
      content: 'My question',
      images: ['https://a.example/1.png'],
      replies: [
        reply(1, { images: ['javascript:alert(1)', 'http://b.example/2.png'] }),
        null,
        reply(2, { is_admin: 2, content: 7 }),
      ],
    });
    expect(shown.map((m) => [m.key, m.text, m.className, m.pictures])).toEqual([
      ['ticket', 'My question', 'ticket-message ticket-message--mine', ['https://a.example/1.png']],
      [1, 'Reply 1', 'ticket-message ticket-message--theirs', ['http://b.example/2.png']],
      [2, '7', 'ticket-message ticket-message--mine', []],
    ]);
  });

  it('keeps the drawn form of every message a reload left unchanged', () => {
    const shownMessages = createShownMessages();
    const first = { content: 'Q', replies: replies(3) };
    const before = shownMessages(first);
    const next = [...replies(2), reply(3, { content: 'Edited' }), reply(4)];
    const after = shownMessages({ content: 'Q', replies: keepUnchanged(first.replies, next) });
    expect(after.map((m, i) => m === before[i])).toEqual([true, true, true, false, false]);
    expect(after[3]?.text).toBe('Edited');
  });
});

describe('blocks of the conversation', () => {
  const shownMessages = createShownMessages();
  const tickets = (n: number, previous?: ReturnType<typeof replies>) => {
    const next = replies(n);
    return { content: 'Q', replies: previous ? keepUnchanged(previous, next) : next };
  };

  it.each([
    // messages, last ones wanted, first drawn place
    [0, 24, 0],
    [24, 24, 0],
    [30, 24, 0],
    [300, 24, 275],
    [301, 24, 275],
    [326, 24, 300],
  ])('%i messages, the last %i: drawn from %i', (length, count, from) => {
    expect(tailStart(length, count)).toBe(from);
    expect(from % BLOCK_SIZE).toBe(0);
    expect(length - from).toBeGreaterThanOrEqual(Math.min(length, count));
  });

  it('a reload with one new reply makes a new last block only; the earlier ones are the same', () => {
    const toBlocks = createBlocks();
    const first = tickets(299);
    const before = toBlocks(shownMessages(first), 0);
    expect(before.map((b) => [b.start, b.messages.length])).toEqual(
      Array.from({ length: 12 }, (_, i) => [i * BLOCK_SIZE, BLOCK_SIZE]),
    );
    const after = toBlocks(shownMessages(tickets(300, first.replies)), 0);
    expect(after.map((b) => [b.start, b.messages.length]).at(-1)).toEqual([300, 1]);
    expect(after.slice(0, 12).every((b, i) => b === before[i])).toBe(true);
  });

  it('a changed message makes a new block of its own only; blocks start at the place asked for', () => {
    const toBlocks = createBlocks();
    const first = tickets(99);
    const messages = shownMessages(first);
    const tail = toBlocks(messages, 75);
    expect(tail.map((b) => b.start)).toEqual([75]);
    const whole = toBlocks(messages, 0);
    expect(whole.map((b) => b.start)).toEqual([0, 25, 50, 75]);
    expect(whole[3]).toBe(tail[0]);
    const next = first.replies.map((r) => (r.id === 30 ? { ...r, content: 'Edited' } : { ...r }));
    const changed = toBlocks(
      shownMessages({ content: 'Q', replies: keepUnchanged(first.replies, next) }),
      0,
    );
    expect(changed.map((b, i) => b === whole[i])).toEqual([true, false, true, true]);
    expect(changed[1]?.messages.map((m) => m.text)).toContain('Edited');
  });
});
