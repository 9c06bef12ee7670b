import { afterEach, describe, expect, it, vi } from 'vitest';
import { documentStamp, leaveMessage, takeMessage } from '@/utils/oneShotMessage';

describe('one-shot sign-in message', () => {
  afterEach(() => {
    vi.restoreAllMocks();
    sessionStorage.clear();
  });

  const nextDocument = () =>
    vi.spyOn(documentStamp, 'current').mockReturnValue('the next document');

  it('is taken once, by the next document only', () => {
    leaveMessage('Account deleted');
    expect(takeMessage()).toBeNull();
    nextDocument();
    expect(takeMessage()).toBe('Account deleted');
    expect(takeMessage()).toBeNull();
  });

  it.each([['not json'], ['null'], ['{"from":"elsewhere"}']])(
    'an unreadable entry %s gives nothing and is removed',
    (raw) => {
      sessionStorage.setItem('oneShotMessage', raw);
      expect(takeMessage()).toBeNull();
      expect(sessionStorage.getItem('oneShotMessage')).toBeNull();
    },
  );
});
