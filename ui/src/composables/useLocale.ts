import { computed } from 'vue';
import { getOsLocale } from '@/host';
import { i18n } from '@/i18n';
import { DEFAULT_LOCALE, isRtlLocale, loadMessages, mapSystemLocale } from '@/locales';
import { readKey } from '@/utils/storage';

export const LOCALE_STORAGE_KEY = 'locale';

function activeLocale(): string {
  return i18n.global.locale.value;
}

async function systemLocale(): Promise<string> {
  try {
    return mapSystemLocale(await getOsLocale());
  } catch {
    return mapSystemLocale(null);
  }
}

async function apply(code: string): Promise<void> {
  // A stored code that is not one of ours shows English (the catalogue is simply absent).
  if (!i18n.global.availableLocales.includes(code)) {
    try {
      const messages = await loadMessages(code);
      if (messages) i18n.global.setLocaleMessage(code, messages);
    } catch {
      // The English fallback covers a catalogue that failed to load.
    }
  }
  i18n.global.locale.value = code;
  const html = document.documentElement;
  html.setAttribute('dir', isRtlLocale(code) ? 'rtl' : 'ltr');
  html.setAttribute('lang', code);
}

/** A stored code is used as it is; otherwise the system language is followed. */
export async function initLocale(): Promise<void> {
  const stored = readKey(LOCALE_STORAGE_KEY);
  await apply(stored ?? (await systemLocale()));
}

/** A code, or "auto" to follow the system language again. */
export async function setLocale(code: string): Promise<void> {
  if (code === 'auto') {
    localStorage.removeItem(LOCALE_STORAGE_KEY);
    await apply(await systemLocale());
    return;
  }
  localStorage.setItem(LOCALE_STORAGE_KEY, code);
  await apply(code);
}

export async function changeLocale(): Promise<void> {
  await setLocale(activeLocale() === 'zh-CN' ? DEFAULT_LOCALE : 'zh-CN');
}

export function useLocale() {
  const locale = computed(() => i18n.global.locale.value);
  const isRTL = computed(() => isRtlLocale(locale.value));
  return { locale, isRTL, initLocale, setLocale, changeLocale };
}

/** The active code, for the request layer's `locale` header. */
export function currentLocaleCode(): string {
  return activeLocale();
}
