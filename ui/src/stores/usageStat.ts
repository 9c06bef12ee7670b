import { defineStore } from 'pinia';
import { shallowRef } from 'vue';
import { type UsageStat, initialUsageStat } from '@/pages/usage/usageText';

/**
 * The usage statistics of this run: the initial values until an answer replaces them whole (the
 * object is never changed in place). Each card of the usage page reads what it shows from it.
 */
export const useUsageStatStore = defineStore('usageStat', () => {
  const stat = shallowRef<UsageStat>(initialUsageStat());

  function setStat(next: UsageStat): void {
    stat.value = next;
  }

  return { stat, setStat };
});
