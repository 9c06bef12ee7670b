// The proxy mode as pages see it: smart mode counts only while it is offered.
import { computed } from 'vue';
import { ProxyMode, useProxyModeStore } from '@/stores/proxyMode';

export function useProxyMode() {
  const store = useProxyModeStore();
  const currentProxyMode = computed<ProxyMode>({
    get: () => (store.allowRuleProxyMode ? store.currentProxyMode : ProxyMode.GLOBAL),
    set: (mode) => store.setCurrentProxyMode(mode),
  });
  const allowRuleProxyMode = computed<boolean>({
    get: () => store.allowRuleProxyMode,
    set: (allowed) => {
      store.allowRuleProxyMode = allowed;
    },
  });
  const isShowProxyRuleSwitch = computed(() => store.allowRuleProxyMode);
  function resetCurrentProxyMode(on: boolean): void {
    store.setCurrentProxyMode(on ? ProxyMode.SMART : ProxyMode.GLOBAL);
  }
  return { currentProxyMode, allowRuleProxyMode, isShowProxyRuleSwitch, resetCurrentProxyMode };
}
