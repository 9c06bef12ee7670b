import { flushPromises, mount } from '@vue/test-utils';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { openPaySheet } from '@/composables/usePaySheet';
import { useToast } from '@/composables/useToast';
import { i18n } from '@/i18n';
import PaySheet from '@/pay/PaySheet.vue';
import { isPaymentLink, payUrlScheme } from '@/pay/paymentResult';
import { setApiHostList } from '@/request';
import { clearApiHostListForTest } from '@/request/hostList';
import { useInitStore } from '@/stores/init';
import { usePackageStore } from '@/stores/package';
import { useVersionStore } from '@/stores/version';
import type { FakeHost } from '../fake-host/fakeHost';
import { FakeAccountService, freshPinia, hostFor, settleRequestLayer, waitFor } from './helpers';

const service = new FakeAccountService({ port: 18351, hosts: ['127.0.0.8'] });
beforeAll(() => service.start());
afterAll(() => service.stop());

const { toasts } = useToast();
let host: FakeHost;
let pinia: ReturnType<typeof freshPinia>;
let wrapper: ReturnType<typeof mount> | null = null;

beforeEach(async () => {
  await service.reset();
  localStorage.clear();
  localStorage.setItem('token', 'demo-token');
  toasts.splice(0);
  pinia = freshPinia();
  clearApiHostListForTest();
  setApiHostList(service.baseUrls());
});
afterEach(async () => {
  wrapper?.unmount();
  wrapper = null;
  await settleRequestLayer();
});

async function mountSheet(os?: { type: string; arch: string; version: string }) {
  host = hostFor(service, os ? { os } : {});
  useVersionStore().saveVersion('1.4.42');
  wrapper = mount(PaySheet, { global: { plugins: [pinia, i18n] } });
  await waitFor(() => service.log.some((e) => e.path === '/packages'), 'the offer request');
  await settleRequestLayer();
  await flushPromises();
  openPaySheet();
  await flushPromises();
}

describe('isPaymentLink', () => {
  it.each([
    [payUrlScheme, false, true],
    [`${payUrlScheme}&x=1`, false, false],
    ['ostrand://paySuccess/?status=failed', false, false],
    [[`https://x/?next=${payUrlScheme}`], true, true],
    [['ostrand://other'], true, false],
    [payUrlScheme, true, false],
  ])('%j (macOS %s) → %s', (payload, macos, counted) => {
    expect(isPaymentLink(payload, macos)).toBe(counted);
  });
});

