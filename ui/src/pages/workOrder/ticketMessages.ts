// The conversation as it is drawn. Each message's text, safe pictures and side are worked out once
// per message object (reloads keep unchanged messages as the very objects shown), and the
// messages are cut by their place into blocks of BLOCK_SIZE, each drawn by its own component: a
// block whose messages are all the ones it had is not drawn again, so a reload with one new reply
// redraws the last block only.
import { safePictures } from './ticketReloader';

export interface TicketMessage {
  id?: number | string;
  content?: unknown;
  images?: unknown;
  is_admin?: unknown;
}

/** `is_admin` of the user's own messages. */
export const USER_SIDE = 2;
export const BLOCK_SIZE = 25;

/** A message as drawn. */
export interface ShownMessage {
  key: string | number;
  className: string;
  text: string;
  pictures: string[];
}

export interface MessageBlock {
  /** Place of its first message in the conversation; also its key. */
  start: number;
  messages: readonly ShownMessage[];
}

function text(value: unknown): string {
  return typeof value === 'string' || typeof value === 'number' ? String(value) : '';
}

function shownMessage(key: string | number, m: TicketMessage): ShownMessage {
  const side = m.is_admin === USER_SIDE ? 'ticket-message--mine' : 'ticket-message--theirs';
  return {
    key,
    className: `ticket-message ${side}`,
    text: text(m.content),
    pictures: safePictures(m.images),
  };
}

function samePictures(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((src, i) => src === b[i]);
}

export interface TicketLike {
  content?: unknown;
  images?: unknown;
  replies?: unknown;
}

/**
 * Gives a ticket's messages as drawn: the ticket itself first (as the user's), then its replies.
 * The drawn form of a reply is remembered per reply object, and the ticket's own one is kept while
 * its text and pictures stay the same.
 */
export function createShownMessages(): (ticket: TicketLike | null) => ShownMessage[] {
  const shownReplies = new WeakMap<object, ShownMessage>();
  let shownTicket: ShownMessage | null = null;
  return (ticket) => {
    if (!ticket) return [];
    const first = shownMessage('ticket', {
      content: ticket.content,
      images: ticket.images,
      is_admin: USER_SIDE,
    });
    if (
      shownTicket === null ||
      shownTicket.text !== first.text ||
      !samePictures(shownTicket.pictures, first.pictures)
    ) {
      shownTicket = first;
    }
    const list = [shownTicket];
    const replies: unknown[] = Array.isArray(ticket.replies) ? ticket.replies : [];
    replies.forEach((m, i) => {
      if (m === null || typeof m !== 'object') return;
      let shown = shownReplies.get(m);
      if (shown === undefined) {
        shown = shownMessage((m as TicketMessage).id ?? i, m);
        shownReplies.set(m, shown);
      }
      list.push(shown);
    });
    return list;
  };
}

function sameMessages(a: readonly ShownMessage[], b: readonly ShownMessage[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

/**
 * Cuts the messages from place `from` on (a multiple of BLOCK_SIZE) into blocks. A block holding
 * the very messages of the block at its place in the last call is that block, unchanged.
 */
export function createBlocks(): (
  messages: readonly ShownMessage[],
  from: number,
) => MessageBlock[] {
  let last = new Map<number, MessageBlock>();
  return (messages, from) => {
    const blocks: MessageBlock[] = [];
    const next = new Map<number, MessageBlock>();
    for (let start = Math.max(0, from); start < messages.length; start += BLOCK_SIZE) {
      const part = messages.slice(start, start + BLOCK_SIZE);
      const old = last.get(start);
      const block =
        old !== undefined && sameMessages(old.messages, part) ? old : { start, messages: part };
      blocks.push(block);
      next.set(start, block);
    }
    last = next;
    return blocks;
  };
}

/**
 * Where a first draw starts: the block holding the `count`-th message from the end, so the
 * blocks drawn first hold at least the last `count` messages.
 */
export function tailStart(length: number, count: number): number {
  return Math.floor(Math.max(0, length - count) / BLOCK_SIZE) * BLOCK_SIZE;
}
