// Reading the tunnel's "all-logs" lines: "[type] data", where a failed server's data is its host
// part, ",", and the error text.
import dayjs from 'dayjs';

export const CONNECT_FAILED_MARK = 'tunnel_conned_failed';
export const AUTH_ERROR_MARK = 'tunnel_auth_error';

/** The data of a line: after its first "] ", up to a further "] " if there is one. */
export function payloadData(payload: string): string {
  const start = payload.indexOf('] ');
  const rest = start >= 0 ? payload.slice(start + 2) : payload;
  const end = rest.indexOf('] ');
  return end >= 0 ? rest.slice(0, end) : rest;
}

/** Everything after the first comma: the error text, commas in it included. */
export function failureErrorText(data: string): string {
  const comma = data.indexOf(',');
  return comma >= 0 ? data.slice(comma + 1) : '';
}

export function failureAccessDomain(data: string): string {
  const colon = data.indexOf(':');
  return colon >= 0 ? data.slice(0, colon) : data;
}

export function failureReportMessage(data: string, at: Date): string {
  return `[${dayjs(at).format('MM-DD HH:mm:ss.SSS')}]连接失败：${data}`;
}
