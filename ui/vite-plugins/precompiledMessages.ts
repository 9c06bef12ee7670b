// The interface texts are compiled when the page is built, not in the page: each message of a
// catalogue becomes the message tree the translation run time formats directly, so the page ships
// without the message compiler and compiles no text on its first use. A message that does not
// compile fails the build.
import { baseCompile, type CompileError } from '@intlify/message-compiler';
import type { Plugin } from 'vite';

type Catalogue = { [key: string]: string | Catalogue };

const CATALOGUE = /\/src\/locales\/([^/]+)\.json$/;

export function compileCatalogue(
  catalogue: Catalogue,
  locale: string,
  path: string[] = [],
): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(catalogue)) {
    const at = [...path, key];
    if (typeof value !== 'string') {
      out[key] = compileCatalogue(value, locale, at);
      continue;
    }
    const errors: CompileError[] = [];
    const { ast } = baseCompile(value, {
      jit: true,
      minify: true,
      location: false,
      onError: (e) => errors.push(e),
    });
    if (errors.length > 0)
      throw new Error(`${locale}: ${at.join('.')}: ${errors.map((e) => e.message).join('; ')}`);
    out[key] = ast;
  }
  return out;
}

export function precompiledMessages(): Plugin {
  return {
    name: 'precompiled-messages',
    apply: 'build',
    // Before the JSON plug-in, which turns the compiled catalogue into its module.
    enforce: 'pre',
    transform(source, id) {
      const match = CATALOGUE.exec(id);
      if (!match?.[1]) return null;
      return {
        code: JSON.stringify(compileCatalogue(JSON.parse(source) as Catalogue, match[1])),
        map: null,
      };
    },
  };
}
