import { afterEach, describe, expect, it, vi } from 'vitest';
import { effectScope, nextTick, ref } from 'vue';
import { formatSpeed } from '@/pages/main/formatSpeed';
import { mapServerUrl } from '@/pages/main/serverUrls';
import {
  failureAccessDomain,
  failureErrorText,
  failureReportMessage,
  payloadData,
} from '@/pages/main/failurePayload';
import { formatRemainingTime, periodName, timeLine, trafficLine } from '@/pages/main/proxyMargin';
import { useMarginCountdown } from '@/pages/main/useMarginCountdown';
import { inviteRewardText, limitEntries, planText } from '@/pages/main/limits';
import { badgeText } from '@/pages/main/text';
import { escapeHtml } from '@/utils/escapeHtml';

// Keys stand for their texts, so each case shows which text goes where.
// Shows the key and its values; the form a count picks is the real catalogues' concern (below).
const t = (key: string, named?: Record<string, unknown>) =>
  named && Object.keys(named).length > 0 ? `<${key}${JSON.stringify(named)}>` : `<${key}>`;

describe('server URL scheme', () => {
  it.each([
    ['udp', 'wss://node-1:443', 'quic://node-1:443'],
    ['udp', 'node-1:443', 'quic://node-1:443'],
    ['udp', 'x://y://z', 'x://y://z'],
    ['tcp', 'quic://node-1:443', 'wss://node-1:443'],
    ['tcp', 'node-1:443', 'wss://node-1:443'],
    ['auto', 'quic://node-1:443', 'wss://node-1:443'],
    ['other', 'quic://node-1:443', 'wss://node-1:443'],
    ['tcp', 'x://y://z', 'x://y://z'],
  ])('%s: %s → %s', (protocol, url, expected) => {
    expect(mapServerUrl(url, protocol)).toBe(expected);
  });
});

describe('formatSpeed', () => {
  it.each([
    [0, '0 B/s'],
    [1023, '1023 B/s'],
    [1024, '1 KB/s'],
    [1536, '1.5 KB/s'],
    [123456, '121 KB/s'],
    [1048576, '1 MB/s'],
    [10239, '10 KB/s'],
    [102399, '100 KB/s'],
    [1024 ** 4 * 3, '3 TB/s'],
  ])('%d → %s', (value, expected) => {
    expect(formatSpeed(value)).toBe(expected);
  });
});

describe('failure lines', () => {
  it.each([
    [
      '[tunnel_conned_failed] node-1:443,dial failed',
      'node-1:443,dial failed',
      'node-1',
      'dial failed',
    ],
    [
      '[tunnel_conned_failed] node-2,a, b, <c>] trailing',
      'node-2,a, b, <c>',
      'node-2,a, b, <c>',
      'a, b, <c>',
    ],
    ['[tunnel_conned_failed] node-3:8443', 'node-3:8443', 'node-3', ''],
  ])('%s', (payload, data, domain, error) => {
    expect(payloadData(payload)).toBe(data);
    expect(failureAccessDomain(data)).toBe(domain);
    expect(failureErrorText(data)).toBe(error);
  });

  it('report message stamps local time to the millisecond', () => {
    const at = new Date(2025, 2, 7, 9, 5, 4, 32);
    expect(failureReportMessage('node-1:443,x', at)).toBe(
      '[03-07 09:05:04.032]连接失败：node-1:443,x',
    );
  });

  it('markup characters become inert text', () => {
    expect(escapeHtml(`<img src=x onerror="a()">&'`)).toBe(
      '&#60;img src=x onerror=&#34;a()&#34;&#62;&#38;&#39;',
    );
  });
});

describe('badge', () => {
  it.each([
    [0, ''],
    [-3, ''],
    [undefined, ''],
    [7, '7'],
    [99, '99'],
    [120, '99'],
  ])('%s → "%s"', (count, text) => {
    expect(badgeText(count)).toBe(text);
  });
});

