// Pages ask for the plan sheet through the root; until the sheet exists (after start-up) the
// request does nothing.
let opener: (() => void) | null = null;

export function registerPaySheet(open: (() => void) | null): void {
  opener = open;
}

export function openPaySheet(): void {
  opener?.();
}

export const OPEN_PAY_SHEET = 'openPaySheet';
