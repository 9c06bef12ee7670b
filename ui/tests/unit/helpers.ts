import { setActivePinia } from 'pinia';
import { createApp } from 'vue';
import { createStores } from '@/stores';
import { FakeAccountService, edgeRequest } from '../../../tools/fake-account-service/server.mjs';
import { FakeHost, type FakeHostOptions } from '../fake-host/fakeHost';

export { FakeAccountService };

/** Waits for a condition, polling; fails with the message after the limit. */
export async function waitFor(check: () => boolean, what: string, limitMs = 5000): Promise<void> {
  const start = Date.now();
  while (!check()) {
    if (Date.now() - start > limitMs) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

export function freshPinia() {
  const pinia = createStores();
  // Plugins apply to stores of a container that belongs to an application.
  createApp({}).use(pinia);
  setActivePinia(pinia);
  return pinia;
}

/** A fake host whose relay reaches the given service's edge listener. */
export function hostFor(service: FakeAccountService, options: FakeHostOptions = {}): FakeHost {
  const host = new FakeHost({
    edgeIps: [{ ip: service.edgeAddress, latency: 5 }],
    relay: (r) => {
      const request: {
        url: string;
        method: string;
        headers?: Record<string, string>;
        body?: string;
      } = {
        url: r.url,
        method: r.method,
      };
      if (r.headers) request.headers = r.headers;
      if (r.body !== undefined) request.body = r.body;
      return edgeRequest(r.edgeAddress, service.edgePort, request, 3000);
    },
    ...options,
  });
  host.install(window);
  return host;
}

/** Waits until no request, report or host list refresh of the layer is running. */
export async function settleRequestLayer(): Promise<void> {
  const { requestsInFlight } = await import('@/request/enhancedFetch');
  const { reportsInFlight } = await import('@/request/report');
  await waitFor(
    () => requestsInFlight() === 0 && reportsInFlight() === 0,
    'the request layer to settle',
    15000,
  );
}
