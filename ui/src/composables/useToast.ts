import { reactive } from 'vue';

export type ToastKind = 'success' | 'error' | 'warning' | 'info';

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
  /** Service markup shown (sanitized) as the title of a notice. */
  html?: string;
  /** Stays until closed by its close button. */
  persistent: boolean;
}

export const TOAST_DURATION_MS = 2000;

const toasts = reactive<Toast[]>([]);
let nextId = 1;

function remove(id: number): void {
  const index = toasts.findIndex((t) => t.id === id);
  if (index >= 0) toasts.splice(index, 1);
}

function show(kind: ToastKind, text: string, duration = TOAST_DURATION_MS): number {
  const id = nextId++;
  toasts.push({ id, kind, text, persistent: false });
  setTimeout(() => remove(id), duration);
  return id;
}

/** The start-up notice: an info toast with a close button; title as markup, body as text. */
function showNotice(title: string, content: string): number {
  const id = nextId++;
  toasts.push({ id, kind: 'info', text: content, html: title, persistent: true });
  return id;
}

export const toast = {
  show,
  success: (text: string) => show('success', text),
  error: (text: string) => show('error', text),
  warning: (text: string) => show('warning', text),
  info: (text: string) => show('info', text),
  notice: showNotice,
  close: remove,
};

export function useToast() {
  return { toasts, ...toast };
}
