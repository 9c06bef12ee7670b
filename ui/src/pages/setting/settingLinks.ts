// The settings page's outside links, from site configuration that may lack an item: a link
// whose address is unknown or not a web address is null and its row is disabled.
import { safeLink } from '@/utils/safeLink';
import { textOf } from '@/utils/textOf';

export interface SettingLink {
  key: string;
  labelKey: string;
  url: string | null;
  contact: boolean;
}

export function settingLinks(config: Record<string, unknown> | null | undefined): SettingLink[] {
  const base = config?.InviteCodeUrl;
  const site = typeof base === 'string' && safeLink(base) ? base : null;
  const under = (path: string) => (site ? safeLink(site + path) : null);
  return [
    {
      key: 'contact',
      labelKey: 'setting.contactCustomerService',
      url: safeLink(config?.serviceLink, true),
      contact: true,
    },
    { key: 'website', labelKey: 'setting.ostrandWebsite', url: site, contact: false },
    { key: 'privacy', labelKey: 'setting.privacyPolicy', url: under('/privacy'), contact: false },
    {
      key: 'terms',
      labelKey: 'setting.termsOfService',
      url: under('/terms-of-service'),
      contact: false,
    },
  ];
}

/** The invitation card shows only for a reward that is present and not "0". */
export function showsInviteCard(config: Record<string, unknown> | null | undefined): boolean {
  const days = config?.InviteRewardDays;
  if (days === undefined || days === null) return false;
  const text = textOf(days).trim();
  return text !== '' && text !== '0';
}
