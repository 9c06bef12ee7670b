import { createI18n } from 'vue-i18n';
import { DEFAULT_LOCALE, LOCALE_CODES, englishMessages } from './locales';
import { pluralRule } from './locales/plural';

// Composition API only; messages are compiled to functions without eval, as the page's content
// security policy requires.
export const i18n = createI18n({
  legacy: false,
  locale: DEFAULT_LOCALE,
  fallbackLocale: DEFAULT_LOCALE,
  messages: { [DEFAULT_LOCALE]: englishMessages },
  missingWarn: false,
  fallbackWarn: false,
  pluralRules: Object.fromEntries(LOCALE_CODES.map((code) => [code, pluralRule(code)])),
});

/** Translates outside components (stores, the request layer); `count` picks a counted form. */
export function t(key: string, named?: Record<string, unknown>, count?: number): string {
  if (count !== undefined) return i18n.global.t(key, named ?? {}, count);
  return named ? i18n.global.t(key, named) : i18n.global.t(key);
}
