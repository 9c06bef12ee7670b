// The five-minute node list refresh, started a second after mount; the first failure ends it.
import { hostErrorText } from '@/host';
import { useHomeStore } from '@/stores/home';

export const NODE_REFRESH_DELAY_MS = 1000;
export const NODE_REFRESH_MS = 300_000;

export function useNodeRefresh() {
  const home = useHomeStore();
  let delay: ReturnType<typeof setTimeout> | null = null;
  let timer: ReturnType<typeof setInterval> | null = null;

  function cancel(): void {
    if (delay !== null) clearTimeout(delay);
    if (timer !== null) clearInterval(timer);
    delay = null;
    timer = null;
  }

  function start(): void {
    cancel();
    delay = setTimeout(() => {
      delay = null;
      timer = setInterval(() => {
        home.getServerLocationList().catch((err: unknown) => {
          console.warn('node refresh failed, no further refresh:', hostErrorText(err));
          cancel();
        });
      }, NODE_REFRESH_MS);
    }, NODE_REFRESH_DELAY_MS);
  }

  return { start, cancel };
}
