// The checkout page ends a successful payment by opening the program's deep link; the shell
// hands it to the page (on macOS through the deep-link plugin's URL event).
import { api } from '@/api/client';
import type { ServerLocation } from '@/api/types';
import { hostErrorText, listen } from '@/host';
import { useHomeStore } from '@/stores/home';
import { PROTOCOL_VERSION, useInitStore } from '@/stores/init';
import { usePackageStore } from '@/stores/package';
import { useVersionStore } from '@/stores/version';
import { isRecord } from '@/utils/isRecord';
import { getPlatform } from '@/utils/platform';

export const payUrlScheme = 'ostrand://paySuccess/?status=success';

/** Whether a link the shell handed over reports a successful payment. */
export function isPaymentLink(payload: unknown, macos: boolean): boolean {
  if (macos)
    return (
      Array.isArray(payload) &&
      payload.some((u) => typeof u === 'string' && u.includes(payUrlScheme))
    );
  return payload === payUrlScheme;
}

/** Calls `onPaid` for each successful payment reported; resolves to the unsubscribe function. */
export function watchPaymentResult(onPaid: () => void): Promise<() => void> {
  const macos = (getPlatform() ?? '').includes('macos');
  if (macos) {
    return listen('deep-link://new-url', (urls) => {
      if (isPaymentLink(urls, true)) onPaid();
    });
  }
  return listen('protocol-received', (link) => {
    if (isPaymentLink(link, false)) onPaid();
  });
}

/** Loads the start-up data again after a payment so the new plan and its locations show. */
export async function reloadAfterPayment(): Promise<void> {
  const init = useInitStore();
  const home = useHomeStore();
  try {
    const answer = await api.indexInit({
      version: useVersionStore().version,
      platform: getPlatform(),
      node_version: PROTOCOL_VERSION,
    });
    const data = answer?.data;
    if (
      answer?.code === 200 &&
      isRecord(data) &&
      isRecord(data.site_config) &&
      isRecord(data.proxy_rule_groups)
    ) {
      const nodeLoc = Array.isArray(data.node_loc) ? (data.node_loc as ServerLocation[]) : null;
      init.setInitData({
        site_config: data.site_config,
        proxy_rule_groups: data.proxy_rule_groups,
        node_loc: nodeLoc ?? home.serverLocationList,
        notice: data.notice ?? null,
      });
      if (nodeLoc) home.saveServerLocationList(nodeLoc);
    } else {
      console.warn('start-up data after payment: unusable answer');
    }
  } catch (err) {
    console.warn('start-up data after payment failed:', hostErrorText(err));
  }
  await usePackageStore().refreshPackageData();
}
