import { defineStore } from 'pinia';
import { ref } from 'vue';

export const useVersionStore = defineStore('version', () => {
  const version = ref('');
  const isFirst = ref(false);
  function saveVersion(value: string): void {
    version.value = value;
  }
  function setIsFirst(value: boolean): void {
    isFirst.value = value;
  }
  return { version, isFirst, saveVersion, setIsFirst };
});
