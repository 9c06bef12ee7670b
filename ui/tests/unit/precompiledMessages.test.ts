import { describe, expect, it } from 'vitest';
import { createI18n } from 'vue-i18n';
import { compileCatalogue } from '../../vite-plugins/precompiledMessages';

type Catalogue = { [key: string]: string | Catalogue };

const catalogues = import.meta.glob<Catalogue>('../../src/locales/*.json', {
  eager: true,
  import: 'default',
});

function keysOf(tree: Catalogue, prefix = ''): Array<[string, string]> {
  return Object.entries(tree).flatMap(([k, v]) =>
    typeof v === 'string'
      ? [[`${prefix}${k}`, v] as [string, string]]
      : keysOf(v, `${prefix}${k}.`),
  );
}

const translator = (messages: Record<string, unknown>) =>
  createI18n({
    legacy: false,
    locale: 'x',
    messages: { x: messages as Catalogue },
    missingWarn: false,
    fallbackWarn: false,
  }).global;

// The built page formats the compiled catalogues; the development server and these tests compile
// the texts at run time. Both must give every text alike, placeholders filled in.
describe.each(
  Object.entries(catalogues).map(
    ([path, tree]) => [path.replace(/.*\/|\.json$/g, ''), tree] as const,
  ),
)('compiled catalogue %s', (code, tree) => {
  it('gives every message as the run-time compiler does', () => {
    const compiled = translator(compileCatalogue(tree, code));
    const source = translator(tree);
    for (const [key, text] of keysOf(tree)) {
      const named = Object.fromEntries(
        [...text.matchAll(/\{\s*(\w+)\s*\}/g)].map((m): [string, string] => [
          m[1] ?? '',
          `<${m[1]}>`,
        ]),
      );
      expect(compiled.t(key, named), key).toBe(source.t(key, named));
      // A counted text gives each of its forms alike.
      if (text.includes('|'))
        for (const n of [1, 2, 5])
          expect(compiled.t(key, named, n), `${key} (${n})`).toBe(source.t(key, named, n));
    }
  });
});

describe('compileCatalogue', () => {
  it.each([
    [{ a: 'plain' }, 'a', {}, 'plain'],
    [{ g: { k: 'Hi {name}!' } }, 'g.k', { name: 'Ann' }, 'Hi Ann!'],
    [{ a: '{n} days' }, 'a', { n: 3 }, '3 days'],
  ])('%j: %s', (tree, key, named, expected) => {
    expect(translator(compileCatalogue(tree, 'x')).t(key, named)).toBe(expected);
  });

  it('names the locale and key of a message that does not compile', () => {
    expect(() => compileCatalogue({ g: { bad: 'open {brace' } }, 'xx')).toThrow(/^xx: g\.bad: /);
  });
});
