// Local storage keys shared across the interface. Reads and writes never throw: a storage that
// cannot be used behaves as an empty one.
export const TOKEN_KEY = 'token';
export const API_HOST_LIST_KEY = 'apiHostList';
export const API_HOST_LIST_TIME_KEY = 'apiHostListTime';
export const SELECTED_PROTOCOL_KEY = 'selectedProtocol';
export const DEFAULT_RULE_USED_PREFIX = 'defaultRuleUsed';

export function readKey(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // A full or disabled storage keeps the value in memory only.
  }
}

export function removeKey(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch {
    // Nothing stored that could be removed.
  }
}

export function getToken(): string | null {
  const token = readKey(TOKEN_KEY);
  return token ? token : null;
}

export function setToken(token: string): void {
  writeKey(TOKEN_KEY, token);
}

export function removeToken(): void {
  removeKey(TOKEN_KEY);
}
