// A success text that must survive the reload of the sign-out routine: kept once in session
// storage and taken (read and removed) by the sign-in page of the next document. The routine
// shows the sign-in page before it reloads; that page, still of the document that left the
// text, leaves it in place for the page after the reload.
const KEY = 'oneShotMessage';

interface Left {
  text: string;
  /** The document that left it. */
  from: string;
}

// Drawn once per document (this module is evaluated once per page load).
const THIS_DOCUMENT = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;

export const documentStamp = { current: (): string => THIS_DOCUMENT };

function thisDocument(): string {
  return documentStamp.current();
}

export function leaveMessage(text: string): void {
  try {
    sessionStorage.setItem(KEY, JSON.stringify({ text, from: thisDocument() } satisfies Left));
  } catch {
    // Without session storage the text is lost with the reload.
  }
}

export function takeMessage(): string | null {
  try {
    const raw = sessionStorage.getItem(KEY);
    if (raw === null) return null;
    const left = JSON.parse(raw) as Partial<Left> | null;
    if (left?.from === thisDocument()) return null;
    sessionStorage.removeItem(KEY);
    return typeof left?.text === 'string' ? left.text : null;
  } catch {
    sessionStorage.removeItem(KEY);
    return null;
  }
}
