import { defineStore } from 'pinia';
import { ref } from 'vue';

// Open state of the drop-down lists, by named group: one open list keeps the others of its group
// from opening.
export const useSpaceStore = defineStore('space', () => {
  const groups = ref<Record<string, Record<string, boolean>>>({});
  function setOpen(group: string, id: string, open: boolean): void {
    groups.value[group] = { ...groups.value[group], [id]: open };
  }
  function group(name: string): Record<string, boolean> {
    return groups.value[name] ?? {};
  }
  function isOtherOpen(name: string, id: string): boolean {
    return Object.entries(group(name)).some(([other, open]) => open && other !== id);
  }
  return { groups, setOpen, group, isOtherOpen };
});
