import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { registerUpdateCheck, type UpdateCheckMode } from '@/composables/useUpdateCheck';
import { useSync } from '@/pages/main/useSync';
import { setApiHostList } from '@/request';
import { clearApiHostListForTest } from '@/request/hostList';
import { useVersionStore } from '@/stores/version';
import { FakeAccountService, freshPinia, hostFor, settleRequestLayer } from './helpers';

const service = new FakeAccountService({ port: 18371, hosts: ['127.0.0.10'] });
beforeAll(() => service.start());
afterAll(() => service.stop());

let handed: Array<[unknown, UpdateCheckMode]>;
beforeEach(async () => {
  await service.reset();
  service.tokens.set('demo-token', { email: 'demo@example.com' });
  localStorage.clear();
  localStorage.setItem('token', 'demo-token');
  clearApiHostListForTest();
  setApiHostList(service.baseUrls());
  hostFor(service);
  freshPinia();
  useVersionStore().saveVersion('1.4.42');
  handed = [];
  registerUpdateCheck({ checkUpdate: (info, mode) => void handed.push([info, mode]) });
});
afterEach(async () => {
  registerUpdateCheck({});
  await settleRequestLayer();
});

const answer = (version: string) => ({
  body: JSON.stringify({
    code: 200,
    message: 'ok',
    data: {
      markers: { replies_count: 3, has_history: 1 },
      check_update: { latest_version: version },
    },
  }),
});

describe('sync answers', () => {
  it('hand check_update over as "init" for the first answer, "sync" for every later one; a refused answer counts for none', async () => {
    const sync = useSync();
    service.state.rawAnswers['/sync'] = {
      status: 200,
      body: JSON.stringify({ code: 500, message: 'down', data: null }),
    };
    await sync.getSync();
    service.state.rawAnswers['/sync'] = answer('1.5.0');
    await sync.getSync();
    service.state.rawAnswers['/sync'] = answer('1.5.1');
    await sync.getSync(13);
    await sync.getSync();
    expect(handed).toEqual([
      [{ latest_version: '1.5.0' }, 'init'],
      [{ latest_version: '1.5.1' }, 'sync'],
      [{ latest_version: '1.5.1' }, 'sync'],
    ]);
    expect(sync.markerData.value).toEqual({ replies_count: 3, has_history: 1 });
    const queries = service.log.filter((e) => e.path === '/sync').map((e) => e.query);
    expect(queries.map((q) => [q.version, q.current_node_id ?? null])).toEqual([
      ['1.4.42', null],
      ['1.4.42', null],
      ['1.4.42', '13'],
      ['1.4.42', null],
    ]);
  });
});
