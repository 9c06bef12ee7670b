import { createPinia } from 'pinia';
import { createPersistedState } from 'pinia-plugin-persistedstate';

export function createStores() {
  const pinia = createPinia();
  // Persisted stores are written whole, as JSON under their id, after every change; a storage
  // that fails to write or read is ignored and the store lives on in memory.
  pinia.use(createPersistedState({ storage: localStorage, auto: false }));
  return pinia;
}

export { resetAccountStores } from './accountReset';
export { useHomeStore } from './home';
export { useInitStore, PROTOCOL_VERSION } from './init';
export { usePackageStore } from './package';
export { useProxyModeStore, ProxyMode } from './proxyMode';
export { useSiteConfigStore } from './siteConfig';
export { useSpaceStore } from './space';
export { useUsageStore } from './usage';
export { useUserStore } from './userinfo';
export { useVersionStore } from './version';
export { useWorkOrderStore } from './workOrder';