describe('allowance lines', () => {
  it.each([
    [0, '0<common.second>'],
    [-5, '0<common.second>'],
    [172_800, '2<main.proxyMargin.days>'],
    [108_000, '30<main.proxyMargin.hour> 0<main.proxyMargin.second>'],
    [3_725, '1<main.proxyMargin.hour> 2<main.proxyMargin.minute> 5<main.proxyMargin.second>'],
    [59, '59<main.proxyMargin.second>'],
  ])('%d s → %s', (seconds, expected) => {
    expect(formatRemainingTime(seconds, t)).toBe(expected);
  });

  it.each([
    [0, '<main.today>'],
    [1, '<main.thisWeek>'],
    [2, '<main.thisMonth>'],
    [7, ''],
  ])('period %d → %s', (p, name) => {
    expect(periodName(p, t)).toBe(name);
  });

  it('lines carry the period only when asked, traffic with one decimal', () => {
    expect(timeLine(59, 1, true, t)).toBe(
      '<main.remainingTime>(<main.thisWeek>): 59<main.proxyMargin.second>',
    );
    expect(timeLine(59, 1, false, t)).toBe('<main.remainingTime>: 59<main.proxyMargin.second>');
    expect(trafficLine(1_572_864, 2, true, t)).toBe(
      '<main.remainingTraffic>(<main.thisMonth>): 1.5MB',
    );
    expect(trafficLine(1_000, 0, false, t)).toBe('<main.remainingTraffic>: 1000B');
  });
});

describe('allowance countdown', () => {
  afterEach(() => vi.useRealTimers());

  it('starts at the first value other than 0 and -1 and is not reset by later ones', async () => {
    vi.useFakeTimers();
    const remaining = ref<number | undefined>(0);
    const scope = effectScope();
    const { shown } = scope.run(() => useMarginCountdown(remaining))!;
    vi.advanceTimersByTime(3000);
    expect(shown.value).toBe(0);
    remaining.value = -1;
    await nextTick();
    vi.advanceTimersByTime(3000);
    expect(shown.value).toBe(-1);
    remaining.value = 100;
    await nextTick();
    vi.advanceTimersByTime(3000);
    expect(shown.value).toBe(97);
    remaining.value = 500;
    await nextTick();
    vi.advanceTimersByTime(1000);
    expect(shown.value).toBe(96);
    scope.stop();
    vi.advanceTimersByTime(5000);
    expect(shown.value).toBe(96);
  });
});

describe('drawer summary', () => {
  it('plan text: free by name, paid with its period', () => {
    expect(
      planText({ user_package: { name: 'Free', is_free: true, current_period: 'monthly' } }, t),
    ).toBe('Free');
    expect(
      planText(
        { user_package: { name: 'Pro', is_free: false, current_period: 'semi_annually' } },
        t,
      ),
    ).toBe('Pro,<pay.semiAnnual>');
  });

  it('invite reward minutes as hours and minutes', () => {
    expect(inviteRewardText(125, t)).toBe('2<common.hour>5<common.minute>');
  });

  it.each([
    [
      'the plan alone when it is limited',
      {
        package: { name: 'Pro' },
        package_effective_data: {
          limit_time_enable: true,
          time_limit: 10,
          used_time: 2.5,
          time_period: 1,
        },
        node_group_effective_data: [
          { name: 'HK', limit_traffic_enable: true, traffic_limit: 1024 },
        ],
      },
      [
        [
          'Pro',
          '<sidebar.every{"count":10,"countUnit":"<common.hour>","unit":"<common.week>"}>',
          ['time'],
        ],
      ],
    ],
    [
      'else each limited node group, with the line word',
      {
        package_effective_data: { limit_time_enable: false, limit_traffic_enable: false },
        node_group_effective_data: [
          {
            name: 'HK',
            limit_traffic_enable: true,
            limit_time_enable: true,
            traffic_limit: 1048576,
            used_traffic: 0,
            time_limit: 5,
            used_time: 1,
            time_period: 'month',
          },
          { name: 'JP', limit_traffic_enable: false, limit_time_enable: false },
        ],
      },
      [
        [
          'HK<common.line>',
          '<sidebar.every{"count":5,"countUnit":"<common.hour>","unit":"<common.month>"}>, <sidebar.every{"count":"1MB","countUnit":"<sidebar.traffic>","unit":"<common.month>"}>',
          ['time', 'traffic'],
        ],
      ],
    ],
    ['nothing limited', { package_effective_data: {}, node_group_effective_data: [] }, []],
  ])('limit list: %s', (_name, plan, expected) => {
    const entries = limitEntries(plan, t);
    expect(entries.map((e) => [e.name, e.summary, e.bars.map((b) => b.kind)])).toEqual(expected);
  });

  it('time bars show at most two decimals and the remaining hours', () => {
    const [entry] = limitEntries(
      { package_effective_data: { limit_time_enable: true, time_limit: 10, used_time: 3.14159 } },
      t,
    );
    expect(entry!.bars[0]).toMatchObject({
      used: '3.14',
      total: '10',
      remain: '<sidebar.remaining{"hours":"6.86"}>',
    });
  });
});
