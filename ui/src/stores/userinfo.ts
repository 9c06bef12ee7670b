import { defineStore } from 'pinia';
import { ref } from 'vue';
import type { UserRecord } from '@/api/types';

export const useUserStore = defineStore(
  'userinfo',
  () => {
    const userInfo = ref<UserRecord | null>(null);
    function setUserInfo(user: UserRecord | null): void {
      userInfo.value = user;
    }
    function clearUserInfo(): void {
      userInfo.value = null;
    }
    function reset(): void {
      clearUserInfo();
    }
    return { userInfo, setUserInfo, clearUserInfo, reset };
  },
  { persist: true },
);
