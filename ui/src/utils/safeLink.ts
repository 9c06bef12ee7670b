import { openUrl } from '@/host';

const WEB = ['http:', 'https:'];
const CONTACT = ['http:', 'https:', 'mailto:', 'tel:'];

/**
 * The address when it is a usable link of the allowed schemes, else null: site configuration
 * may lack an item, and a missing base must never become "undefined/privacy".
 */
export function safeLink(address: unknown, contact = false): string | null {
  if (typeof address !== 'string' || !address) return null;
  try {
    const url = new URL(address);
    return (contact ? CONTACT : WEB).includes(url.protocol) ? address : null;
  } catch {
    return null;
  }
}

/** Opens a checked address outside the window; an unusable one opens nothing. */
export async function openSafeLink(address: unknown, contact = false): Promise<boolean> {
  const link = safeLink(address, contact);
  if (!link) return false;
  try {
    await openUrl(link);
    return true;
  } catch (err) {
    console.warn('opening a link failed:', err);
    return false;
  }
}