describe('pay sheet', () => {
  it('shows the paid offer with the annual period chosen, orders the chosen period and opens the checkout address', async () => {
    await mountSheet();
    const cards = wrapper!.findAll('[data-testid^="pay-period-"]');
    expect(cards.map((c) => c.attributes('data-testid'))).toEqual([
      'pay-period-annually',
      'pay-period-semi_annually',
      'pay-period-quarterly',
      'pay-period-monthly',
    ]);
    expect(cards.map((c) => c.find('[data-testid="pay-price"]').text())).toEqual([
      '￡149.9',
      '￡101.4',
      '￡59.7',
      '￡19.9',
    ]);
    expect(cards[0]!.classes()).toContain('pay-card--selected');
    expect(cards[0]!.find('[data-testid="pay-save"]').text()).toBe('Save 20%');
    expect(cards[2]!.find('[data-testid="pay-save"]').exists()).toBe(false);
    await cards[2]!.trigger('click');
    useInitStore().setPaymentMethodSwitch({
      wechat: '0',
      alipay: '1',
      credit_card: '0',
      usdt: '0',
    });
    await wrapper!.find('[data-testid="pay-now"]').trigger('click');
    expect(
      wrapper!
        .findAll('button[data-testid^="pay-method-"]')
        .map((b) => b.attributes('data-testid')),
    ).toEqual(['pay-method-alipay', 'pay-method-cancel']);
    await wrapper!.find('[data-testid="pay-method-alipay"]').trigger('click');
    await waitFor(() => host.opened.length === 1, 'the checkout address to be opened');
    const order = service.log.find((e) => e.path === '/order/pay');
    expect(JSON.parse(order!.body)).toEqual({
      package_id: 7,
      period: 'quarterly',
      platform: 'desktop',
      type: 'alipay',
    });
    expect(host.opened).toEqual(['https://example.com/checkout?period=quarterly']);
  });

  it.each([
    ['no switches', null],
    ['every switch "0"', { wechat: '0', alipay: '0', credit_card: '0', usdt: '0' }],
  ])('warns without a method to offer (%s)', async (_name, switches) => {
    await mountSheet();
    useInitStore().setPaymentMethodSwitch(switches);
    await wrapper!.find('[data-testid="pay-now"]').trigger('click');
    expect(wrapper!.find('[data-testid="pay-method-dialog"]').exists()).toBe(false);
    expect(toasts.map((t) => [t.kind, t.text])).toEqual([
      ['warning', 'No payment method is available'],
    ]);
  });

  it.each([
    [
      'a checkout address that is not a web address',
      { code: 200, data: { checkout_url: 'file:///etc/passwd' } },
      'Payment failed, please try again later',
    ],
    ['a refusal', { code: 422, message: 'Period not sold', data: null }, 'Period not sold'],
    ['a failed request', 'not json', 'Payment failed, please try again later'],
  ])('opens nothing for %s and keeps the sheet open', async (_name, answer, text) => {
    await mountSheet();
    service.state.rawAnswers['/order/pay'] = {
      body: typeof answer === 'string' ? answer : JSON.stringify(answer),
    };
    useInitStore().setPaymentMethodSwitch({ wechat: '1' });
    await wrapper!.find('[data-testid="pay-now"]').trigger('click');
    await wrapper!.find('[data-testid="pay-method-wxpay"]').trigger('click');
    await waitFor(() => toasts.length > 0, 'the error toast');
    expect(toasts.map((t) => [t.kind, t.text])).toEqual([['error', text]]);
    expect(host.opened).toEqual([]);
    expect(wrapper!.find('[data-testid="pay-sheet"]').exists()).toBe(true);
  });

  it.each([
    [
      'Windows, on "protocol-received"',
      undefined,
      'protocol-received',
      payUrlScheme,
      'ostrand://paySuccess/?status=failed',
    ],
    [
      'macOS, on the deep-link event',
      { type: 'macos', arch: 'aarch64', version: '14' },
      'deep-link://new-url',
      [payUrlScheme],
      ['ostrand://open'],
    ],
  ])(
    'a payment result on %s: success toast, sheet closed, start-up data and plan reloaded; another link does nothing',
    async (_name, os, event, link, other) => {
      await mountSheet(os);
      expect(wrapper!.find('[data-testid="pay-sheet"]').exists()).toBe(true);
      host.emit(event, other);
      await flushPromises();
      expect(toasts).toEqual([]);
      expect(wrapper!.find('[data-testid="pay-sheet"]').exists()).toBe(true);
      service.state.freePlan = false;
      host.emit(event, link);
      await flushPromises();
      expect(toasts.map((t) => [t.kind, t.text])).toEqual([['success', 'Payment successful']]);
      expect(wrapper!.find('[data-testid="pay-sheet"]').exists()).toBe(false);
      await waitFor(
        () => usePackageStore().packageData?.user_package?.is_free === false,
        'the plan refresh',
      );
      const init = service.log.find((e) => e.path === '/index-init');
      expect(init?.query).toEqual({
        version: '1.4.42',
        ...(os ? { platform: 'macos-arm64' } : {}),
        node_version: '3.0',
      });
      expect(useInitStore().initData?.node_loc.length).toBe(3);
    },
  );

  it('shows the error toast and no periods when the offer cannot be loaded', async () => {
    service.state.pathStatus['/packages'] = 500;
    await mountSheet();
    expect(wrapper!.findAll('[data-testid^="pay-period-"]')).toEqual([]);
    expect(toasts.map((t) => t.text)).toEqual([
      'Getting the packages failed, please try again later',
    ]);
  });
});
