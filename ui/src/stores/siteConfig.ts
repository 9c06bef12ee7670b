import { defineStore } from 'pinia';
import { ref } from 'vue';
import { api } from '@/api/client';
import type { SiteConfig } from '@/api/types';
import { hostErrorText } from '@/host';

export const useSiteConfigStore = defineStore('siteConfig', () => {
  const siteConfig = ref<SiteConfig | null>(null);

  function setSiteConfig(config: SiteConfig | null): void {
    siteConfig.value = config;
  }
  function clearSiteConfig(): void {
    siteConfig.value = null;
  }
  /** The held configuration; without one, a load starts in the background and none is returned. */
  function getSiteConfig(): SiteConfig | null {
    if (siteConfig.value) return siteConfig.value;
    api
      .getSiteConfigToHash()
      .then((answer) => {
        if (answer.code === 200) siteConfig.value = answer.data;
      })
      .catch((err: unknown) => console.warn('site configuration load failed:', hostErrorText(err)));
    return null;
  }
  return { siteConfig, setSiteConfig, clearSiteConfig, getSiteConfig };
});
