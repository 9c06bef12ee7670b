import { mount } from '@vue/test-utils';
import { describe, expect, it } from 'vitest';
import BarChart from '@/components/BarChart.vue';
import en from '@/locales/en.json';
import {
  type DurationUnits,
  WEEK_LABELS,
  barShare,
  connectTimeText,
  countText,
  longestConnectionText,
  timeChartScale,
  trafficChartScale,
  usageByteSize,
} from '@/pages/usage/usageText';
import { createI18n } from 'vue-i18n';
import { pluralRule } from '@/locales/plural';
import zh from '@/locales/zh-CN.json';

/** The boxes a chart path draws, one per subpath, with the radii of its corners. */
function boxes(
  d: string | undefined,
): { x: number; y: number; width: number; height: number; radii: string[] }[] {
  return (d ?? '')
    .split('M')
    .filter((part) => part !== '')
    .map((part) => {
      const xs: number[] = [];
      const ys: number[] = [];
      const radii: string[] = [];
      for (const [, cmd, args] of part.matchAll(/([HVAZ]?)([^HVAZ]*)/g)) {
        const n = (args ?? '')
          .split(/[ ,]+/)
          .filter((v) => v !== '')
          .map(Number);
        if (cmd === '' && n.length === 0) continue;
        if (cmd === '') {
          xs.push(n[0] ?? NaN);
          ys.push(n[1] ?? NaN);
        } else if (cmd === 'H') xs.push(n[0] ?? NaN);
        else if (cmd === 'V') ys.push(n[0] ?? NaN);
        else if (cmd === 'A') {
          radii.push(`${n[0]},${n[1]}`);
          xs.push(n[5] ?? NaN);
          ys.push(n[6] ?? NaN);
        }
      }
      const x = Math.min(...xs);
      const y = Math.min(...ys);
      return { x, y, width: Math.max(...xs) - x, height: Math.max(...ys) - y, radii };
    });
}

/** Each unit of a catalogue in the form its count takes, as the page looks them up. */
function catalogueUnits(code: string, messages: Record<string, unknown>): DurationUnits {
  const { t } = createI18n({
    legacy: false,
    locale: code,
    messages: { [code]: messages as never },
    pluralRules: { [code]: pluralRule(code) },
  }).global;
  return {
    day: (n) => t('common.day', n),
    hour: (n) => t('common.hour', n),
    minute: (n) => t('common.minute', n),
    second: (n) => t('common.second', n),
  };
}

const fixed = (text: string) => () => text;
// Units that never change with their count show the composition itself: no blanks of its own.
const EN = {
  day: fixed('Day'),
  hour: fixed('Hour'),
  minute: fixed('Minute'),
  second: fixed('Second'),
};
const ZH = catalogueUnits('zh-CN', zh);

describe('connection time', () => {
  it.each([
    [0, EN, ''],
    [59, EN, '59Second'],
    [3600, EN, '1Hour'],
    [3725, ZH, '1小时2分钟5秒'],
    [90061, EN, '1Day1Hour1Minute1Second'],
  ])('%d s → %s', (seconds, units, expected) => {
    expect(connectTimeText(seconds, units)).toBe(expected);
  });
});

describe('English units in the form of their count', () => {
  const units = catalogueUnits('en', en);
  it.each([
    [3725, '1 hour 2 minutes 5 seconds'],
    [7322, '2 hours 2 minutes 2 seconds'],
    [86400, '1 day'],
  ])('connection time of %d s → %s', (seconds, expected) => {
    expect(connectTimeText(seconds, units)).toBe(expected);
  });
  it.each([
    ['1', '1 minute'],
    ['335', '335 minutes'],
    [0, '0 minutes'],
  ])('count of %s → %s', (value, expected) => {
    expect(countText(value, units.minute)).toBe(expected);
  });
});

describe('longest connection', () => {
  it.each([
    [0, '-'],
    [undefined, '-'],
    [61, '1Hour1Minute'],
    [1501, '1Day1Hour1Minute'],
  ])('%s min → %s', (minutes, expected) => {
    expect(longestConnectionText(minutes, EN)).toBe(expected);
  });
});

describe('usage byte size', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1610612736, '1.5 GB'],
    ['123456789', '117.74 MB'],
    ['not a number', '0 B'],
  ])('%s → %s', (value, expected) => {
    expect(usageByteSize(value)).toBe(expected);
  });
});

