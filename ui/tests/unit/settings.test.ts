import { flushPromises, mount } from '@vue/test-utils';
import { beforeEach, describe, expect, it } from 'vitest';
import { createMemoryHistory, createRouter } from 'vue-router';
import { closeConfirm, currentConfirm } from '@/composables/useDialog';
import { useProxyMode } from '@/composables/useProxyMode';
import { i18n } from '@/i18n';
import ChangeLanguagePage from '@/pages/setting/ChangeLanguagePage.vue';
import SettingPage from '@/pages/setting/SettingPage.vue';
import { LANGUAGE_CHOICES } from '@/pages/setting/languages';
import { settingLinks, showsInviteCard } from '@/pages/setting/settingLinks';
import { ProxyMode, useProxyModeStore } from '@/stores/proxyMode';
import { usePackageStore } from '@/stores/package';
import { useSiteConfigStore } from '@/stores/siteConfig';
import { FakeHost } from '../fake-host/fakeHost';
import { freshPinia, waitFor } from './helpers';

const blank = { template: '<div />' };

describe('settingLinks', () => {
  it.each([
    [
      'a full configuration',
      { serviceLink: 'mailto:help@example.com', InviteCodeUrl: 'https://site.example' },
      [
        'mailto:help@example.com',
        'https://site.example',
        'https://site.example/privacy',
        'https://site.example/terms-of-service',
      ],
    ],
    [
      'no site address',
      { serviceLink: 'https://help.example' },
      ['https://help.example', null, null, null],
    ],
    ['nothing', null, [null, null, null, null]],
    [
      'other schemes',
      { serviceLink: 'javascript:alert(1)', InviteCodeUrl: 'file:///etc' },
      [null, null, null, null],
    ],
    [
      'a web-only site given as mailto',
      { serviceLink: 'tel:+100', InviteCodeUrl: 'mailto:a@b.c' },
      ['tel:+100', null, null, null],
    ],
  ])('%s', (_name, config, urls) => {
    expect(settingLinks(config).map((l) => l.url)).toEqual(urls);
  });

  it.each([
    ['3', true],
    ['0', false],
    ['', false],
    [undefined, false],
    [null, false],
    [7, true],
  ])('invitation card for InviteRewardDays %j: %s', (days, shown) => {
    expect(showsInviteCard(days === undefined ? {} : { InviteRewardDays: days })).toBe(shown);
  });

  it('offers the sixteen languages after "Follow System", in their fixed order', () => {
    expect(LANGUAGE_CHOICES.map((c) => c.value)).toEqual([
      'auto',
      'zh-CN',
      'en',
      'es',
      'ar',
      'hi',
      'ru',
      'pt-BR',
      'id',
      'fa',
      'ko',
      'tr',
      'vi',
      'th',
      'ja',
      'fr',
      'de',
    ]);
    expect(LANGUAGE_CHOICES.filter((c) => c.nameKey).map((c) => c.value)).toEqual(['auto']);
  });
});

async function mountPage(component: object, path: string) {
  const pinia = freshPinia();
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/setting', component: blank },
      { path: '/change-language', component: blank },
      { path: '/userinfo', component: blank },
      { path: '/:other(.*)', component: blank },
    ],
  });
  await router.push('/setting');
  await router.push(path);
  const wrapper = mount(component, { global: { plugins: [pinia, i18n, router] } });
  return { wrapper, router };
}

describe('settings page', () => {
  beforeEach(() => {
    localStorage.clear();
    closeConfirm();
    new FakeHost().install(window);
  });

  it('shows the unknown user, the plan with its period, and links only for known addresses', async () => {
    const { wrapper } = await mountPage(SettingPage, '/setting');
    usePackageStore().setPackageData({
      user_package: { name: 'Pro', is_free: false, current_period: 'semi' },
    });
    useSiteConfigStore().setSiteConfig({
      InviteRewardDays: '0',
      serviceLink: 'https://help.example',
    });
    await flushPromises();
    expect(wrapper.get('[data-testid="setting-email"]').text()).toBe('Unknown user');
    expect(wrapper.get('[data-testid="setting-plan"]').text()).toBe('Pro,Semi-annual');
    expect(wrapper.find('[data-testid="setting-invite"]').exists()).toBe(false);
    const disabled = ['contact', 'website', 'privacy', 'terms'].map(
      (k) => wrapper.get(`[data-testid="setting-link-${k}"]`).attributes('disabled') !== undefined,
    );
    expect(disabled).toEqual([false, true, true, true]);
  });

  it.each([
    ['on, confirmed: smart mode', true, 'ok', ProxyMode.SMART, true],
    ['on, "do not switch": offered, mode kept', true, 'cancel', ProxyMode.GLOBAL, true],
    ['off: global without a question', false, null, ProxyMode.GLOBAL, false],
  ] as const)('smart switch %s', async (_name, on, answer, stored, asked) => {
    const { wrapper } = await mountPage(SettingPage, '/setting');
    const store = useProxyModeStore();
    store.allowRuleProxyMode = !on;
    store.setCurrentProxyMode(on ? ProxyMode.GLOBAL : ProxyMode.SMART);
    await flushPromises();
    const input = wrapper.get('[data-testid="setting-smart-switch"]');
    (input.element as HTMLInputElement).checked = on;
    await input.trigger('change');
    expect(currentConfirm.value !== null).toBe(asked);
    if (asked) expect(currentConfirm.value?.title).toBe('Switch to smart proxy mode?');
    if (answer === 'ok') currentConfirm.value?.onOk?.();
    if (answer === 'cancel') currentConfirm.value?.onCancel?.();
    await flushPromises();
    expect([store.allowRuleProxyMode, store.currentProxyMode]).toEqual([on, stored]);
    expect(useProxyMode().currentProxyMode.value).toBe(
      on && answer === 'ok' ? ProxyMode.SMART : ProxyMode.GLOBAL,
    );
    expect(wrapper.find('[data-testid="setting-proxy-rule"]').exists()).toBe(on);
  });
});

describe('language page', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    [null, 'auto'],
    ['ja', 'ja'],
  ])('stored %s: the check mark is on %s', async (stored, value) => {
    new FakeHost().install(window);
    if (stored) localStorage.setItem('locale', stored);
    const { wrapper } = await mountPage(ChangeLanguagePage, '/change-language');
    const checked = wrapper
      .findAll('[aria-checked="true"]')
      .map((b) => b.attributes('data-testid'));
    expect(checked).toEqual([`language-${value}`]);
  });

  it('"Follow System" on an unsupported system language shows English, stores nothing and goes back', async () => {
    new FakeHost({ locale: 'he-IL' }).install(window);
    localStorage.setItem('locale', 'de');
    const { wrapper, router } = await mountPage(ChangeLanguagePage, '/change-language');
    await wrapper.get('[data-testid="language-auto"]').trigger('click');
    await waitFor(() => router.currentRoute.value.path === '/setting', 'the way back');
    expect(localStorage.getItem('locale')).toBeNull();
    expect(i18n.global.locale.value).toBe('en');
  });
});
