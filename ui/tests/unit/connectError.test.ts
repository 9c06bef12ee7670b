import { describe, expect, it } from 'vitest';
import { isConnectError } from '@/request';

describe('isConnectError', () => {
  it.each([
    ['connect error: connection refused', true],
    ['request to https://a/b timeout', true],
    ['请求超时', true],
    ['Failed to fetch', true],
    ['Load failed', true],
    ['Network request failed', true],
    ['没有可用的优选 IP', true],
    ['HTTP 500', false],
    ['Unexpected token < in JSON at position 0', false],
    ['No working Cloudflare IPs found', false],
    ['未授权，请重新登录', false],
  ])('%s → %s', (text, expected) => {
    expect(isConnectError(text)).toBe(expected);
    expect(isConnectError(new Error(text))).toBe(expected);
  });

  it('reads a message field and ignores other values', () => {
    expect(isConnectError({ message: 'connect error' })).toBe(true);
    expect(isConnectError(null)).toBe(false);
    expect(isConnectError(42)).toBe(false);
  });
});
