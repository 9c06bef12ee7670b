// What the pay sheet shows, computed from the `/packages` answer. Prices are decimal texts and
// are computed in decimal: binary floating point turns "19.9" × 3 into 59.699999999999996.
import Big from 'big.js';
import { formatByteSize } from '@/utils/byteSize';
import { isRecord } from '@/utils/isRecord';
import { textOf } from '@/utils/textOf';

type Rec = Record<string, unknown>;
/** `count` picks the form of a counted text. */
export type Translate = (key: string, values?: Record<string, unknown>, count?: number) => string;

export const PERIODS = [
  { period: 'annually', months: 12 },
  { period: 'semi_annually', months: 6 },
  { period: 'quarterly', months: 3 },
  { period: 'monthly', months: 1 },
] as const;
export type Period = (typeof PERIODS)[number]['period'];
export const DEFAULT_PERIOD: Period = 'annually';

export interface PeriodEntry {
  period: Period;
  /** The number of months as text. */
  name: string;
  price: string;
  /** The saving as a fraction (0.2 for a factor of 0.8); 0 without a discount. */
  discount: number;
  /** A plain decimal text. */
  payPrice: string;
  packageId: unknown;
  isRecommend: boolean;
}

function decimal(value: unknown): Big | null {
  if (typeof value === 'number' && !Number.isFinite(value)) return null;
  if (typeof value !== 'string' && typeof value !== 'number') return null;
  const text = String(value).trim();
  if (!text) return null;
  try {
    return new Big(text);
  } catch {
    return null;
  }
}

/** The first offer whose annual price is not the text "0". */
export function pickOffer(packages: unknown): Rec | null {
  if (!Array.isArray(packages)) return null;
  return (packages.find((p) => isRecord(p) && p.annually_price !== '0') as Rec | undefined) ?? null;
}

/** The period entries of an offer in display order; a period without a usable price is left out. */
export function periodEntries(offer: Rec | null, discounts: Rec | null): PeriodEntry[] {
  if (!offer) return [];
  const entries: PeriodEntry[] = [];
  for (const { period, months } of PERIODS) {
    const price = decimal(offer[`${period}_price`]);
    const total = decimal(offer[`${period}_total_price`]);
    if (!price && !total) {
      if (offer[`${period}_price`] !== undefined)
        console.warn(`plan offer: unusable price for ${period}`);
      continue;
    }
    const factor = decimal(discounts?.[`${period}_discount`]);
    const discount = factor ? Number(new Big(1).minus(factor).round(2).toFixed(2)) : 0;
    const payPrice = total ?? (price as Big).times(months);
    entries.push({
      period,
      name: String(months),
      price: price ? price.toFixed() : textOf(offer[`${period}_price`]),
      discount,
      payPrice: payPrice.toFixed(),
      packageId: offer.id,
      isRecommend: period === 'annually',
    });
  }
  return entries;
}

/** The saving in whole percent, as the badge shows it. */
export function savingPercent(discount: number): number {
  return Math.round(discount * 100);
}

export interface PayMethod {
  id: 'wxpay' | 'alipay' | 'stripe' | 'usdt';
  labelKey: string;
  switchKey: string;
}

export const PAY_METHODS: readonly PayMethod[] = [
  { id: 'wxpay', labelKey: 'pay.wechatPay', switchKey: 'wechat' },
  { id: 'alipay', labelKey: 'pay.alipay', switchKey: 'alipay' },
  { id: 'stripe', labelKey: 'pay.creditCard', switchKey: 'credit_card' },
  { id: 'usdt', labelKey: 'pay.usdt', switchKey: 'usdt' },
];

/** Whether any method is switched on ("1"); without switches none is. */
export function anyMethodAvailable(switches: Record<string, unknown> | null | undefined): boolean {
  return Boolean(switches) && Object.values(switches as Rec).some((v) => v === '1');
}

/** The methods to offer: each one except those switched off ("0"). */
export function visibleMethods(switches: Record<string, unknown> | null | undefined): PayMethod[] {
  return PAY_METHODS.filter((m) => switches?.[m.switchKey] !== '0');
}

const LIMIT_PERIODS: Record<string, string> = {
  '0': 'common.day',
  '1': 'common.week',
  '2': 'pay.month',
};

function periodName(value: unknown, t: Translate): string {
  // A period is named as one ("every month").
  return t(LIMIT_PERIODS[String(value)] ?? 'common.day', {}, 1);
}

function limitParts(
  time: { limited: unknown; period: unknown; limit: unknown },
  traffic: { limited: unknown; period: unknown; limit: unknown },
  t: Translate,
): string {
  const parts: string[] = [];
  if (time.limited) {
    parts.push(
      t('pay.everyLimit', {
        unit: periodName(time.period, t),
        timeLimit: textOf(time.limit, '0'),
        units: t('pay.hour', {}, Number(time.limit) || 0),
      }),
    );
  }
  if (traffic.limited) {
    const bytes = Number(traffic.limit);
    parts.push(
      t('pay.everyLimit', {
        unit: periodName(traffic.period, t),
        timeLimit: formatByteSize(Number.isFinite(bytes) ? bytes : 0),
        units: t('pay.traffic'),
      }),
    );
  }
  // Units may bring blanks of their own: none at the ends of a part.
  return parts.map((p) => p.trim()).join(t('pay.comma'));
}

export interface FeatureLine {
  title?: string;
  text: string;
}

/** The offer's feature lines under the cards. */
export function featureLines(offer: Rec | null, t: Translate): FeatureLine[] {
  const lines: FeatureLine[] = [
    { text: t('pay.maxDeviceCount') },
    { text: t('pay.noLimitPeakRate') },
  ];
  if (!offer) return lines;
  if (offer.is_time_limited || offer.is_traffic_limited) {
    // Both limits of the offer itself are counted per the offer's time period.
    const parts = limitParts(
      { limited: offer.is_time_limited, period: offer.time_period, limit: offer.time_limit },
      { limited: offer.is_traffic_limited, period: offer.time_period, limit: offer.traffic_limit },
      t,
    );
    lines.push({ text: t('pay.lineLimit') + parts + t('pay.lineLimitEnd') });
  }
  const groups = Array.isArray(offer.package_node_groups) ? offer.package_node_groups : [];
  for (const group of groups) {
    if (!isRecord(group) || !(group.is_time_limited || group.is_traffic_limited)) continue;
    const name = isRecord(group.node_group) ? textOf(group.node_group.name) : '';
    const parts = limitParts(
      { limited: group.is_time_limited, period: group.time_period, limit: group.time_limit },
      {
        limited: group.is_traffic_limited,
        period: group.traffic_period,
        limit: group.traffic_limit,
      },
      t,
    );
    lines.push({ title: name + t('common.line'), text: `（${parts}）` });
  }
  return lines;
}
