import { defineStore } from 'pinia';
import { ref, shallowRef } from 'vue';
import { api } from '@/api/client';
import type {
  IndexInitData,
  Notice,
  ProxyRuleGroups,
  ServerLocation,
  SiteConfig,
} from '@/api/types';
import { BUILTIN_API_HOSTS, setApiHostList } from '@/request';
import { applyStartupRuleGroups } from '@/rules/startup';
import { isRecord } from '@/utils/isRecord';
import { getPlatform } from '@/utils/platform';
import { useSiteConfigStore } from './siteConfig';
import { useVersionStore } from './version';

export const PROTOCOL_VERSION = '3.0';

export interface InitData {
  site_config: SiteConfig;
  proxy_rule_groups: ProxyRuleGroups;
  node_loc: ServerLocation[];
  notice?: Notice | null;
}

export const useInitStore = defineStore('init', () => {
  const isInitialized = ref(false);
  const isNeedReInit = ref(false);
  const paymentMethodSwitch = ref<Record<string, string> | null>(null);
  const initData = shallowRef<InitData | null>(null);

  function setInitData(data: InitData): void {
    initData.value = data;
    useSiteConfigStore().setSiteConfig(data.site_config);
    const rules = data.proxy_rule_groups.rules;
    applyStartupRuleGroups(Array.isArray(rules) ? rules : []);
    isInitialized.value = true;
  }

  function setPaymentMethodSwitch(record: Record<string, string> | null): void {
    paymentMethodSwitch.value = record;
  }

  /** Locations and start-up data; any failure, a missing part included, fails the whole call. */
  async function initClient(): Promise<{ locList: ServerLocation[]; initData: IndexInitData }> {
    const version = useVersionStore().version;
    const platform = getPlatform();
    if (isNeedReInit.value) setApiHostList(BUILTIN_API_HOSTS);
    const nodes = await api.nodes();
    const index = await api.indexInit({ version, platform, node_version: PROTOCOL_VERSION });
    const locList = nodes?.data;
    const data = index?.data;
    if (!Array.isArray(locList)) throw new Error('start-up data: node list missing');
    if (!isRecord(data) || !isRecord(data.site_config) || !isRecord(data.proxy_rule_groups)) {
      throw new Error('start-up data: site configuration or rule groups missing');
    }
    setInitData({
      site_config: data.site_config,
      proxy_rule_groups: data.proxy_rule_groups,
      node_loc: locList,
      notice: data.notice ?? null,
    });
    if (isNeedReInit.value) setApiHostList(data.site_config.ApiHost);
    return { locList, initData: data };
  }

  return {
    isInitialized,
    isNeedReInit,
    paymentMethodSwitch,
    initData,
    setInitData,
    setPaymentMethodSwitch,
    initClient,
  };
});
