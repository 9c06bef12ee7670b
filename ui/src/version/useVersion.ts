// The update check: the `check_update` part of every `/sync` answer and the manual check of the
// drawer and the settings page.
import { api } from '@/api/client';
import type { UpdateInfo } from '@/api/types';
import { showVersionModal } from '@/composables/useDialog';
import { isCheckingVersion, registerUpdateCheck } from '@/composables/useUpdateCheck';
import { exitApp, hostErrorText, openUrl } from '@/host';
import { t } from '@/i18n';
import { flushDeferredStorage } from '@/stores/deferredStorage';
import { useVersionStore } from '@/stores/version';
import { escapeHtml } from '@/utils/escapeHtml';
import { isRecord } from '@/utils/isRecord';
import { getPlatform } from '@/utils/platform';
import { safeLink } from '@/utils/safeLink';

export type UpdateMode = 'init' | 'sync' | 'manual';

/** The service's download page (a build setting). */
export const DOWNLOAD_PAGE_URL: string = __DOWNLOAD_PAGE_URL__;

/** Opens the download page outside the window; false (and logged) when that failed. */
async function openDownloadPage(): Promise<boolean> {
  const link = safeLink(DOWNLOAD_PAGE_URL);
  if (!link) {
    console.warn('download page not opened: no usable address configured');
    return false;
  }
  try {
    await openUrl(link);
    return true;
  } catch (err) {
    console.warn('download page not opened:', hostErrorText(err));
    return false;
  }
}

async function downloadAndExit(): Promise<void> {
  // The program may only end once the user has the page to get the new version from.
  if (!(await openDownloadPage())) return;
  // Choices still waiting for their frame's write are kept.
  flushDeferredStorage();
  try {
    await exitApp(1);
  } catch (err) {
    console.warn('exit after the forced update failed:', hostErrorText(err));
  }
}

/** Shows what the update information asks for in this mode. */
export function hasUpdate(info: unknown, mode: UpdateMode): void {
  if (!isRecord(info)) return;
  const data = info as UpdateInfo;
  if (isRecord(data.update_info) && data.update_info.force_update === true) {
    showVersionModal({
      title: t('version.softwareNeedsUpdateToContinueUsing'),
      content: escapeHtml(t('version.pleaseClickTheButtonToDownloadTheNewVersion')),
      okText: t('version.downloadNewVersion'),
      onOk: () => void downloadAndExit(),
    });
    return;
  }
  if (data.need_update === true) {
    if (mode === 'sync') return;
    // The description is the service's markup; the dialog sanitizes its whole content.
    const version = escapeHtml(
      t('version.newVersion', { version: String(data.latest_version ?? '') }),
    );
    const description = typeof data.update_description === 'string' ? data.update_description : '';
    showVersionModal({
      title: t('version.softwareHasNewVersion'),
      content: `${version}<br>${description}`,
      cancelText: t('version.doNotUpdate'),
      okText: t('version.updateNow'),
      onOk: () => void openDownloadPage(),
    });
    return;
  }
  if (mode === 'manual') {
    showVersionModal({
      title: t('version.alreadyTheLatestVersion'),
      content: escapeHtml(t('version.currentVersionIsTheLatest')),
      okText: t('common.ok'),
    });
  }
}

export function firstCheckVersion(): void {
  useVersionStore().setIsFirst(true);
}

/** The manual check; shows nothing when it fails. */
export async function checkVersionUpdate(): Promise<void> {
  if (isCheckingVersion.value) return;
  isCheckingVersion.value = true;
  try {
    const query: Record<string, string> = { version: useVersionStore().version };
    const platform = getPlatform();
    if (platform) query.platform = platform;
    const answer = await api.checkVersionUpdate(query);
    if (answer.code === 200) hasUpdate(answer.data, 'manual');
  } catch (err) {
    console.warn('update check failed:', hostErrorText(err));
  } finally {
    isCheckingVersion.value = false;
  }
}

/** Hands the main page's update information and the drawer's check to this feature. */
export function installUpdateCheck(): void {
  registerUpdateCheck({
    checkUpdate: (info, mode) => hasUpdate(info, mode),
    checkManually: async () => {
      firstCheckVersion();
      await checkVersionUpdate();
    },
  });
}

export function useVersion() {
  return { getPlatform, checkVersionUpdate, isCheckingVersion, firstCheckVersion, hasUpdate };
}