describe('chart scaling', () => {
  it('time: minutes become hours on a 0 to 24 axis', () => {
    const scale = timeChartScale({ 一: 90, 二: 0, 三: 0, 四: 0, 五: 0, 六: 0, 日: 0 });
    expect(scale.values[0]).toBe(1.5);
    expect(scale.max).toBe(24);
    expect(scale.topLabel).toBe('24h');
  });

  it('traffic: axis is the largest day rounded up', () => {
    const scale = trafficChartScale({ 一: 2.3 * 1024 ** 3, 二: 1024 ** 3 });
    expect(scale.values).toEqual([2.3, 1]);
    expect(scale.max).toBe(3);
    expect(scale.topLabel).toBe('3GB');
  });

  it('keys sent out of order keep their order', () => {
    expect(timeChartScale({ 日: 60, 一: 120, 三: 180 }).values).toEqual([1, 2, 3]);
  });

  it('a week without traffic draws zero bars and no NaN', () => {
    const scale = trafficChartScale({ 一: 0, 二: '0', 三: 0, 四: 0, 五: 0, 六: 0, 日: 0 });
    expect(scale.max).toBe(0);
    expect(scale.topLabel).toBe('0GB');
    expect(barShare(0, 0)).toBe(0);
    const wrapper = mount(BarChart, {
      props: {
        values: scale.values,
        labels: WEEK_LABELS,
        max: scale.max,
        topLabel: scale.topLabel,
      },
    });
    const svg = wrapper.html();
    expect(svg).not.toMatch(/NaN|Infinity/);
    expect(wrapper.findAll('.bar-chart__bars')).toHaveLength(0);
    expect(boxes(wrapper.get('.bar-chart__tracks').attributes('d'))).toHaveLength(7);
    expect(wrapper.get('[data-test="axis-top"]').text()).toBe('0GB');
  });

  it('bars are 16 wide, coloured and rounded, labelled 一 to 日', () => {
    const wrapper = mount(BarChart, {
      props: { values: [12, 24, 0, 0, 0, 0, 0], labels: WEEK_LABELS, max: 24, topLabel: '24h' },
    });
    const path = wrapper.get('.bar-chart__bars');
    expect(path.attributes('fill')).toBe('#15C5CE');
    const bars = boxes(path.attributes('d'));
    const tracks = boxes(wrapper.get('.bar-chart__tracks').attributes('d'));
    expect(bars).toHaveLength(2);
    for (const bar of bars)
      expect(bar).toMatchObject({ width: 16, radii: ['4,4', '4,4', '4,4', '4,4'] });
    expect(bars[1]?.height).toBeCloseTo(2 * (bars[0]?.height ?? 0));
    // Each bar stands at the foot of its day's background bar, which is as high as the plot.
    expect(bars.map((b) => [b.x, b.y + b.height])).toEqual(
      tracks.slice(0, 2).map((t) => [t.x, t.y + t.height]),
    );
    expect(bars[1]?.height).toBeCloseTo(tracks[1]?.height ?? 0);
    expect(tracks.every((t) => t.width === 16 && t.height === tracks[0]?.height)).toBe(true);
    expect(wrapper.get('.bar-chart__tracks').attributes('stroke-dasharray')).toBe('3 3');
    expect(wrapper.findAll('.bar-chart__label').map((l) => l.text())).toEqual([...WEEK_LABELS]);
  });
});

// Every duration on the page, in every locale, writes each unit right after its number: read back,
// the text gives the duration it was made from.
const catalogues = import.meta.glob<Record<string, unknown>>('../../src/locales/*.json', {
  eager: true,
  import: 'default',
});

describe.each(
  Object.entries(catalogues).map(
    ([path, tree]) => [path.replace(/.*\/|\.json$/g, ''), tree] as const,
  ),
)('durations in %s', (code, tree) => {
  const units = catalogueUnits(code, tree);
  // Every form a unit takes for the counts below reads back as that unit, and as no other.
  const size: Record<string, number> = {};
  const shared: string[] = [];
  for (const [unit, seconds] of [
    [units.day, 86400],
    [units.hour, 3600],
    [units.minute, 60],
    [units.second, 1],
  ] as const) {
    for (const n of [1, 2, 5, 9, 59]) {
      const text = unit(n).trim();
      if (size[text] !== undefined && size[text] !== seconds) shared.push(text);
      size[text] = seconds;
    }
  }

  function readBack(text: string): number {
    expect(text).toBe(text.trim());
    expect(text).not.toMatch(/\s\s/);
    const pieces = text.split(/(\d+)/);
    expect(pieces[0]).toBe('');
    let total = 0;
    for (let i = 1; i < pieces.length; i += 2) {
      const unit = (pieces[i + 1] ?? '').trim();
      expect(Object.keys(size)).toContain(unit);
      total += Number(pieces[i]) * (size[unit] ?? 0);
    }
    return total;
  }

  it('has four distinct units, none of them a number', () => {
    expect(shared).toEqual([]);
    expect(new Set(Object.values(size)).size).toBe(4);
    for (const unit of Object.keys(size)) expect(unit).toMatch(/^\D+$/);
  });

  it.each([59, 60, 3600, 3725, 90061, 172800])('connection time of %d s', (seconds) => {
    expect(readBack(connectTimeText(seconds, units))).toBe(seconds);
  });

  it.each([1, 61, 1440, 1501])('longest connection of %d min', (minutes) => {
    expect(readBack(longestConnectionText(minutes, units))).toBe(minutes * 60);
  });

  it.each([
    [undefined, 0],
    ['', 0],
    ['0', 0],
    [0, 0],
    ['335', 335],
    [9, 9],
  ])('count of %s', (value, shown) => {
    expect(countText(value, units.minute)).toBe(`${shown} ${units.minute(shown).trim()}`);
    expect(countText(value, units.day)).toBe(`${shown} ${units.day(shown).trim()}`);
  });
});
