// The remaining allowance lines shown while connected.
import { formatByteSize } from '@/utils/byteSize';

/** `count` picks the form of a counted text. */
export type Translate = (key: string, named?: Record<string, unknown>, count?: number) => string;

export const UNLIMITED = -1;
const DAY = 86_400;

const PERIOD_KEYS = ['main.today', 'main.thisWeek', 'main.thisMonth'] as const;

export function periodName(period: number | undefined, t: Translate): string {
  const key = PERIOD_KEYS[Number(period)];
  return key ? t(key) : '';
}

/** "0s" at or below zero; whole days from two days on; else hours, minutes and seconds. */
export function formatRemainingTime(seconds: number, t: Translate): string {
  if (!(seconds > 0)) return `0${t('common.second', {}, 0)}`.trim();
  const whole = Math.floor(seconds);
  if (whole >= 2 * DAY) {
    const days = Math.floor(whole / DAY);
    return `${days}${t('main.proxyMargin.days', {}, days)}`;
  }
  // Below two days the whole hours are shown, so 30 hours read as 30, not 6.
  const hours = Math.floor(whole / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  const secs = whole % 60;
  let text = '';
  if (hours > 0) text += `${hours}${t('main.proxyMargin.hour')} `;
  if (minutes > 0) text += `${minutes}${t('main.proxyMargin.minute')} `;
  return `${text}${secs}${t('main.proxyMargin.second')}`;
}

function label(key: string, period: number | undefined, showPeriod: boolean, t: Translate): string {
  const name = showPeriod ? periodName(period, t) : '';
  return `${t(key)}${name ? `(${name})` : ''}: `;
}

export function timeLine(
  seconds: number,
  period: number | undefined,
  showPeriod: boolean,
  t: Translate,
): string {
  return label('main.remainingTime', period, showPeriod, t) + formatRemainingTime(seconds, t);
}

export function trafficLine(
  bytes: number,
  period: number | undefined,
  showPeriod: boolean,
  t: Translate,
): string {
  return label('main.remainingTraffic', period, showPeriod, t) + formatByteSize(bytes, 1);
}
