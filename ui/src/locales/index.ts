// The 16 interface locales. English is bundled with the main code (it is the fallback of every
// key); every other catalogue is its own file, fetched the first time it is chosen.
import en from './en.json';

export const LOCALE_CODES = [
  'zh-CN',
  'en',
  'es',
  'ar',
  'hi',
  'ru',
  'pt-BR',
  'id',
  'fa',
  'tr',
  'vi',
  'ko',
  'th',
  'ja',
  'fr',
  'de',
] as const;

export type LocaleCode = (typeof LOCALE_CODES)[number];

export const DEFAULT_LOCALE: LocaleCode = 'en';

export type MessageTree = { [key: string]: string | MessageTree };

export const englishMessages: MessageTree = en;

export function isLocaleCode(code: string): code is LocaleCode {
  return (LOCALE_CODES as readonly string[]).includes(code);
}

const RTL_LANGUAGES = ['ar', 'fa', 'he', 'ur'];

export function isRtlLocale(code: string): boolean {
  const language = (code.split('-')[0] ?? '').toLowerCase();
  return RTL_LANGUAGES.includes(language);
}

// Tested in this order against the beginning of the system locale.
const SYSTEM_PREFIXES: ReadonlyArray<readonly [string, LocaleCode]> = [
  ['zh', 'zh-CN'],
  ['ar', 'ar'],
  ['fa', 'fa'],
  ['es', 'es'],
  ['hi', 'hi'],
  ['ru', 'ru'],
  ['pt', 'pt-BR'],
  ['id', 'id'],
  ['tr', 'tr'],
  ['vi', 'vi'],
  ['ko', 'ko'],
  ['th', 'th'],
  ['ja', 'ja'],
  ['fr', 'fr'],
  ['de', 'de'],
];

/** The interface locale for a system locale (null when it could not be read). */
export function mapSystemLocale(system: string | null | undefined): LocaleCode {
  if (!system) return DEFAULT_LOCALE;
  for (const [prefix, code] of SYSTEM_PREFIXES) {
    if (system.startsWith(prefix)) return code;
  }
  return DEFAULT_LOCALE;
}

// Every catalogue but English, each as its own chunk. A locale whose file is not there yet shows
// English, like any missing key.
const loaders = import.meta.glob<{ default: MessageTree }>(['./*.json', '!./en.json']);

export async function loadMessages(code: string): Promise<MessageTree | null> {
  if (code === DEFAULT_LOCALE) return englishMessages;
  const load = loaders[`./${code}.json`];
  if (!load) return null;
  return (await load()).default;
}
