// The ordered list of API base URLs. Its head is the base of every request URL; failover shortens
// it in memory, and only setApiHostList changes what is saved.
import { API_HOST_LIST_KEY, API_HOST_LIST_TIME_KEY, readKey, writeKey } from '@/utils/storage';

export const HOST_LIST_LIFETIME_MS = 365 * 24 * 60 * 60 * 1000;

/** The build's own hosts, used when nothing usable is saved and when start-up is redone. */
export const BUILTIN_API_HOSTS: readonly string[] = __BUILTIN_API_HOSTS__;

const apiHostList: string[] = [];

export function withScheme(entry: string): string {
  return /^https?:\/\//.test(entry) ? entry : `https://${entry}`;
}

/** A list, or the service's comma-separated text, as trimmed entries without empty ones. */
export function normalizeHostList(list: unknown): string[] {
  const items = typeof list === 'string' ? list.split(',') : Array.isArray(list) ? list : [];
  return items
    .filter((item): item is string => typeof item === 'string')
    .map((item) => item.trim())
    .filter((item) => item.length > 0);
}

export function getApiBaseUrl(): string | undefined {
  return apiHostList[0];
}

export function getApiHostList(): readonly string[] {
  return apiHostList;
}

/** Replaces the list (schemes added) and saves it as given with the time; empty input is ignored. */
export function setApiHostList(list: unknown, now: number = Date.now()): void {
  const entries = normalizeHostList(list);
  if (entries.length === 0) return;
  apiHostList.splice(0, apiHostList.length, ...entries.map(withScheme));
  writeKey(API_HOST_LIST_KEY, JSON.stringify(entries));
  writeKey(API_HOST_LIST_TIME_KEY, String(now));
}

/** Drops the head after it failed twice in one failover sequence (memory only). */
export function removeApiHostHead(): void {
  apiHostList.shift();
}

function readSavedList(now: number): string[] | null {
  const text = readKey(API_HOST_LIST_KEY);
  const time = readKey(API_HOST_LIST_TIME_KEY);
  if (text === null || time === null || !/^\d+$/.test(time)) return null;
  if (now - Number(time) >= HOST_LIST_LIFETIME_MS) return null;
  try {
    const parsed: unknown = JSON.parse(text);
    const entries = normalizeHostList(parsed);
    return Array.isArray(parsed) && entries.length > 0 ? entries : null;
  } catch {
    return null;
  }
}

/** Once at start, before any request: the saved list while it is fresh, else the built-in one. */
export function initApiHostList(now: number = Date.now()): void {
  setApiHostList(readSavedList(now) ?? BUILTIN_API_HOSTS, now);
}

/** Forgets the list in memory (tests start each case from nothing). */
export function clearApiHostListForTest(): void {
  apiHostList.splice(0, apiHostList.length);
}
