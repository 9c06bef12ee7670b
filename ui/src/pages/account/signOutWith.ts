import { toast } from '@/composables/useToast';
import { EVENT_BUS_KEYS, emitBus } from '@/rules/eventBus';
import { leaveMessage } from '@/utils/oneShotMessage';

/**
 * Shows a success text and starts the sign-out routine. The routine reloads the page, so the
 * text is also left for the sign-in page to show after the reload.
 */
export function signOutWith(text: string): void {
  toast.success(text);
  leaveMessage(text);
  emitBus(EVENT_BUS_KEYS.LOGOUT);
}
