import { createPinia } from 'pinia';
import { persistence } from './persistence';

/**
 * The store container. `watchFrom`: the persisted stores created before it settles are watched
 * from then on (see persistence); without it, from their creation.
 */
export function createStores(watchFrom?: Promise<void>) {
  const pinia = createPinia();
  pinia.use(persistence(watchFrom));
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
