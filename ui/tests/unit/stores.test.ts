import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setActivePinia } from 'pinia';
import { createApp, nextTick } from 'vue';
import type { ServerLocation } from '@/api/types';
import { useHomeStore } from '@/stores/home';
import { usePackageStore } from '@/stores/package';
import { useUsageStore } from '@/stores/usage';
import { useUserStore } from '@/stores/userinfo';
import { resetAccountStores } from '@/stores/accountReset';
import { WRITE_DELAY_MS, flushDeferredStorage } from '@/stores/deferredStorage';
import { createStores } from '@/stores';
import { freshPinia } from './helpers';

/** What the persistence writes under each store's id. */
interface Written {
  home: { serverLocationList: ServerLocation[]; currentNode: unknown };
  userinfo: { userInfo?: { email?: string } | null };
  package: { packageData: { package: { name: string } } };
}
/** What the persistence wrote under a store's id, read back. */
const written = <K extends keyof Written>(key: K) =>
  JSON.parse(localStorage.getItem(key)!) as Written[K];

function loc(id: number, extra: Partial<ServerLocation> = {}): ServerLocation {
  return {
    loc_id: id,
    group_id: 1,
    loc: `L${id}`,
    group: 'G',
    node: [{ id, url: `quic://n${id}` }],
    ...extra,
  };
}

beforeEach(() => {
  localStorage.clear();
  freshPinia();
});

describe('currentLocation', () => {
  it.each([
    [
      'min_delay: smallest non-zero, first on a tie',
      'min_delay',
      [loc(1, { delay: 0 }), loc(2, { delay: 80 }), loc(3, { delay: 40 }), loc(4, { delay: 40 })],
      3,
    ],
    [
      'min_delay: no measured delay falls back to the current node',
      'min_delay',
      [loc(1, { delay: 0 }), loc(2)],
      2,
    ],
    [
      'min_distance: one without a distance is skipped',
      'min_distance',
      [loc(1), loc(2, { distance: 900 }), loc(3, { distance: 300 }), loc(4, { distance: 300 })],
      3,
    ],
    ['min_distance: none has one', 'min_distance', [loc(1), loc(2)], 2],
    ['normal: the current node', 'normal', [loc(1, { delay: 5 }), loc(2, { distance: 1 })], 2],
  ] as const)('%s', (_name, type, list, expected) => {
    const home = useHomeStore();
    home.serverLocationList = [...list];
    home.currentNode = { loc_id: 2, group_id: 1 };
    home.currentSelectionType = type;
    expect(home.currentLocation?.loc_id).toBe(expected);
  });

  it('is none when no location qualifies and no node is current', () => {
    const home = useHomeStore();
    home.serverLocationList = [loc(1)];
    home.currentSelectionType = 'min_delay';
    expect(home.currentLocation).toBeUndefined();
  });

  it('writing takes the selection type and the node; writing none clears the node', () => {
    const home = useHomeStore();
    home.saveServerLocationList([loc(1), loc(2)]);
    home.saveCurrentLocation(loc(2, { selectionType: 'min_distance' }));
    expect([home.currentNode, home.currentSelectionType]).toEqual([
      { loc_id: 2, group_id: 1 },
      'min_distance',
    ]);
    home.saveCurrentLocation(undefined);
    expect(home.currentNode).toBeNull();
  });
});

