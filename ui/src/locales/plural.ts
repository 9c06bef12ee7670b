// Which form of a counted text a number takes. A text with forms lists them separated by "|" in
// the order of its language's plural categories below (English: one | other; Russian: one | few |
// many); a text without forms serves every number. A category a text has no form for (the
// "many" some engines know for a million in French or Spanish) takes its last form.
const CATEGORY_ORDER: readonly Intl.LDMLPluralRule[] = [
  'zero',
  'one',
  'two',
  'few',
  'many',
  'other',
];

export type PluralRule = (count: number, forms: number) => number;

/** The rule of a language, set up on its first counted text (most starts show none). */
export function pluralRule(locale: string): PluralRule {
  let rules: Intl.PluralRules | null = null;
  let order: Intl.LDMLPluralRule[] = [];
  return (count, forms) => {
    if (forms <= 1) return 0;
    if (!rules) {
      rules = new Intl.PluralRules(locale);
      const known = rules.resolvedOptions().pluralCategories;
      order = CATEGORY_ORDER.filter((c) => known.includes(c));
    }
    const index = order.indexOf(rules.select(Math.abs(count)));
    return Math.min(index < 0 ? forms - 1 : index, forms - 1);
  };
}
