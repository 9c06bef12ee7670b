// The proxy mode as pages see it: smart mode counts only while it is offered.
import { computed } from 'vue';
import { ProxyMode, useProxyModeStore } from '@/stores/proxyMode';
import { readKey } from '@/utils/storage';

export function useProxyMode() {
  const store = useProxyModeStore();
  // The language-dependent first values are stored at first use, so a later change of language
  // cannot change them even when the user never touches the mode.
  if (readKey(store.$id) === null) store.$persist();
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