describe('saveServerLocationList', () => {
  it('keeps delay and is_star by loc_id', () => {
    const home = useHomeStore();
    home.saveServerLocationList([loc(1), loc(2)]);
    home.updateLocationData({ ...home.serverLocationList[1]!, delay: 55 });
    home.setIsStarLocation(loc(2));
    home.saveServerLocationList([loc(2, { loc: 'renamed' }), loc(3)]);
    expect(home.serverLocationList.map((l) => [l.loc_id, l.loc, l.delay, l.is_star])).toEqual([
      [2, 'renamed', 55, true],
      [3, 'L3', undefined, undefined],
    ]);
  });

  it.each([
    [
      'keeps a current node that is still there',
      [loc(1), loc(2)],
      { loc_id: 2, group_id: 1 },
      [loc(3), loc(2)],
      2,
    ],
    [
      'replaces a current node that vanished by the first',
      [loc(1), loc(2)],
      { loc_id: 2, group_id: 1 },
      [loc(3), loc(4)],
      3,
    ],
    ['makes the first current when none is', [], null, [loc(5), loc(6)], 5],
    ['leaves none current for an empty list', [loc(1)], { loc_id: 1, group_id: 1 }, [], undefined],
  ] as const)('%s', (_name, before, node, next, expected) => {
    const home = useHomeStore();
    home.serverLocationList = [...before];
    home.currentNode = node ? { ...node } : null;
    home.saveServerLocationList([...next]);
    expect(home.currentLocation?.loc_id).toBe(expected);
  });

  it('after reset, the next list makes its first location current', () => {
    const home = useHomeStore();
    home.saveServerLocationList([loc(1), loc(2)]);
    home.saveCurrentLocation(loc(2));
    home.reset();
    expect([home.currentNode, home.serverLocationList]).toEqual([null, []]);
    home.saveServerLocationList([loc(7), loc(8)]);
    expect(home.currentLocation?.loc_id).toBe(7);
  });

  it('tells whether any held location has a node with an address', () => {
    const home = useHomeStore();
    home.saveServerLocationList([loc(1, { node: [{ id: 1, url: '' }] })]);
    expect(home.isHasServerNodeData).toBe(false);
    home.saveServerLocationList([loc(1), loc(2, { node: [] })]);
    expect(home.isHasServerNodeData).toBe(true);
  });
});

