import type { RouteLocationNormalized } from 'vue-router';
import { getToken } from '@/utils/storage';

export const OPEN_ROUTES: readonly string[] = ['register', 'login', 'invite-code'];

/** Sign-in, registration and invite codes always open; everything else needs a stored token. */
export function signInGuard(to: RouteLocationNormalized): true | string {
  if (typeof to.name === 'string' && OPEN_ROUTES.includes(to.name)) return true;
  return getToken() ? true : '/login';
}
