// Entry of the bundle the browser tests inject before the page's scripts: the fake host on
// window, its call log readable by the test, and the relay through the runner's proxy.
import { FakeHost, type FakeHostOptions, type RelayTransport } from './fakeHost';

declare global {
  interface Window {
    __FAKE_HOST_OPTIONS__?: FakeHostOptions;
    __FAKE_HOST__?: FakeHost;
    /** Where relayed requests are posted; the answer is {answer} or {error: the relay's text}. */
    __FAKE_HOST_RELAY_URL__?: string;
  }
}

// Taken before the page's scripts run, whatever they later do to the global.
const send = window.fetch.bind(window);
const relayUrl = window.__FAKE_HOST_RELAY_URL__;
const relay: RelayTransport | undefined = relayUrl
  ? async (request) => {
      // Plain text: a simple request, with no preflight of its own.
      const answer = await send(relayUrl, {
        method: 'POST',
        headers: { 'Content-Type': 'text/plain' },
        body: JSON.stringify(request),
      });
      const outcome = (await answer.json()) as {
        answer?: Awaited<ReturnType<RelayTransport>>;
        error?: string;
      };
      if (outcome.error !== undefined || !outcome.answer)
        throw new Error(outcome.error ?? 'connect error: no answer');
      return outcome.answer;
    }
  : undefined;

const options: FakeHostOptions = { ...(window.__FAKE_HOST_OPTIONS__ ?? {}) };
if (relay && !options.relay) options.relay = relay;
const host = new FakeHost(options);
host.install(window);
window.__FAKE_HOST__ = host;
