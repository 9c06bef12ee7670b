import { defineStore } from 'pinia';
import { ref } from 'vue';
import { SELECTED_PROTOCOL_KEY, readKey, writeKey } from '@/utils/storage';

export type Protocol = 'auto' | 'tcp' | 'udp';
const PROTOCOLS: readonly string[] = ['auto', 'tcp', 'udp'];

export const useUsageStore = defineStore('usage', () => {
  const status = ref(false);
  const connectTime = ref(0);
  const currentProtocol = ref<Protocol>('auto');
  let timer: ReturnType<typeof setInterval> | null = null;

  function setStatus(connected: boolean): void {
    status.value = connected;
    if (connected) {
      // One counter at most, however often the connected state is reported.
      timer ??= setInterval(() => {
        connectTime.value += 1;
      }, 1000);
      return;
    }
    connectTime.value = 0;
    if (timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  }

  function setProtocol(protocol: Protocol): void {
    currentProtocol.value = protocol;
    writeKey(SELECTED_PROTOCOL_KEY, protocol);
  }

  function getProtocolDisplayName(): string {
    switch (currentProtocol.value) {
      case 'tcp':
        return 'usage.tcp';
      case 'udp':
        return 'usage.udp';
      default:
        return 'usage.autoTcp';
    }
  }

  function initProtocol(): void {
    const stored = readKey(SELECTED_PROTOCOL_KEY);
    if (stored !== null && PROTOCOLS.includes(stored)) currentProtocol.value = stored as Protocol;
  }

  return {
    status,
    connectTime,
    currentProtocol,
    setStatus,
    setProtocol,
    getProtocolDisplayName,
    initProtocol,
  };
});
