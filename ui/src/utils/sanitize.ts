import DOMPurify from 'dompurify';

// Service texts (notices, dialog contents) may carry formatting and links, nothing that runs:
// this page can call host commands.
const ALLOWED_TAGS = [
  'a', 'b', 'strong', 'i', 'em', 'u', 's', 'del', 'small', 'mark', 'sub', 'sup', 'br', 'p',
  'span', 'div', 'ul', 'ol', 'li', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'blockquote', 'code', 'pre',
  'hr',
];
const ALLOWED_ATTR = ['href', 'title'];
const SAFE_LINK = /^https?:\/\//i;

let hooked = false;

function installHooks(): void {
  if (hooked) return;
  hooked = true;
  DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    if (node.tagName === 'A') {
      const href = node.getAttribute('href') ?? '';
      if (!SAFE_LINK.test(href)) node.removeAttribute('href');
      node.setAttribute('rel', 'noopener noreferrer');
    }
  });
}

export function sanitizeHtml(html: string): string {
  installHooks();
  return DOMPurify.sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
  });
}

/** The http(s) address a click inside sanitized markup aims at, if any. */
export function linkTarget(event: MouseEvent): string | null {
  const anchor = (event.target as Element | null)?.closest?.('a');
  const href = anchor?.getAttribute('href') ?? '';
  return SAFE_LINK.test(href) ? href : null;
}
