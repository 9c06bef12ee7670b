import { afterEach, describe, expect, it, vi } from 'vitest';
import { createRouter, createWebHistory, type RouterHistory } from 'vue-router';
import { createAppHistory } from '@/router/webHistory';

const Page = { render: () => null };
const routes = [
  { path: '/', redirect: '/main' },
  { path: '/main', component: Page },
  { path: '/usage', component: Page },
];

/** A first navigation as the application's start makes it, from an entry at `url` with `state`. */
async function start(make: () => RouterHistory, url: string, state: unknown) {
  window.history.replaceState(state, '', url);
  const writes = vi.spyOn(window.history, 'replaceState');
  // Each case's runs start as the window's first entry, whatever earlier runs pushed.
  const length = vi.spyOn(History.prototype, 'length', 'get').mockReturnValue(1);
  const history = make();
  length.mockRestore();
  const router = createRouter({ history, routes });
  await router.push(history.location);
  const first = {
    state: window.history.state as unknown,
    path: window.location.pathname,
    writes: writes.mock.calls.length,
  };
  writes.mockRestore();
  await router.push('/usage');
  const next = { state: window.history.state as unknown, path: window.location.pathname };
  return { first, next, history };
}

afterEach(() => vi.restoreAllMocks());

describe('web history', () => {
  it.each([
    ['a fresh entry at the main page', '/main', null, [1, 2]],
    ['a fresh entry redirected to the main page', '/', null, [2, 2]],
    [
      'an entry with the state of an earlier load',
      '/main',
      {
        back: null,
        current: '/main',
        forward: '/usage',
        position: 0,
        replaced: false,
        scroll: { left: 0, top: 40 },
      },
      [1, 1],
    ],
  ])(
    '%s: the same entries and states as the plain web history, writes left out only where nothing changes (ours, plain)',
    async (_name, url, state, writes) => {
      const plain = await start(() => createWebHistory('/'), url, state);
      plain.history.destroy();
      const ours = await start(() => createAppHistory('/'), url, state);
      ours.history.destroy();
      expect([ours.first.path, ours.first.state, ours.next]).toEqual([
        plain.first.path,
        plain.first.state,
        plain.next,
      ]);
      expect([ours.first.writes, plain.first.writes]).toEqual(writes);
    },
  );
});
