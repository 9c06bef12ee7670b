import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { api } from '@/api/client';
import type { NodeLimitRecord, PlanRecord } from '@/api/types';
import { hostErrorText } from '@/host';
import { getToken } from '@/utils/storage';

export const usePackageStore = defineStore(
  'package',
  () => {
    const packageData = ref<PlanRecord | null>(null);
    const nodeLimitData = ref<NodeLimitRecord | null>(null);

    const packageName = computed(() => packageData.value?.package?.name ?? '');
    const isFree = computed(() => packageData.value?.user_package?.is_free ?? false);

    function setPackageData(record: PlanRecord | null): void {
      packageData.value = record;
    }

    function setNodeLimitData(record: NodeLimitRecord | null): void {
      nodeLimitData.value = record;
    }

    async function refreshPackageData(): Promise<void> {
      if (!getToken()) return;
      try {
        const answer = await api.packagesCurrent();
        if (answer.code === 200) packageData.value = answer.data;
      } catch (err) {
        console.warn('plan refresh failed:', hostErrorText(err));
      }
    }

    function reset(): void {
      packageData.value = null;
      nodeLimitData.value = null;
    }

    return {
      packageData,
      nodeLimitData,
      packageName,
      isFree,
      setPackageData,
      setNodeLimitData,
      refreshPackageData,
      reset,
    };
  },
  { persist: true },
);
