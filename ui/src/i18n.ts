import { createI18n } from 'vue-i18n';
import { DEFAULT_LOCALE, englishMessages } from './locales';

// Composition API only; messages are compiled to functions without eval, as the page's content
// security policy requires.
export const i18n = createI18n({
  legacy: false,
  locale: DEFAULT_LOCALE,
  fallbackLocale: DEFAULT_LOCALE,
  messages: { [DEFAULT_LOCALE]: englishMessages },
  missingWarn: false,
  fallbackWarn: false,
});

/** Translates outside components (stores, the request layer). */
export function t(key: string, named?: Record<string, unknown>): string {
  return named ? i18n.global.t(key, named) : i18n.global.t(key);
}
