// The interface languages offered, in the order shown. Names are written in one form for every
// interface language; only "Follow System" is translated.
export interface LanguageChoice {
  value: string;
  /** A fixed name, or the key of a translated one. */
  name?: string;
  nameKey?: string;
}

export const LANGUAGE_CHOICES: readonly LanguageChoice[] = [
  { value: 'auto', nameKey: 'language.followSystem' },
  { value: 'zh-CN', name: '简体中文' },
  { value: 'en', name: 'English' },
  { value: 'es', name: 'Spanish' },
  { value: 'ar', name: 'Arabic' },
  { value: 'hi', name: 'Hindi' },
  { value: 'ru', name: 'Russian' },
  { value: 'pt-BR', name: 'Portuguese (Brazilian)' },
  { value: 'id', name: 'Bahasa Indonesia' },
  { value: 'fa', name: 'Persian (Farsi)' },
  { value: 'ko', name: 'Korean' },
  { value: 'tr', name: 'Turkish' },
  { value: 'vi', name: 'Vietnamese' },
  { value: 'th', name: 'Thai' },
  { value: 'ja', name: 'Japanese' },
  { value: 'fr', name: 'French' },
  { value: 'de', name: 'German' },
];

/** The stored choice, or "auto" when none is stored. */
export function currentChoice(stored: string | null): string {
  return stored ?? 'auto';
}
