import type { HostBridge } from './contract';

// The shim is placed at document creation, so it is normally there at once; a page opened before
// it (or a test that installs its fake late) waits a little for it instead of failing.
const POLL_MS = 10;
const GIVE_UP_MS = 10_000;

let ready: Promise<HostBridge> | null = null;

export function getBridge(): Promise<HostBridge> {
  const present = window.__OSTRAND_HOST__;
  if (present) return Promise.resolve(present);
  if (!ready) {
    ready = new Promise<HostBridge>((resolve, reject) => {
      const started = Date.now();
      const timer = setInterval(() => {
        const bridge = window.__OSTRAND_HOST__;
        if (bridge) {
          clearInterval(timer);
          resolve(bridge);
        } else if (Date.now() - started > GIVE_UP_MS) {
          clearInterval(timer);
          ready = null;
          reject(new Error('host bridge not available'));
        }
      }, POLL_MS);
    });
  }
  return ready;
}

/** Calls a host command by name. Only the typed functions of this folder call it, so the command
 *  names stay here. */
export async function invoke<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  const bridge = await getBridge();
  return (await bridge.invoke(name, args)) as T;
}

/** The OS information the shim carries; empty texts before the bridge exists. */
export function bridgeOs(): { type: string; arch: string; version: string } {
  return window.__OSTRAND_HOST__?.os ?? { type: '', arch: '', version: '' };
}
