import { mount } from '@vue/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { i18n } from '@/i18n';
import ConnectControl from '@/pages/main/ConnectControl.vue';
import { ConnectState } from '@/pages/main/useConnectFlow';

function setVisibility(state: 'visible' | 'hidden'): void {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
  document.dispatchEvent(new Event('visibilitychange'));
}

afterEach(() => {
  delete (document as { visibilityState?: string }).visibilityState;
});

describe('ConnectControl rings', () => {
  const mountControl = (state: ConnectState) =>
    mount(ConnectControl, { props: { state }, global: { plugins: [i18n] } });

  it.each([
    [ConnectState.DISCONNECTED, false],
    [ConnectState.CONNECTING, false],
    [ConnectState.CONNECTED, true],
    [ConnectState.DISCONNECTING, false],
  ])('state %s: rings shown %s', (state, shown) => {
    const w = mountControl(state);
    expect(w.find('.control-ripple').exists()).toBe(shown);
    w.unmount();
  });

  it('a hidden window drops the rings; shown again, a new ring element starts over', async () => {
    const w = mountControl(ConnectState.CONNECTED);
    const first = w.find('.control-ripple').element;
    setVisibility('hidden');
    await w.vm.$nextTick();
    expect(w.find('.control-ripple').exists()).toBe(false);
    setVisibility('visible');
    await w.vm.$nextTick();
    const again = w.find('.control-ripple');
    expect(again.exists()).toBe(true);
    expect(again.element).not.toBe(first);
    w.unmount();
  });

  it('mounted while hidden: no rings until the window shows the page', async () => {
    setVisibility('hidden');
    const w = mountControl(ConnectState.CONNECTED);
    expect(w.find('.control-ripple').exists()).toBe(false);
    setVisibility('visible');
    await w.vm.$nextTick();
    expect(w.find('.control-ripple').exists()).toBe(true);
    w.unmount();
  });
});
