import QRCode from 'qrcode';
import { afterEach, describe, expect, it } from 'vitest';
import {
  PLACEHOLDER_ADDRESS,
  inviteLink,
  maskAddress,
  recordDate,
} from '@/pages/invite/inviteText';

describe('masked address', () => {
  it.each([
    ['abcd@mail.com', 'a***@mail.com'],
    ['abc@mail.com', '***@mail.com'],
    ['abcdef@mail.com', 'ab***@mail.com'],
    ['abcdefghi@mail.com', 'abc***@mail.com'],
    ['abcdefghijklmn@mail.com', 'abc***@mail.com'],
    ['abcd@mail.com@extra', 'a***@mail.com'],
    ['no-at-sign', maskAddress(PLACEHOLDER_ADDRESS)],
    [undefined, maskAddress(PLACEHOLDER_ADDRESS)],
  ])('%s → %s', (value, expected) => {
    expect(maskAddress(value)).toBe(expected);
  });
});

describe('record date', () => {
  const savedTz = process.env.TZ;
  afterEach(() => {
    process.env.TZ = savedTz;
  });

  it('is local and has no separators', () => {
    process.env.TZ = 'Asia/Shanghai';
    expect(recordDate('2026-01-04T17:30:00Z')).toBe('20260105');
    process.env.TZ = 'America/New_York';
    expect(recordDate('2026-01-04T17:30:00Z')).toBe('20260104');
    expect(recordDate('nonsense')).toBe('');
  });
});

describe('invite link and QR code', () => {
  it('encodes only what needs it', () => {
    expect(inviteLink('https://site.test', 'AB12CD')).toBe(
      'https://site.test/register?invite_code=AB12CD',
    );
    expect(inviteLink('https://site.test', 'a&b=c')).toBe(
      'https://site.test/register?invite_code=a%26b%3Dc',
    );
  });

  it('the generator refuses an empty code, which the page therefore never hands it', async () => {
    await expect(QRCode.toString('', { type: 'svg' })).rejects.toThrow();
    await expect(
      QRCode.toString('AB12CD', { type: 'svg', errorCorrectionLevel: 'H' }),
    ).resolves.toContain('<svg');
  });
});
