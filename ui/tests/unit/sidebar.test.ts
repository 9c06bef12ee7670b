import { mount } from '@vue/test-utils';
import { describe, expect, it } from 'vitest';
import { createMemoryHistory, createRouter } from 'vue-router';
import type { PlanRecord } from '@/api/types';
import { i18n } from '@/i18n';
import Sidebar from '@/pages/main/Sidebar.vue';
import { usePackageStore } from '@/stores/package';
import { useSiteConfigStore } from '@/stores/siteConfig';
import { useUserStore } from '@/stores/userinfo';
import { freshPinia } from './helpers';

const FREE_WITH_REWARD = {
  package: { name: 'Free' },
  user_package: { name: 'Free', is_free: true, remaining_time: 125 },
  package_effective_data: { limit_time_enable: false, limit_traffic_enable: false },
};
const PAID = {
  package: { name: 'Pro' },
  user_package: {
    name: 'Pro',
    is_free: false,
    current_period: 'monthly',
    ended_at: '2027-01-31 00:00:00',
    remaining_time: 90,
  },
  package_effective_data: { limit_time_enable: false, limit_traffic_enable: false },
};
const LIMITED = {
  package: { name: 'Free' },
  user_package: { name: 'Free', is_free: true, remaining_time: 0 },
  package_effective_data: {
    name: 'Free',
    limit_time_enable: true,
    time_limit: 2,
    used_time: 0.5,
    time_period: 0,
    limit_traffic_enable: true,
    traffic_limit: 1073741824,
    used_traffic: 268435456,
    traffic_period: 'week',
  },
};

interface Shown {
  login: boolean;
  upgrade: boolean;
  plan: string | null;
  expire: string | null;
  reward: string | null;
  invite: boolean;
  limits: string[];
}

function mountSidebar(signedIn: boolean, plan: object | null, inviteDays: string): Shown {
  const pinia = freshPinia();
  useUserStore().setUserInfo({ email: 'demo@example.com' });
  usePackageStore().setPackageData(plan as PlanRecord | null);
  useSiteConfigStore().setSiteConfig({ InviteRewardDays: inviteDays });
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [{ path: '/:any(.*)', component: { template: '<div />' } }],
  });
  const wrapper = mount(Sidebar, {
    props: { signedIn },
    global: { plugins: [pinia, i18n, router] },
  });
  const text = (id: string) => {
    const found = wrapper.find(`[data-testid="${id}"]`);
    return found.exists() ? found.text() : null;
  };
  const shown = {
    login: wrapper.find('[data-testid="sidebar-login"]').exists(),
    upgrade: wrapper.find('[data-testid="sidebar-upgrade"]').exists(),
    plan: text('sidebar-plan'),
    expire: text('sidebar-expire'),
    reward: text('sidebar-reward'),
    invite: wrapper.find('[data-testid="sidebar-invite"]').exists(),
    limits: wrapper.findAll('.limit').map((l) => l.text().replace(/\s+/g, ' ')),
  };
  wrapper.unmount();
  return shown;
}

describe('sidebar', () => {
  it.each<[string, boolean, object | null, string, Partial<Shown>]>([
    [
      'signed out',
      false,
      FREE_WITH_REWARD,
      '3',
      {
        login: true,
        upgrade: false,
        plan: null,
        expire: null,
        reward: null,
        invite: false,
        limits: [],
      },
    ],
    [
      'free with an invite reward',
      true,
      FREE_WITH_REWARD,
      '3',
      {
        login: false,
        upgrade: true,
        plan: 'Free',
        expire: null,
        reward: 'Invite reward remaining: 2 hours 5 minutes',
        invite: true,
        limits: [],
      },
    ],
    [
      'paid with an end date, no invitations offered',
      true,
      PAID,
      '0',
      {
        login: false,
        upgrade: false,
        plan: 'Pro,Monthly',
        reward: null,
        invite: false,
        limits: [],
      },
    ],
    [
      'free with a time and a traffic limit',
      true,
      LIMITED,
      '3',
      { upgrade: true, reward: null, invite: true },
    ],
  ])('%s', (_name, signedIn, plan, inviteDays, expected) => {
    const shown = mountSidebar(signedIn, plan, inviteDays);
    expect(shown).toMatchObject(expected);
    if (plan === PAID) expect(shown.expire).toMatch(/^Package expires on 2027-01-31/);
  });

  it('lists each limit with its bars', () => {
    expect(mountSidebar(true, LIMITED, '3').limits).toEqual([
      'Free2 hours every day, 1GB traffic every week0.5 / 21.5 hours remaining256MB / 1GB768MB remaining',
    ]);
  });
});
