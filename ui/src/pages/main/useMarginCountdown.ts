// The remaining time counts down locally from the first real value the service sends; later
// values do not reset it.
import { computed, onScopeDispose, ref, watch, type Ref } from 'vue';
import { UNLIMITED } from './proxyMargin';

export function useMarginCountdown(remaining: Ref<number | undefined>) {
  const countdown = ref<number | null>(null);
  let timer: ReturnType<typeof setInterval> | null = null;

  watch(
    remaining,
    (value) => {
      if (timer !== null || value === undefined || value === null) return;
      if (value === 0 || value === UNLIMITED) return;
      countdown.value = Number(value);
      timer = setInterval(() => {
        if (countdown.value !== null) countdown.value -= 1;
      }, 1000);
    },
    { immediate: true },
  );

  onScopeDispose(() => {
    if (timer !== null) clearInterval(timer);
  });

  /** The seconds to show: the countdown once it runs, else the value as sent. */
  const shown = computed(() => countdown.value ?? Number(remaining.value ?? 0));
  return { shown, countdown };
}
