// What the application root does once mounted.
import type { Router } from 'vue-router';
import { hostErrorText, stopProxy } from '@/host';
import { t } from '@/i18n';
import { toast } from '@/composables/useToast';
import { useHomeStore } from '@/stores/home';
import { useInitStore } from '@/stores/init';
import { useUsageStore } from '@/stores/usage';
import { OPEN_ROUTES } from '@/router/guard';
import { getToken } from '@/utils/storage';

/** Start-up load: locations and start-up data, else the held list, else the init-failed toast. */
export async function startupLoad(): Promise<void> {
  const home = useHomeStore();
  const init = useInitStore();
  try {
    const { locList, initData } = await init.initClient();
    home.saveServerLocationList(locList);
    const notice = initData.notice;
    if (notice) toast.notice(String(notice.title ?? ''), String(notice.content ?? ''));
  } catch (err) {
    console.warn('start-up load failed:', hostErrorText(err));
    if (home.serverLocationList.length > 0 && home.isHasServerNodeData) {
      init.isNeedReInit = true;
      init.isInitialized = true;
    } else {
      toast.error(t('main.initFailedPleaseRetryLater'));
    }
  }
}

export async function runStartup(router: Router, versionRead: Promise<void>): Promise<void> {
  // A load that lands here while connected (a 401 reloads the whole page) must not leave the
  // tunnel up for a signed-out user; stopping is harmless when nothing runs.
  stopProxy().catch((err: unknown) => console.warn('stop_proxy at start:', hostErrorText(err)));
  if (!getToken()) {
    // Registration and invite codes stay open to a signed-out user; everything else signs in.
    await router.isReady();
    const name = router.currentRoute.value.name;
    if (typeof name !== 'string' || !OPEN_ROUTES.includes(name)) await router.push('/login');
    return;
  }
  useUsageStore().initProtocol();
  await versionRead;
  await startupLoad();
}
