import { defineStore } from 'pinia';
import { computed, markRaw, ref, shallowRef } from 'vue';
import { api } from '@/api/client';
import { NodeSelectionType } from '@/api/types';
import type { CurrentNode, ServerLocation } from '@/api/types';
import { deferredStorage } from './deferredStorage';
import { firstWithSmallest, lowestDelayLocation } from './locationPicks';

function sameNode(a: CurrentNode, b: CurrentNode): boolean {
  return a.loc_id === b.loc_id && a.group_id === b.group_id;
}

export const useHomeStore = defineStore(
  'home',
  () => {
    const currentNode = ref<CurrentNode | null>(null);
    // Replaced whole on every change, never changed in place: with hundreds of locations a deep
    // reactive list made every write (a latency result, a star) walk and proxy all of them.
    const serverLocationList = shallowRef<ServerLocation[]>([]);
    // Each list set is also marked raw: the persistence's deep watch of the store then sees the
    // list's replacement without walking its hundreds of locations after every change.
    const setList = (list: ServerLocation[]): void => {
      serverLocationList.value = markRaw(list);
    };
    const currentSelectionType = ref<NodeSelectionType>(NodeSelectionType.NORMAL);

    function locationOfCurrentNode(): ServerLocation | undefined {
      const node = currentNode.value;
      return node ? serverLocationList.value.find((l) => sameNode(l, node)) : undefined;
    }

    const currentLocation = computed<ServerLocation | undefined>({
      get() {
        const list = serverLocationList.value;
        let chosen: ServerLocation | undefined;
        if (currentSelectionType.value === NodeSelectionType.MIN_DELAY) {
          chosen = lowestDelayLocation(list);
        } else if (currentSelectionType.value === NodeSelectionType.MIN_DISTANCE) {
          chosen = firstWithSmallest(list, (l) =>
            typeof l.distance === 'number' ? l.distance : undefined,
          );
        }
        return chosen ?? locationOfCurrentNode();
      },
      set(location) {
        if (!location) {
          currentNode.value = null;
          return;
        }
        if (location.selectionType) currentSelectionType.value = location.selectionType;
        currentNode.value = { loc_id: location.loc_id, group_id: location.group_id };
      },
    });

    const isHasServerNodeData = computed(() =>
      serverLocationList.value.some(
        (l) =>
          Array.isArray(l.node) && l.node.some((n) => typeof n?.url === 'string' && n.url !== ''),
      ),
    );

    function saveCurrentLocation(location: ServerLocation | undefined): void {
      currentLocation.value = location;
    }

    function saveServerLocationList(list: ServerLocation[]): void {
      const held = new Map(serverLocationList.value.map((l) => [l.loc_id, l]));
      const next = list.map((location) => {
        const old = held.get(location.loc_id);
        return old ? { ...location, delay: old.delay, is_star: old.is_star } : { ...location };
      });
      // The current node is looked for in the new list: one that vanished must not stay current.
      const node = currentNode.value;
      if (!node || !next.some((l) => sameNode(l, node))) {
        const first = next[0];
        currentNode.value = first ? { loc_id: first.loc_id, group_id: first.group_id } : null;
      }
      setList(next);
    }

    async function getServerLocationList(): Promise<void> {
      const answer = await api.nodes();
      if (!Array.isArray(answer.data)) throw new Error('node list missing from the answer');
      saveServerLocationList(answer.data);
    }

    function setIsStarLocation(location: ServerLocation): void {
      setList(
        serverLocationList.value.map((l) =>
          l.loc_id === location.loc_id ? { ...l, is_star: !l.is_star } : l,
        ),
      );
    }

    function updateLocationData(location: ServerLocation): void {
      const list = serverLocationList.value;
      const index = list.findIndex((l) => l.loc_id === location.loc_id);
      if (index >= 0) setList(list.map((l, i) => (i === index ? location : l)));
    }

    function reset(): void {
      currentNode.value = null;
      setList([]);
    }

    return {
      currentNode,
      serverLocationList,
      currentSelectionType,
      currentLocation,
      isHasServerNodeData,
      saveCurrentLocation,
      saveServerLocationList,
      getServerLocationList,
      setIsStarLocation,
      updateLocationData,
      reset,
    };
  },
  // Written a moment after a change: the node page changes the list with every frame of results.
  { persist: { storage: deferredStorage } },
);
