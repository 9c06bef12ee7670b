// A success text that must survive the reload of the sign-out routine: kept once in session
// storage and taken (read and removed) by the sign-in page.
const KEY = 'oneShotMessage';

export function leaveMessage(text: string): void {
  try {
    sessionStorage.setItem(KEY, text);
  } catch {
    // Without session storage the text is lost with the reload.
  }
}

export function takeMessage(): string | null {
  try {
    const text = sessionStorage.getItem(KEY);
    sessionStorage.removeItem(KEY);
    return text;
  } catch {
    return null;
  }
}
