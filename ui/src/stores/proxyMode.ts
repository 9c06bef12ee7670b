import { defineStore } from 'pinia';
import { ref } from 'vue';
import { i18n } from '@/i18n';

export const ProxyMode = { GLOBAL: 1, SMART: 2 } as const;
export type ProxyMode = (typeof ProxyMode)[keyof typeof ProxyMode];

// First values follow the interface language at first use (the locale is settled before the
// application mounts); once stored, a change of language changes neither.
export const useProxyModeStore = defineStore(
  'proxyMode-v2',
  () => {
    const chinese = i18n.global.locale.value === 'zh-CN';
    const allowRuleProxyMode = ref<boolean>(chinese);
    const currentProxyMode = ref<ProxyMode>(chinese ? ProxyMode.SMART : ProxyMode.GLOBAL);
    function setCurrentProxyMode(mode: ProxyMode): void {
      currentProxyMode.value = mode;
    }
    return { allowRuleProxyMode, currentProxyMode, setCurrentProxyMode };
  },
  { persist: true },
);
