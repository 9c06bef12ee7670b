import { computed, onBeforeUnmount, ref } from 'vue';

export const CODE_COUNTDOWN_SECONDS = 60;

/**
 * A once-a-second countdown owned by one page: it stops when the page goes, so a page opened
 * anew starts without one.
 */
export function useCountdown(seconds = CODE_COUNTDOWN_SECONDS) {
  const remaining = ref(0);
  let timer: ReturnType<typeof setInterval> | null = null;

  function stop(): void {
    if (timer !== null) clearInterval(timer);
    timer = null;
    remaining.value = 0;
  }

  function start(): void {
    stop();
    remaining.value = seconds;
    timer = setInterval(() => {
      remaining.value -= 1;
      if (remaining.value <= 0) stop();
    }, 1000);
  }

  onBeforeUnmount(stop);
  return { remaining, running: computed(() => remaining.value > 0), start, stop };
}
