// Entry of the bundle the browser tests inject before the page's scripts: the fake host on
// window, its call log readable by the test, and the relay through the runner's exposed function.
import { FakeHost, type FakeHostOptions } from './fakeHost';

declare global {
  interface Window {
    __FAKE_HOST_OPTIONS__?: FakeHostOptions;
    __FAKE_HOST__?: FakeHost;
  }
}

const host = new FakeHost(window.__FAKE_HOST_OPTIONS__ ?? {});
host.install(window);
window.__FAKE_HOST__ = host;
