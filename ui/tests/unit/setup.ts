import { afterEach } from 'vitest';
import { flushDeferredStorage } from '@/stores/deferredStorage';

// Node's fetch words a failed connection "fetch failed"; the web view's engine says "Failed to
// fetch". Tests see the engine's wording, which the request layer recognises.
const nodeFetch = globalThis.fetch;
globalThis.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
  try {
    return await nodeFetch(input, init);
  } catch (err) {
    if (err instanceof TypeError && err.message === 'fetch failed')
      throw new TypeError('Failed to fetch', { cause: err });
    throw err;
  }
};

// Stored state a test left waiting for its write lands before the next test clears the storage.
afterEach(() => flushDeferredStorage());
