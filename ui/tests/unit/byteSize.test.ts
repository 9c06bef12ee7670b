import { describe, expect, it } from 'vitest';
import { formatByteSize } from '@/utils/byteSize';

describe('formatByteSize', () => {
  it.each([
    [0, undefined, '0B'],
    [500, undefined, '500B'],
    [1023, 1, '1023B'],
    [1536, 1, '1.5KB'],
    [1048576, undefined, '1MB'],
    [1610612736, 1, '1.5GB'],
    [1024 ** 4 * 2.25, undefined, '2.25TB'],
    [1024 ** 5, undefined, '1PB'],
    [1024 ** 5 * 3000, 1, '3000PB'],
    [1100, 1, '1.1KB'],
    [1075, 1, '1KB'],
  ])('%d with %s decimals → %s', (bytes, decimals, expected) => {
    expect(formatByteSize(bytes, decimals)).toBe(expected);
  });
});