describe('persisted stores', () => {
  it('are written whole under their id and restored by a new store container', async () => {
    const home = useHomeStore();
    home.saveServerLocationList([loc(1), loc(2)]);
    usePackageStore().setPackageData({
      package: { name: 'Pro' },
      user_package: { is_free: false },
    });
    useUserStore().setUserInfo({ email: 'a@b.test' });
    await nextTick();
    // The location store is written a moment after its change (below); the others at once.
    flushDeferredStorage();
    expect(JSON.parse(localStorage.getItem('home')!)).toEqual({
      currentNode: { loc_id: 1, group_id: 1 },
      serverLocationList: [loc(1), loc(2)],
      currentSelectionType: 'normal',
    });
    freshPinia();
    expect(useHomeStore().currentLocation?.loc_id).toBe(1);
    expect([usePackageStore().packageName, usePackageStore().isFree]).toEqual(['Pro', false]);
    expect(useUserStore().userInfo).toEqual({ email: 'a@b.test' });
  });

  it('writes the location store once, with its newest state, a moment after a burst of changes', async () => {
    vi.useFakeTimers();
    try {
      const setItem = vi.spyOn(Storage.prototype, 'setItem');
      const home = useHomeStore();
      home.saveServerLocationList([loc(1), loc(2)]);
      for (const delay of [30, 20, 10]) {
        home.updateLocationData({ ...loc(2), delay });
        await nextTick();
      }
      const homeWrites = () => setItem.mock.calls.filter(([key]) => key === 'home');
      expect(homeWrites()).toEqual([]);
      // A store container made in the meantime (a second window's) reads the state not yet written.
      const early = freshPinia();
      expect(useHomeStore(early).serverLocationList[1]?.delay).toBe(10);
      vi.advanceTimersByTime(WRITE_DELAY_MS);
      expect(homeWrites()).toHaveLength(1);
      expect(written('home').serverLocationList[1]?.delay).toBe(10);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ['the page is left', () => window.dispatchEvent(new Event('pagehide'))],
    [
      'the page is hidden',
      () => {
        vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
        document.dispatchEvent(new Event('visibilitychange'));
      },
    ],
  ])('writes the location store at once when %s', async (_name, leave) => {
    const home = useHomeStore();
    home.saveServerLocationList([loc(1), loc(2)]);
    home.saveCurrentLocation(loc(2));
    await nextTick();
    expect(localStorage.getItem('home')).toBeNull();
    leave();
    expect(written('home').currentNode).toEqual({
      loc_id: 2,
      group_id: 1,
    });
  });

  it('created before the first picture: read at once, watched once it is drawn, a change meanwhile written then', async () => {
    localStorage.setItem('userinfo', JSON.stringify({ userInfo: { email: 'old@b.test' } }));
    let drawn = (): void => {};
    const pinia = createStores(new Promise<void>((resolve) => (drawn = resolve)));
    createApp({}).use(pinia);
    setActivePinia(pinia);
    const user = useUserStore();
    usePackageStore();
    expect(user.userInfo).toEqual({ email: 'old@b.test' });
    user.setUserInfo({ email: 'new@b.test' });
    await nextTick();
    const stored = () => written('userinfo').userInfo?.email;
    expect(stored()).toBe('old@b.test');
    const setItem = vi.spyOn(Storage.prototype, 'setItem');
    drawn();
    await new Promise((r) => setTimeout(r, 0));
    // Only the changed store is written; the unchanged one waits for its first change.
    expect(setItem.mock.calls.map(([key]) => key)).toEqual(['userinfo']);
    expect(stored()).toBe('new@b.test');
    user.setUserInfo({ email: 'later@b.test' });
    usePackageStore().setPackageData({ package: { name: 'Pro' } });
    await nextTick();
    expect([stored(), written('package').packageData.package.name]).toEqual([
      'later@b.test',
      'Pro',
    ]);
    // A store first used after the picture is watched from its creation.
    useHomeStore().saveServerLocationList([loc(1)]);
    await nextTick();
    flushDeferredStorage();
    expect(written('home').serverLocationList).toEqual([loc(1)]);
    setItem.mockRestore();
  });

  it('reset of the account forgets user, locations and plan', async () => {
    useHomeStore().saveServerLocationList([loc(1)]);
    usePackageStore().setPackageData({ package: { name: 'Pro' } });
    useUserStore().setUserInfo({ email: 'a@b.test' });
    resetAccountStores();
    await nextTick();
    freshPinia();
    expect([
      useUserStore().userInfo,
      useHomeStore().serverLocationList,
      usePackageStore().packageData,
    ]).toEqual([null, [], null]);
  });
});

describe('usage store', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('counts seconds while connected with one timer at most, and stops at zero', () => {
    const usage = useUsageStore();
    usage.setStatus(true);
    usage.setStatus(true);
    vi.advanceTimersByTime(3000);
    expect(usage.connectTime).toBe(3);
    usage.setStatus(false);
    vi.advanceTimersByTime(5000);
    expect(usage.connectTime).toBe(0);
    usage.setStatus(true);
    vi.advanceTimersByTime(1000);
    expect(usage.connectTime).toBe(1);
    expect(vi.getTimerCount()).toBe(1);
  });

  it.each([
    ['tcp', 'usage.tcp', 'tcp'],
    ['udp', 'usage.udp', 'udp'],
    ['auto', 'usage.autoTcp', 'auto'],
  ] as const)('protocol %s shows %s and is stored', (protocol, key, stored) => {
    const usage = useUsageStore();
    usage.setProtocol(protocol);
    expect([usage.getProtocolDisplayName(), localStorage.getItem('selectedProtocol')]).toEqual([
      key,
      stored,
    ]);
  });

  it.each([
    ['udp', 'udp'],
    ['bogus', 'auto'],
    [null, 'auto'],
  ])('initProtocol with %s stored gives %s', (stored, expected) => {
    if (stored !== null) localStorage.setItem('selectedProtocol', stored);
    const usage = useUsageStore();
    usage.initProtocol();
    expect(usage.currentProtocol).toBe(expected);
  });
});
