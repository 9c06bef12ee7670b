// What both password forms do once their fields check out: the request, then on 200 a sign-in
// again with the new password, on 422 the service's message under the form's own field, and a
// toast for any other answer or a request that failed.
import type { Ref } from 'vue';
import type { ApiEnvelope } from '@/api/types';
import { toast } from '@/composables/useToast';
import { hostErrorText } from '@/host';
import { t } from '@/i18n';
import { signOutWith } from './signOutWith';

export async function submitPasswordForm(
  send: () => Promise<ApiEnvelope<unknown>>,
  busy: Ref<boolean>,
  fieldError: (message: string) => void,
  what: string,
): Promise<void> {
  busy.value = true;
  try {
    const answer = await send();
    if (answer.code === 200) signOutWith(t('auth.passwordChangedPleaseLoginAgain'));
    else if (answer.code === 422) fieldError(answer.message ?? '');
    else toast.error(answer.message ?? t('auth.changePasswordFailed'));
  } catch (err) {
    console.warn(`${what} failed:`, hostErrorText(err));
    toast.error(t('auth.changePasswordFailed'));
  } finally {
    busy.value = false;
  }
}
