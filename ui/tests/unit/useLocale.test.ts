import { beforeEach, describe, expect, it } from 'vitest';
import { changeLocale, initLocale, setLocale, useLocale } from '@/composables/useLocale';
import { i18n } from '@/i18n';
import { createStores } from '@/stores';
import { useProxyModeStore } from '@/stores/proxyMode';
import { setActivePinia } from 'pinia';
import { createApp } from 'vue';
import { FakeHost } from '../fake-host/fakeHost';

beforeEach(() => {
  localStorage.clear();
});

describe('initLocale', () => {
  it.each([
    ['zh-TW', null, 'zh-CN', 'ltr'],
    ['zh-Hans-CN', null, 'zh-CN', 'ltr'],
    ['pt-PT', null, 'pt-BR', 'ltr'],
    ['he-IL', null, 'en', 'ltr'],
    ['ar-EG', null, 'ar', 'rtl'],
    ['fa-IR', null, 'fa', 'rtl'],
    ['de-AT', null, 'de', 'ltr'],
    ['throw', null, 'en', 'ltr'],
    [null, null, 'en', 'ltr'],
    ['fr-FR', 'xx', 'xx', 'ltr'],
    ['fr-FR', 'ja', 'ja', 'ltr'],
  ] as const)('system %s, stored %s → %s (%s)', async (system, stored, expected, dir) => {
    new FakeHost({ locale: system }).install(window);
    if (stored) localStorage.setItem('locale', stored);
    await initLocale();
    const { locale, isRTL } = useLocale();
    expect(locale.value).toBe(expected);
    expect(isRTL.value).toBe(dir === 'rtl');
    expect(document.documentElement.getAttribute('dir')).toBe(dir);
    expect(document.documentElement.getAttribute('lang')).toBe(expected);
  });

  it('shows English for a stored code that is not one of ours', async () => {
    new FakeHost({ locale: 'en-US' }).install(window);
    localStorage.setItem('locale', 'xx');
    await initLocale();
    expect(i18n.global.t('nav.usage')).toBe('Usage');
  });

  it('setLocale stores a code, "auto" follows the system again; changeLocale swaps zh-CN and en', async () => {
    new FakeHost({ locale: 'ar-EG' }).install(window);
    await setLocale('zh-CN');
    expect([localStorage.getItem('locale'), i18n.global.t('nav.usage')]).toEqual(['zh-CN', '用量']);
    await changeLocale();
    expect(useLocale().locale.value).toBe('en');
    await setLocale('auto');
    expect([localStorage.getItem('locale'), useLocale().locale.value]).toEqual([null, 'ar']);
  });

  it('settled before the stores are first used: a Chinese system gets smart mode by default', async () => {
    new FakeHost({ locale: 'zh-CN' }).install(window);
    await initLocale();
    const pinia = createStores();
    createApp({}).use(pinia);
    setActivePinia(pinia);
    const mode = useProxyModeStore();
    expect([mode.allowRuleProxyMode, mode.currentProxyMode]).toEqual([true, 2]);
  });
});
