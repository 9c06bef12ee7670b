// Texts and numbers of the usage page, kept apart from the page so they can be checked alone.
import { formatByteSize } from '@/utils/byteSize';

/** A unit's text for a count (its plural form). */
export type UnitText = (count: number) => string;

export interface DurationUnits {
  day: UnitText;
  hour: UnitText;
  minute: UnitText;
  second: UnitText;
}

// A locale may write its units with blanks of their own (" ساعة "); they count once, and never
// at the ends of the text.
function parts(values: ReadonlyArray<readonly [number, UnitText]>): string {
  return values
    .filter(([n]) => n > 0)
    .map(([n, unit]) => `${n}${unit(n)}`)
    .join('')
    .replace(/\s+/g, ' ')
    .trim();
}

function wholeNumber(value: unknown): number {
  const n = typeof value === 'string' ? Number(value) : typeof value === 'number' ? value : 0;
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
}

/** "335 Minute", "3 Day": a count, a blank and its unit; 0 when the service gave no count. */
export function countText(value: unknown, unit: UnitText): string {
  const n = wholeNumber(value);
  return `${n} ${unit(n).trim()}`;
}

/** "1小时2分钟5秒": every part above zero, no blanks; empty for zero seconds. */
export function connectTimeText(seconds: number, units: DurationUnits): string {
  const s = wholeNumber(seconds);
  return parts([
    [Math.floor(s / 86400), units.day],
    [Math.floor((s % 86400) / 3600), units.hour],
    [Math.floor((s % 3600) / 60), units.minute],
    [s % 60, units.second],
  ]);
}

/** The longest single connection in days, hours and minutes; "-" when there was none. */
export function longestConnectionText(minutes: unknown, units: DurationUnits): string {
  const m = wholeNumber(minutes);
  if (m === 0) return '-';
  return parts([
    [Math.floor(m / 1440), units.day],
    [Math.floor((m % 1440) / 60), units.hour],
    [m % 60, units.minute],
  ]);
}

/** "0 B", "1.5 GB": the largest unit reached, at most two decimals, a blank before the unit. */
export function usageByteSize(value: unknown): string {
  const raw = typeof value === 'string' ? Number(value) : typeof value === 'number' ? value : 0;
  return formatByteSize(Number.isFinite(raw) && raw > 0 ? raw : 0, 2, ' ');
}

export const WEEK_LABELS = ['一', '二', '三', '四', '五', '六', '日'] as const;

export function emptyWeek(): Record<string, number> {
  return Object.fromEntries(WEEK_LABELS.map((k) => [k, 0]));
}

export interface UsageStat {
  node_ip: string;
  connection_minutes: number;
  weekly_usage_minutes: string | number;
  weekly_usage_traffic_bytes: string | number;
  weekly_minutes_chart: Record<string, unknown>;
  weekly_traffic_bytes_chart: Record<string, unknown>;
  recent_connection_days: number;
  longest_connection_days: number;
  longest_once_connection_minutes: number;
}

export function initialUsageStat(): UsageStat {
  return {
    node_ip: '',
    connection_minutes: 0,
    weekly_usage_minutes: '0',
    weekly_usage_traffic_bytes: '0',
    weekly_minutes_chart: emptyWeek(),
    weekly_traffic_bytes_chart: emptyWeek(),
    recent_connection_days: 0,
    longest_connection_days: 0,
    longest_once_connection_minutes: 0,
  };
}

export interface ChartScale {
  values: number[];
  max: number;
  topLabel: string;
}

function finite(value: unknown): number {
  const n = typeof value === 'string' ? Number(value) : typeof value === 'number' ? value : 0;
  return Number.isFinite(n) && n > 0 ? n : 0;
}

function chartValues(chart: unknown): unknown[] {
  if (chart === null || typeof chart !== 'object') return [];
  // Object order as sent: the service sends the weekdays from Monday to Sunday.
  return Object.values(chart as Record<string, unknown>);
}

/** Hours per day on a fixed 0 to 24 axis. */
export function timeChartScale(chart: unknown): ChartScale {
  return { values: chartValues(chart).map((v) => finite(v) / 60), max: 24, topLabel: '24h' };
}

/** Gigabytes per day, axis up to the largest day rounded up to a whole number. */
export function trafficChartScale(chart: unknown): ChartScale {
  const values = chartValues(chart).map((v) => Number((finite(v) / 1024 ** 3).toFixed(2)));
  const max = Math.ceil(Math.max(0, ...values));
  return { values, max, topLabel: `${max}GB` };
}

/** Bar height as a share of the axis; a zero axis draws nothing rather than dividing by it. */
export function barShare(value: number, max: number): number {
  if (!(max > 0) || !Number.isFinite(value)) return 0;
  return Math.min(1, Math.max(0, value / max));
}
