// The 30-second synchronisation with the account service: markers, plan, allowance, payment
// switches and update information.
import { ref } from 'vue';
import { api } from '@/api/client';
import type { NodeLimitRecord, PlanRecord } from '@/api/types';
import { toast } from '@/composables/useToast';
import { handOverCheckUpdate } from '@/composables/useUpdateCheck';
import { hostErrorText } from '@/host';
import { EVENT_BUS_KEYS, emitBus } from '@/rules/eventBus';
import { useInitStore } from '@/stores/init';
import { usePackageStore } from '@/stores/package';
import { useVersionStore } from '@/stores/version';
import { isRecord } from '@/utils/isRecord';
import { getPlatform } from '@/utils/platform';
import { textOf } from '@/utils/textOf';

export const SYNC_INTERVAL_MS = 30_000;

export interface Markers {
  replies_count: number;
  has_history: number;
}

export function useSync() {
  const markers = ref<Markers>({ replies_count: 0, has_history: 0 });
  // Created on first use: the first request goes out once the first picture is drawn.
  const packageStore = () => usePackageStore();
  const initStore = () => useInitStore();
  const versionStore = () => useVersionStore();
  let timer: ReturnType<typeof setInterval> | null = null;
  let timerNode: number | string | undefined;
  let answers = 0;

  async function getSync(nodeId?: number | string): Promise<void> {
    const query: Record<string, string | number> = { version: versionStore().version };
    const platform = getPlatform();
    if (platform) query.platform = platform;
    if (nodeId !== undefined && nodeId !== null) query.current_node_id = nodeId;
    try {
      const answer = await api.sync(query);
      if (answer.code !== 200 || !isRecord(answer.data)) return;
      const data = answer.data;
      const m = isRecord(data.markers) ? data.markers : {};
      markers.value = {
        replies_count: Number(m.replies_count ?? 0) || 0,
        has_history: Number(m.has_history ?? 0) || 0,
      };
      packageStore().setPackageData((data.current_package as PlanRecord | undefined) ?? null);
      if (isRecord(data.node_remain)) {
        const remain = data.node_remain;
        packageStore().setNodeLimitData((remain.data as NodeLimitRecord | undefined) ?? null);
        if (remain.status === false) {
          emitBus(EVENT_BUS_KEYS.STOP_PROXY);
          toast.error(textOf(remain.reason));
        }
      }
      if (isRecord(data.payment_methods_switch)) {
        initStore().setPaymentMethodSwitch(data.payment_methods_switch as Record<string, string>);
      }
      handOverCheckUpdate(data.check_update, answers === 0 ? 'init' : 'sync');
      answers += 1;
    } catch (err) {
      console.warn('sync failed:', hostErrorText(err));
    }
  }

  function stopSync(): void {
    if (timer !== null) clearInterval(timer);
    timer = null;
  }

  /**
   * Starts the synchronisation for a node (none while disconnected). Already running for the same
   * node it goes on unchanged: a stop while disconnected would otherwise answer an exhausted
   * allowance's stop request with a new request at once, and so on without end.
   */
  function startSync(nodeId?: number | string): void {
    if (timer !== null && timerNode === nodeId) return;
    stopSync();
    timerNode = nodeId;
    void getSync(nodeId);
    timer = setInterval(() => void getSync(nodeId), SYNC_INTERVAL_MS);
  }

  return { markers, getSync, startSync, stopSync, markerData: markers };
}
