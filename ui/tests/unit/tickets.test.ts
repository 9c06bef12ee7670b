import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { t } from '@/i18n';
import { badgeText, ticketDate } from '@/pages/workOrder/ticketText';
import { acceptChoice, contentAccepted, ticketForm } from '@/pages/workOrder/ticketForm';
import { useWorkOrderStore } from '@/stores/workOrder';
import { freshPinia } from './helpers';

describe('ticket texts', () => {
  it.each([
    [0, ''],
    [undefined, ''],
    [1, '1'],
    [99, '99'],
    [120, '99'],
  ])('badge %s → "%s"', (count, expected) => {
    expect(badgeText(count)).toBe(expected);
  });

  const savedTz = process.env.TZ;
  afterEach(() => {
    process.env.TZ = savedTz;
  });

  it('dates are local, four-digit year, two digits elsewhere, 24-hour clock', () => {
    process.env.TZ = 'Asia/Shanghai';
    expect(ticketDate('2026-01-05T01:03:07Z')).toBe('2026/01/05 09:03:07');
    expect(ticketDate('2026-12-31T15:59:59Z')).toBe('2026/12/31 23:59:59');
    expect(ticketDate(undefined)).toBe('');
  });
});

describe('ticket store', () => {
  beforeEach(() => {
    freshPinia();
  });

  it('updates by a textual id and closes with the closed text', () => {
    const store = useWorkOrderStore();
    store.setWorkOrderList([
      { id: 11, content: 'a' },
      { id: 12, content: 'b', status: 1 },
    ]);
    store.updateWorkOrder('12', { id: 12, content: 'changed', status: 1 });
    expect(store.workOrderList[1]?.content).toBe('changed');
    store.updateWorkOrder('99', { id: 99 });
    expect(store.workOrderList).toHaveLength(2);
    store.closeWorkOrder('12');
    expect(store.workOrderList[1]).toMatchObject({
      status: 4,
      statusDetail: t('workOrder.closed'),
    });
    store.addWorkOrder({ id: 13 });
    expect(store.workOrderList[0]?.id).toBe(13);
  });
});

describe('new ticket form', () => {
  it.each([
    ['12345', false],
    ['123456', true],
    ['x'.repeat(1000), true],
    ['x'.repeat(1001), false],
  ])('content of %#: accepted %s', (content, ok) => {
    expect(contentAccepted(content)).toBe(ok);
  });

  it('a choice passing five pictures is refused whole', () => {
    const three = acceptChoice([], [1, 2, 3]);
    expect(three).toEqual([1, 2, 3]);
    expect(acceptChoice(three ?? [], [4, 5, 6])).toBeNull();
    expect(acceptChoice(three ?? [], [4, 5])).toEqual([1, 2, 3, 4, 5]);
  });

  it('sends the parts in order, one images[] per picture', () => {
    const form = ticketForm('hello world', 'linux x86_64', '1.4.42', [
      new Blob(['a']),
      new Blob(['b']),
    ]);
    expect([...form.keys()]).toEqual(['content', 'platform', 'version', 'images[]', 'images[]']);
    expect(form.get('platform')).toBe('linux x86_64');
  });
});
