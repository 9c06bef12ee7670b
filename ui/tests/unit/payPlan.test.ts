import { describe, expect, it } from 'vitest';
import {
  anyMethodAvailable,
  featureLines,
  periodEntries,
  pickOffer,
  savingPercent,
  visibleMethods,
} from '@/pay/payPlan';

// Shows the key and its values, so a table can say which text is built from what.
const t = (key: string, values?: Record<string, unknown>) =>
  values && Object.keys(values).length > 0
    ? `${key}(${Object.entries(values)
        .map(([k, v]) => `${k}=${String(v)}`)
        .join(',')})`
    : key;

const OFFER = {
  id: 7,
  monthly_price: '19.9',
  quarterly_price: '19.9',
  semi_annually_price: '0.1',
  annually_price: '12.5',
  annually_total_price: '149.90',
};

describe('pickOffer', () => {
  it.each([
    [
      'the first whose annual price is not "0"',
      [
        { id: 1, annually_price: '0' },
        { id: 2, annually_price: '9' },
        { id: 3, annually_price: '8' },
      ],
      2,
    ],
    ['every offer at "0"', [{ id: 1, annually_price: '0' }], null],
    ['no list', undefined, null],
  ])('%s', (_name, packages, id) => {
    expect(pickOffer(packages)?.id ?? null).toBe(id);
  });
});

describe('periodEntries', () => {
  const discounts = {
    annually_discount: '0.8',
    semi_annually_discount: '0.333',
    quarterly_discount: '',
    monthly_discount: null,
  };
  const entries = periodEntries(OFFER, discounts);

  it.each([
    // period, name, discount, saving in %, payPrice
    ['annually', '12', 0.2, 20, '149.9'], // the total is preferred, written as a plain decimal
    ['semi_annually', '6', 0.67, 67, '0.6'], // 0.1 × 6 in decimal, not 0.6000000000000001
    ['quarterly', '3', 0, 0, '59.7'], // 19.9 × 3 in decimal, not 59.699999999999996
    ['monthly', '1', 0, 0, '19.9'],
  ])(
    '%s: %s months, discount %s (save %s %), pays %s',
    (period, name, discount, saving, payPrice) => {
      const entry = entries.find((e) => e.period === period);
      expect(entry).toMatchObject({
        name,
        discount,
        payPrice,
        packageId: 7,
        isRecommend: period === 'annually',
      });
      expect(savingPercent(entry!.discount)).toBe(saving);
    },
  );

  it('lists the periods longest first and leaves out a period without a usable price', () => {
    expect(entries.map((e) => e.period)).toEqual([
      'annually',
      'semi_annually',
      'quarterly',
      'monthly',
    ]);
    const partial = periodEntries({ id: 1, annually_price: '10', monthly_price: 'ten' }, null);
    expect(partial.map((e) => [e.period, e.payPrice])).toEqual([['annually', '120']]);
    expect(periodEntries(null, discounts)).toEqual([]);
  });
});

describe('payment methods', () => {
  it.each([
    [{ wechat: '0', alipay: '1', credit_card: '0', usdt: '0' }, true, ['alipay']],
    [
      { wechat: '1', alipay: '1', credit_card: '1', usdt: '1' },
      true,
      ['wxpay', 'alipay', 'stripe', 'usdt'],
    ],
    [{ wechat: '1' }, true, ['wxpay', 'alipay', 'stripe', 'usdt']],
    [{ wechat: '0', alipay: '0', credit_card: '0', usdt: '0' }, false, []],
    [{}, false, ['wxpay', 'alipay', 'stripe', 'usdt']],
    [null, false, ['wxpay', 'alipay', 'stripe', 'usdt']],
  ])('switches %j: available %s, buttons %j', (switches, available, ids) => {
    expect(anyMethodAvailable(switches)).toBe(available);
    expect(visibleMethods(switches).map((m) => m.id)).toEqual(ids);
  });
});

describe('featureLines', () => {
  const always = ['pay.maxDeviceCount', 'pay.noLimitPeakRate'];
  it.each([
    ['no limits', {}, [...always]],
    [
      'both limits of the offer, per week',
      {
        is_time_limited: true,
        is_traffic_limited: true,
        time_period: 1,
        time_limit: 5,
        traffic_limit: 1073741824,
      },
      [
        ...always,
        'pay.lineLimitpay.everyLimit(unit=common.week,timeLimit=5,units=pay.hour)pay.commapay.everyLimit(unit=common.week,timeLimit=1GB,units=pay.traffic)pay.lineLimitEnd',
      ],
    ],
    [
      'node groups with their own periods; one without limits is left out',
      {
        package_node_groups: [
          {
            node_group: { name: 'Premium' },
            is_time_limited: true,
            is_traffic_limited: true,
            time_period: 0,
            traffic_period: 2,
            time_limit: 2,
            traffic_limit: 1536,
          },
          { node_group: { name: 'Open' }, is_time_limited: false, is_traffic_limited: false },
          {
            node_group: { name: 'Video' },
            is_traffic_limited: true,
            traffic_period: 1,
            traffic_limit: 500,
          },
        ],
      },
      [
        ...always,
        'Premiumcommon.line: （pay.everyLimit(unit=common.day,timeLimit=2,units=pay.hour)pay.commapay.everyLimit(unit=pay.month,timeLimit=1.5KB,units=pay.traffic)）',
        'Videocommon.line: （pay.everyLimit(unit=common.week,timeLimit=500B,units=pay.traffic)）',
      ],
    ],
  ])('%s', (_name, offer, lines) => {
    expect(featureLines(offer, t).map((l) => (l.title ? `${l.title}: ${l.text}` : l.text))).toEqual(
      lines,
    );
  });
});
