// Signing out: the whole page is reloaded afterwards, so every store starts afresh.
import { api } from '@/api/client';
import { hostErrorText } from '@/host';
import { resetAccountStores } from '@/stores/accountReset';
import { removeToken } from '@/utils/storage';

export const pageReload = {
  reload(): void {
    window.location.reload();
  },
};

export async function logoutRequest(): Promise<void> {
  try {
    const answer = await api.logout();
    if (answer.code !== 200) console.warn(`logout answered ${answer.code}`);
  } catch (err) {
    console.warn('logout request failed:', hostErrorText(err));
  }
}

export function forgetAccount(): void {
  removeToken();
  resetAccountStores();
}
