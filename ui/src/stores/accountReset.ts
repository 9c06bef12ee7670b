import { useHomeStore } from './home';
import { usePackageStore } from './package';
import { useUserStore } from './userinfo';

/** Sign-out and account deletion forget the account's stores together, in this order. */
export function resetAccountStores(): void {
  useUserStore().reset();
  useHomeStore().reset();
  usePackageStore().reset();
}
