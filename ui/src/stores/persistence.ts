// Persisted stores are read from local storage when created and written whole, as JSON under
// their id, after every change; a storage that fails to write or read is ignored and the store
// lives on in memory.
//
// A start need not watch its stores before its first picture: each persisted store's watch walks
// its whole state once when set up, work the first frame would wait for. Stores created while
// `watchFrom` is pending are read at once, as always, but watched only once it settles; a store
// changed in the meantime is then written once, with its state of that moment.
import type { PiniaPlugin, PiniaPluginContext } from 'pinia';
import { createPersistedState } from 'pinia-plugin-persistedstate';

export function persistence(watchFrom?: Promise<void>): PiniaPlugin {
  const persisted = createPersistedState({ storage: localStorage, auto: false });
  let watching = watchFrom === undefined;
  void watchFrom?.then(() => {
    watching = true;
  });
  return (context: PiniaPluginContext) => {
    if (!watchFrom || watching) {
      persisted(context);
      return;
    }
    const { store } = context;
    const subscribe = store.$subscribe.bind(store);
    const held: Array<Parameters<typeof subscribe>> = [];
    store.$subscribe = (...args) => {
      held.push(args);
      return () => {};
    };
    try {
      persisted(context);
    } finally {
      store.$subscribe = subscribe;
    }
    if (held.length === 0) return;
    const read = JSON.stringify(store.$state);
    void watchFrom.then(() => {
      for (const args of held) subscribe(...args);
      if (JSON.stringify(store.$state) !== read) store.$persist();
    });
  };
}
