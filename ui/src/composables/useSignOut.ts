// Signing out, started from any page through the LOGOUT channel: a running connection is stopped
// first, the service is told, the account is forgotten, and the whole page is reloaded at the
// sign-in page so every store starts afresh. The routine lives here, not in the main page, so it
// also works when the main page was never opened since the last load (an account page reloaded).
import { getCurrentInstance, onBeforeUnmount } from 'vue';
import type { Router } from 'vue-router';
import { api } from '@/api/client';
import { hostErrorText } from '@/host';
import { EVENT_BUS_KEYS, onBus } from '@/rules/eventBus';
import { resetAccountStores } from '@/stores/accountReset';
import { removeToken } from '@/utils/storage';

export const pageReload = {
  reload(): void {
    window.location.reload();
  },
};

/** What the page holding the connection does around a sign-out. */
export interface SignOutParticipant {
  /** Stops the connection when one runs; ends once it is stopped (or the stop failed). */
  stopConnection(): Promise<unknown>;
  /** The account is forgotten: signed-out state, timers cancelled. */
  signedOut(): void;
}

let router: Router | null = null;
let participant: SignOutParticipant | null = null;
let running: Promise<void> | null = null;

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

async function run(): Promise<void> {
  const held = participant;
  if (held) await held.stopConnection();
  await logoutRequest();
  forgetAccount();
  held?.signedOut();
  if (router) {
    try {
      await router.push('/login');
    } catch (err) {
      console.warn('sign-in page not opened:', hostErrorText(err));
    }
  }
  pageReload.reload();
}

/** The sign-out routine; a second call while one runs joins it. */
export function signOut(): Promise<void> {
  running ??= run().finally(() => {
    running = null;
  });
  return running;
}

/** Once, at the application root: "logout" on LOGOUT signs out, whichever page is open. */
export function installSignOut(appRouter: Router): () => void {
  router = appRouter;
  const off = onBus(EVENT_BUS_KEYS.LOGOUT, (m) => m === 'logout' && void signOut());
  return () => {
    off();
    if (router === appRouter) router = null;
  };
}

/** The page holding the connection takes part in every sign-out while it lives. */
export function useSignOutParticipant(page: SignOutParticipant): () => void {
  participant = page;
  const leave = () => {
    if (participant === page) participant = null;
  };
  if (getCurrentInstance()) onBeforeUnmount(leave);
  return leave;
}
