import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h } from 'vue';
import { createMemoryHistory, createRouter, type Router } from 'vue-router';
import { installSignOut, pageReload, useSignOutParticipant } from '@/composables/useSignOut';
import { setApiHostList } from '@/request';
import { clearApiHostListForTest } from '@/request/hostList';
import { EVENT_BUS_KEYS, emitBus } from '@/rules/eventBus';
import { useHomeStore } from '@/stores/home';
import { useUserStore } from '@/stores/userinfo';
import { FakeAccountService, freshPinia, hostFor, settleRequestLayer, waitFor } from './helpers';

const service = new FakeAccountService({ port: 18361, hosts: ['127.0.0.9'] });
beforeAll(() => service.start());
afterAll(() => service.stop());

const Blank = defineComponent({ render: () => h('div') });
let router: Router;
let uninstall: () => void;
let reloads: string[];

beforeEach(async () => {
  await service.reset();
  service.tokens.set('demo-token', { email: 'demo@example.com' });
  localStorage.clear();
  localStorage.setItem('token', 'demo-token');
  clearApiHostListForTest();
  setApiHostList(service.baseUrls());
  hostFor(service);
  freshPinia();
  useUserStore().setUserInfo({ email: 'demo@example.com' });
  useHomeStore().saveServerLocationList([
    { loc_id: 1, group_id: 1, loc: 'A', group: 'G', node: [] },
  ]);
  router = createRouter({
    history: createMemoryHistory(),
    routes: ['/userinfo', '/login', '/main'].map((path) => ({ path, component: Blank })),
  });
  await router.push('/userinfo');
  uninstall = installSignOut(router);
  reloads = [];
  vi.spyOn(pageReload, 'reload').mockImplementation(
    () => void reloads.push(router.currentRoute.value.path),
  );
});
afterEach(async () => {
  uninstall();
  await settleRequestLayer();
});

const logoutRequests = () =>
  service.log.filter((e) => e.path === '/auth/logout' && e.method === 'POST');

describe('sign-out', () => {
  it('works from any page: the service told with the token, account forgotten, reloaded at /login', async () => {
    emitBus(EVENT_BUS_KEYS.LOGOUT, 'something else');
    emitBus(EVENT_BUS_KEYS.LOGOUT);
    emitBus(EVENT_BUS_KEYS.LOGOUT);
    await waitFor(() => reloads.length > 0, 'the reload');
    expect(reloads).toEqual(['/login']);
    expect(logoutRequests().map((e) => e.headers.authorization)).toEqual(['Bearer demo-token']);
    expect(localStorage.getItem('token')).toBeNull();
    expect(useUserStore().userInfo).toBeFalsy();
    expect(useHomeStore().serverLocationList).toEqual([]);
  });

  it('the page holding the connection stops it before the service hears, and forgets its state after', async () => {
    const steps: string[] = [];
    const leave = useSignOutParticipant({
      stopConnection: () => {
        steps.push(`stop (logout requests: ${logoutRequests().length})`);
        return Promise.resolve();
      },
      signedOut: () => steps.push(`signed out (token: ${localStorage.getItem('token')})`),
    });
    emitBus(EVENT_BUS_KEYS.LOGOUT);
    await waitFor(() => reloads.length > 0, 'the reload');
    expect(steps).toEqual(['stop (logout requests: 0)', 'signed out (token: null)']);
    expect(logoutRequests()).toHaveLength(1);
    leave();
  });

  it('a failed logout request still signs out', async () => {
    service.state.rawAnswers['/auth/logout'] = { status: 500, body: 'down' };
    emitBus(EVENT_BUS_KEYS.LOGOUT);
    await waitFor(() => reloads.length > 0, 'the reload');
    expect(reloads).toEqual(['/login']);
    expect(localStorage.getItem('token')).toBeNull();
  });
});
