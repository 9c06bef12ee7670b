// The only way the interface reaches the desktop shell. Rejections carry the host's own error
// text (a string) unchanged, so callers can match on it.
import { bridgeOs, getBridge, invoke } from './bridge';
import type { BaseDirectory, HostEventName, HostEvents, HostOs } from './contract';

export type {
  CfProxyRequestArgs,
  CfProxyResponse,
  HostEvents,
  HostEventName,
  HostOs,
  IpTestResult,
  OptimizeCloudflareIpArgs,
  ProxyConfig,
} from './contract';
export * from './commands';

export async function listen<E extends HostEventName>(
  event: E,
  handler: (payload: HostEvents[E]) => void,
): Promise<() => void> {
  const bridge = await getBridge();
  return bridge.listen(event, (payload) => handler(payload as HostEvents[E]));
}

export function getAppVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}

export function resolveDirectory(directory: BaseDirectory = 'AppData'): Promise<string> {
  return invoke<string>('plugin:path|resolve_directory', { directory });
}

/** The application data directory. */
export function appDataDir(): Promise<string> {
  return resolveDirectory('AppData');
}

/** Reads a text file given relative to the application data directory. */
export function readAppDataText(path: string): Promise<string> {
  return invoke<string>('plugin:fs|read_text_file', { path, baseDir: 'AppData' });
}

/** Writes a text file relative to the application data directory (replaced whole, never torn). */
export async function writeAppDataText(path: string, contents: string): Promise<void> {
  await invoke('plugin:fs|write_text_file', { path, contents, baseDir: 'AppData' });
}

export function appDataExists(path: string): Promise<boolean> {
  return invoke<boolean>('plugin:fs|exists', { path, baseDir: 'AppData' });
}

export async function makeAppDataDir(path: string): Promise<void> {
  await invoke('plugin:fs|mkdir', { path, baseDir: 'AppData', recursive: true });
}

export interface OsInfo extends HostOs {
  hostname: string;
  locale: string | null;
}

/** Type, architecture and version as the shim carries them (no call needed). */
export function osBasics(): HostOs {
  return bridgeOs();
}

export async function getOsType(): Promise<string> {
  await getBridge();
  return bridgeOs().type;
}

/** The system locale in BCP 47 form, or null when the host cannot tell. */
export function getOsLocale(): Promise<string | null> {
  return invoke<string | null>('plugin:os|locale');
}

export async function getOsInfo(): Promise<OsInfo> {
  await getBridge();
  const [hostname, locale] = await Promise.all([
    invoke<string>('plugin:os|hostname'),
    getOsLocale(),
  ]);
  return { ...bridgeOs(), hostname, locale };
}

/** Opens an http, https, mailto or tel address in the system's handler, outside the window. */
export async function openUrl(url: string): Promise<void> {
  await invoke('plugin:opener|open_url', { url });
}

export async function exitApp(code: number): Promise<void> {
  await invoke('plugin:process|exit', { code });
}

export async function registerShortcut(shortcut: string): Promise<void> {
  await invoke('plugin:global-shortcut|register', { shortcut });
}

export async function unregisterShortcut(shortcut: string): Promise<void> {
  await invoke('plugin:global-shortcut|unregister', { shortcut });
}

export function isShortcutRegistered(shortcut: string): Promise<boolean> {
  return invoke<boolean>('plugin:global-shortcut|is_registered', { shortcut });
}

/** A host rejection as text: the host rejects with strings, anything else is described. */
export function hostErrorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}
