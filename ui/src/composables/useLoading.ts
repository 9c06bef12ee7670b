import { ref } from 'vue';

export const loadingState = ref<{ visible: boolean; text: string | null }>({
  visible: false,
  text: null,
});

/** Covers the window until hideLoading; the text defaults to "common.loading". */
export function showLoading(text?: string): void {
  loadingState.value = { visible: true, text: text ?? null };
}

export function hideLoading(): void {
  loadingState.value = { visible: false, text: null };
}

export function useLoading() {
  return { loadingState, showLoading, hideLoading };
}
