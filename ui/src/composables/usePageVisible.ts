import { onBeforeUnmount, onMounted, ref, type Ref } from 'vue';

/**
 * Whether the window shows the page: false while it is hidden (closed to the tray) or covered,
 * so what runs only to be seen can stop there and begin again when the window comes back.
 */
export function usePageVisible(): Ref<boolean> {
  const visible = ref(document.visibilityState !== 'hidden');
  const update = (): void => {
    visible.value = document.visibilityState !== 'hidden';
  };
  onMounted(() => {
    update();
    document.addEventListener('visibilitychange', update);
  });
  onBeforeUnmount(() => document.removeEventListener('visibilitychange', update));
  return visible;
}
