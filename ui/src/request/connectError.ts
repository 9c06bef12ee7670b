// The texts by which a failure to reach a host is told from an answer the host gave.
const CONNECT_ERROR_MARKERS = [
  'connect error',
  'timeout',
  '超时',
  'Failed to fetch',
  'Load failed',
  'Network request failed',
  '没有可用的优选',
];

export function errorMessage(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && 'message' in error) {
    const message = error.message;
    if (typeof message === 'string') return message;
  }
  return '';
}

export function isConnectError(error: unknown): boolean {
  const message = errorMessage(error);
  return CONNECT_ERROR_MARKERS.some((marker) => message.includes(marker));
}
