// The global shortcut: the first accelerator, or the second when the system refuses the first.
import { hostErrorText, listen, registerShortcut, unregisterShortcut } from '@/host';

export const SHORTCUTS = ['CommandOrControl+Shift+L', 'CommandOrControl+Shift+Alt+L'] as const;
export const SHORTCUT_DEBOUNCE_MS = 200;

export function useGlobalShortcut() {
  let registered: string | null = null;
  let lastPress = 0;
  let unlisten: (() => void) | null = null;

  function onPress(): void {
    const now = Date.now();
    if (now - lastPress < SHORTCUT_DEBOUNCE_MS) return;
    lastPress = now;
    console.info(`global shortcut ${registered ?? ''} pressed`);
  }

  async function register(): Promise<void> {
    for (const shortcut of SHORTCUTS) {
      try {
        await registerShortcut(shortcut);
        registered = shortcut;
        break;
      } catch (err) {
        console.warn(`shortcut ${shortcut} not registered:`, hostErrorText(err));
      }
    }
    if (!registered) return;
    try {
      unlisten = await listen('global-shortcut', (event) => {
        if (event?.shortcut === registered) onPress();
      });
    } catch (err) {
      console.warn('shortcut events not heard:', hostErrorText(err));
    }
  }

  function unregister(): void {
    unlisten?.();
    unlisten = null;
    const shortcut = registered ?? SHORTCUTS[0];
    registered = null;
    unregisterShortcut(shortcut).catch((err: unknown) =>
      console.warn('shortcut not unregistered:', hostErrorText(err)),
    );
  }

  return { register, unregister, onPress };
}
