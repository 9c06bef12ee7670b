// Where the main page hands over update information and asks for a manual check. The update
// feature registers its handlers; until it does, both do nothing.
import { ref } from 'vue';

export type UpdateCheckMode = 'init' | 'sync';

export interface UpdateCheckHandlers {
  /** The `check_update` part of a `/sync` answer: "init" for the page's first answer, then "sync". */
  checkUpdate?: (info: unknown, mode: UpdateCheckMode) => void;
  /** The drawer's version line was clicked. */
  checkManually?: () => void | Promise<void>;
}

let handlers: UpdateCheckHandlers = {};

/** True while a manual check runs; the main page covers itself meanwhile. */
export const isCheckingVersion = ref(false);

export function registerUpdateCheck(next: UpdateCheckHandlers): void {
  handlers = next;
}

export function handOverCheckUpdate(info: unknown, mode: UpdateCheckMode): void {
  handlers.checkUpdate?.(info, mode);
}

export async function checkVersionManually(): Promise<void> {
  await handlers.checkManually?.();
}

export function useUpdateCheck() {
  return { isCheckingVersion, registerUpdateCheck, handOverCheckUpdate, checkVersionManually };
}
