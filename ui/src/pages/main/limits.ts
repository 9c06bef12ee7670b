// The limit list of the drawer, from the plan's effective limits. Each limit record carries
// `name`, `limit_time_enable`, `limit_traffic_enable`, `time_period`, `traffic_period`
// (0 day, 1 week, 2 month, or those words), `time_limit` and `used_time` (hours), and
// `traffic_limit` and `used_traffic` (bytes).
import dayjs from 'dayjs';
import type { PlanRecord } from '@/api/types';
import { formatByteSize } from '@/utils/byteSize';
import { textOf } from '@/utils/textOf';
import type { Translate } from './proxyMargin';

export interface LimitBar {
  kind: 'time' | 'traffic';
  used: string;
  total: string;
  remain: string;
  ratio: number;
}

export interface LimitEntry {
  name: string;
  summary: string;
  bars: LimitBar[];
}

type Rec = Record<string, unknown>;

const PERIOD_UNITS: Record<string, string> = {
  '0': 'common.day',
  '1': 'common.week',
  '2': 'common.month',
  day: 'common.day',
  week: 'common.week',
  month: 'common.month',
};

function periodUnit(value: unknown, t: Translate): string {
  // A period is named as one ("every day").
  return t(PERIOD_UNITS[String(value)] ?? 'common.day', {}, 1);
}

const num = (v: unknown) => (Number.isFinite(Number(v)) ? Number(v) : 0);
const hours = (v: number) => String(Number(v.toFixed(2)));

function entryOf(record: Rec, name: string, t: Translate): LimitEntry {
  const parts: string[] = [];
  const bars: LimitBar[] = [];
  if (record.limit_time_enable) {
    const total = num(record.time_limit);
    const used = num(record.used_time);
    parts.push(
      t('sidebar.every', {
        count: total,
        countUnit: t('common.hour', {}, total),
        unit: periodUnit(record.time_period, t),
      }),
    );
    bars.push({
      kind: 'time',
      used: hours(used),
      total: hours(total),
      remain: t('sidebar.remaining', { hours: hours(total - used) }, Number(hours(total - used))),
      ratio: total > 0 ? Math.min(1, used / total) : 0,
    });
  }
  if (record.limit_traffic_enable) {
    const total = num(record.traffic_limit);
    const used = num(record.used_traffic);
    parts.push(
      t('sidebar.every', {
        count: formatByteSize(total, 1),
        countUnit: t('sidebar.traffic'),
        unit: periodUnit(record.traffic_period ?? record.time_period, t),
      }),
    );
    bars.push({
      kind: 'traffic',
      used: formatByteSize(used, 1),
      total: formatByteSize(total, 1),
      remain: t('sidebar.remain', { remain: formatByteSize(total - used, 1) }),
      ratio: total > 0 ? Math.min(1, used / total) : 0,
    });
  }
  // Units may bring blanks of their own ("every day "): none at the ends of a part.
  return { name, summary: parts.map((p) => p.trim()).join(', '), bars };
}

const limited = (r: Rec) => Boolean(r.limit_time_enable || r.limit_traffic_enable);

export function limitEntries(plan: PlanRecord | null, t: Translate): LimitEntry[] {
  if (!plan) return [];
  const own = plan.package_effective_data;
  if (own && limited(own)) return [entryOf(own, textOf(own.name ?? plan.package?.name), t)];
  return (plan.node_group_effective_data ?? [])
    .filter((g) => g && limited(g))
    .map((g) => entryOf(g, `${textOf(g.name)}${t('common.line')}`, t));
}

const PERIOD_NAMES: Record<string, string> = {
  monthly: 'pay.monthly',
  quarterly: 'pay.quarterly',
  semi: 'pay.semiAnnual',
  semi_annually: 'pay.semiAnnual',
  annually: 'pay.annually',
};

/** The plan's name, and for a paid plan its period. */
export function planText(plan: PlanRecord | null, t: Translate): string {
  const up = plan?.user_package;
  if (!up) return '';
  const name = String(up.name ?? '');
  if (up.is_free) return name;
  const key = PERIOD_NAMES[String(up.current_period ?? '')];
  return key ? `${name},${t(key)}` : name;
}

/** The plan's end date as YYYY-MM-DD; empty without a readable one. */
export function planEndDate(plan: PlanRecord | null): string {
  const ended = plan?.user_package?.ended_at;
  if (!ended) return '';
  const d = dayjs(ended);
  return d.isValid() ? d.format('YYYY-MM-DD') : '';
}

/** Invite reward minutes as whole hours and the minutes left over. */
export function inviteRewardText(minutes: number, t: Translate): string {
  const m = Math.max(0, Math.floor(minutes));
  const h = Math.floor(m / 60);
  return `${h}${t('common.hour', {}, h)}${m % 60}${t('common.minute', {}, m % 60)}`.trim();
}
