// Service texts (notices, dialog contents) may carry formatting and links, nothing that runs:
// this page can call host commands.
const ALLOWED_TAGS = [
  'a',
  'b',
  'strong',
  'i',
  'em',
  'u',
  's',
  'del',
  'small',
  'mark',
  'sub',
  'sup',
  'br',
  'p',
  'span',
  'div',
  'ul',
  'ol',
  'li',
  'h1',
  'h2',
  'h3',
  'h4',
  'h5',
  'h6',
  'blockquote',
  'code',
  'pre',
  'hr',
];
const ALLOWED_ATTR = ['href', 'title'];
const SAFE_LINK = /^https?:\/\//i;

export type Sanitizer = (html: string) => string;

// The sanitizer is its own chunk, fetched the first time markup is shown: no start-up pays for it.
let ready: Sanitizer | null = null;
let loading: Promise<Sanitizer> | null = null;

/** The sanitizer, once loaded. */
export function loadedSanitizer(): Sanitizer | null {
  return ready;
}

export function loadSanitizer(): Promise<Sanitizer> {
  loading ??= import('dompurify').then(
    ({ default: DOMPurify }) => {
      DOMPurify.addHook('afterSanitizeAttributes', (node) => {
        if (node.tagName === 'A') {
          const href = node.getAttribute('href') ?? '';
          if (!SAFE_LINK.test(href)) node.removeAttribute('href');
          node.setAttribute('rel', 'noopener noreferrer');
        }
      });
      ready = (html) =>
        DOMPurify.sanitize(html, {
          ALLOWED_TAGS,
          ALLOWED_ATTR,
          ALLOW_DATA_ATTR: false,
          ALLOW_ARIA_ATTR: false,
        });
      return ready;
    },
    (err: unknown) => {
      // A later markup tries again; until then nothing of it is shown.
      loading = null;
      throw err;
    },
  );
  return loading;
}

/** Sanitized markup (loads the sanitizer first when needed). */
export async function sanitizeHtml(html: string): Promise<string> {
  return (ready ?? (await loadSanitizer()))(html);
}

/** The http(s) address a click inside sanitized markup aims at, if any. */
export function linkTarget(event: MouseEvent): string | null {
  const anchor = (event.target as Element | null)?.closest?.('a');
  const href = anchor?.getAttribute('href') ?? '';
  return SAFE_LINK.test(href) ? href : null;
}
