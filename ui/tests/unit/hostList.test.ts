import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import {
  BUILTIN_API_HOSTS,
  getApiHostList,
  getSiteConfigToHash,
  initApiHostList,
  setApiHostList,
} from '@/request';
import { clearApiHostListForTest, HOST_LIST_LIFETIME_MS, withScheme } from '@/request/hostList';
import { FakeAccountService, hostFor } from './helpers';

const NOW = 1_800_000_000_000;
const DAY = 24 * 60 * 60 * 1000;

beforeEach(() => {
  localStorage.clear();
  clearApiHostListForTest();
});

describe('initApiHostList', () => {
  const saved = JSON.stringify(['api.one.test', 'https://api.two.test']);
  it.each([
    [
      'fresh save',
      saved,
      String(NOW - 10 * DAY),
      ['https://api.one.test', 'https://api.two.test'],
      saved,
    ],
    ['expired save', saved, String(NOW - HOST_LIST_LIFETIME_MS), null, null],
    ['unreadable text', '{not json', String(NOW - DAY), null, null],
    ['empty list', '[]', String(NOW - DAY), null, null],
    ['no time', saved, null, null, null],
  ])('%s', (_name, text, time, expectedList, expectedSaved) => {
    if (text !== null) localStorage.setItem('apiHostList', text);
    if (time !== null) localStorage.setItem('apiHostListTime', time);
    initApiHostList(NOW);
    expect(getApiHostList()).toEqual(expectedList ?? BUILTIN_API_HOSTS.map(withScheme));
    expect(localStorage.getItem('apiHostList')).toBe(
      expectedSaved ?? JSON.stringify(BUILTIN_API_HOSTS),
    );
    // Saved again at start, so the lifetime counts from the last start.
    expect(localStorage.getItem('apiHostListTime')).toBe(String(NOW));
  });
});

describe('setApiHostList', () => {
  it.each([
    [
      ['a.test', 'http://b.test:8080', 'https://c.test/v1'],
      ['https://a.test', 'http://b.test:8080', 'https://c.test/v1'],
    ],
    [' a.test , ,http://b.test ', ['https://a.test', 'http://b.test']],
    [[' x.test ', ''], ['https://x.test']],
  ])('%j → %j', (input, expected) => {
    setApiHostList(input, NOW);
    expect(getApiHostList()).toEqual(expected);
  });

  it.each([[[]], [''], [' , '], [undefined], [null]])('ignores %j', (input) => {
    setApiHostList(['keep.test'], NOW);
    setApiHostList(input, NOW);
    expect(getApiHostList()).toEqual(['https://keep.test']);
  });
});

describe('merge of the service host list', () => {
  const service = new FakeAccountService({ port: 18311, hosts: ['127.0.0.5'] });
  beforeAll(() => service.start());
  afterAll(() => service.stop());

  it('puts the head first, then the service list, duplicates kept', async () => {
    hostFor(service);
    const head = service.baseUrls()[0]!;
    service.state.siteApiHosts = ` ${head}, https://other.test ,,`;
    setApiHostList([head, 'https://dropped.test'], NOW);
    const answer = await getSiteConfigToHash();
    expect(getApiHostList()).toEqual([head, head, 'https://other.test']);
    expect(answer.data.ApiHost).toEqual([head, 'https://other.test']);
  });
});
