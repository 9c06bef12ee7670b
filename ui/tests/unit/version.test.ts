import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { closeModal, currentModal } from '@/composables/useDialog';
import {
  checkVersionManually,
  handOverCheckUpdate,
  isCheckingVersion,
} from '@/composables/useUpdateCheck';
import { setApiHostList } from '@/request';
import { clearApiHostListForTest } from '@/request/hostList';
import { useVersionStore } from '@/stores/version';
import { DOWNLOAD_PAGE_URL, hasUpdate, installUpdateCheck, useVersion } from '@/version/useVersion';
import { FakeHost } from '../fake-host/fakeHost';
import { FakeAccountService, freshPinia, hostFor, settleRequestLayer, waitFor } from './helpers';

const service = new FakeAccountService({ port: 18341, hosts: ['127.0.0.7'] });
beforeAll(() => service.start());
afterAll(() => service.stop());
afterEach(() => settleRequestLayer());

beforeEach(async () => {
  await service.reset();
  localStorage.clear();
  closeModal();
  freshPinia();
  clearApiHostListForTest();
  setApiHostList(service.baseUrls());
});

describe('getPlatform', () => {
  it.each([
    ['windows', 'x86_64', 'windows-x64'],
    ['macos', 'aarch64', 'macos-arm64'],
    ['macos', 'arm', 'macos-arm64'],
    ['macos', 'x86_64', 'macos-x64'],
    ['macos', 'riscv64', 'macos-x64'],
    ['linux', 'x86_64', null],
  ])('%s on %s → %s', (type, arch, platform) => {
    new FakeHost({ os: { type, arch, version: '1' } }).install(window);
    expect(useVersion().getPlatform()).toBe(platform);
  });
});

const INFO = {
  force: { need_update: false, latest_version: '2.0.0', update_info: { force_update: true } },
  need: {
    need_update: true,
    latest_version: '1.5.0',
    update_description: 'Faster <img src=x onerror="window.__ran=1"><b>links</b>',
    update_info: { force_update: false },
  },
  none: { need_update: false, latest_version: '1.4.42', update_info: { force_update: false } },
};

describe('hasUpdate', () => {
  it.each([
    ['force', 'init', 'The software needs to be updated to continue using', false],
    ['force', 'sync', 'The software needs to be updated to continue using', false],
    ['force', 'manual', 'The software needs to be updated to continue using', false],
    ['need', 'init', 'The software has a new version', true],
    ['need', 'sync', null, false],
    ['need', 'manual', 'The software has a new version', true],
    ['none', 'init', null, false],
    ['none', 'sync', null, false],
    ['none', 'manual', 'Already the latest version', false],
  ] as const)('%s in mode %s → %s (cancel %s)', (kind, mode, title, cancel) => {
    hasUpdate(INFO[kind], mode);
    expect(currentModal.value?.title ?? null).toBe(title);
    if (title) expect(Boolean(currentModal.value?.cancelText)).toBe(cancel);
  });

  it('writes the new version and keeps the description for the sanitizing dialog', () => {
    hasUpdate(INFO.need, 'init');
    expect(currentModal.value?.content).toBe(
      `New version: 1.5.0<br>${INFO.need.update_description}`,
    );
    hasUpdate({ ...INFO.need, latest_version: '<i>9</i>' }, 'init');
    expect(currentModal.value?.content?.startsWith('New version: &#60;i&#62;9')).toBe(true);
  });

  it.each([
    ['opened: the program ends with code 1', undefined, 1],
    ['refused: the program goes on', 'no handler', null],
  ])('forced update, download page %s', async (_name, openUrlError, exitCode) => {
    const host = new FakeHost(openUrlError ? { openUrlError } : {});
    host.install(window);
    hasUpdate(INFO.force, 'sync');
    currentModal.value?.onOk?.();
    await waitFor(
      () => host.callsOf('plugin:opener|open_url').length === 1,
      'the download page to be opened',
    );
    await new Promise((r) => setTimeout(r, 20));
    expect(host.callsOf('plugin:opener|open_url')[0]?.args.url).toBe(DOWNLOAD_PAGE_URL);
    expect(DOWNLOAD_PAGE_URL.endsWith('/#download')).toBe(true);
    expect(host.exitCode).toBe(exitCode);
  });

  it('ignores information that is not a record', () => {
    hasUpdate('update!', 'manual');
    hasUpdate(null, 'manual');
    expect(currentModal.value).toBeNull();
  });
});

describe('manual check', () => {
  it('sends the version and platform without a token and tells an up-to-date version', async () => {
    hostFor(service, { os: { type: 'windows', arch: 'x86_64', version: '10' } });
    localStorage.setItem('token', 'demo-token');
    useVersionStore().saveVersion('1.4.42');
    installUpdateCheck();
    const running = checkVersionManually();
    expect(isCheckingVersion.value).toBe(true);
    await running;
    expect(isCheckingVersion.value).toBe(false);
    expect(useVersionStore().isFirst).toBe(true);
    expect(currentModal.value?.title).toBe('Already the latest version');
    const [entry] = service.log.filter((e) => e.path === '/check-version-update');
    expect(entry?.query).toEqual({ version: '1.4.42', platform: 'windows-x64' });
    expect(entry?.headers.authorization).toBeUndefined();
    expect(entry?.headers.accept).toBe('application/json');
  });

  it('omits the platform where there is none, and a failed check shows nothing and clears the flag', async () => {
    hostFor(service);
    service.state.pathStatus['/check-version-update'] = 500;
    await useVersion().checkVersionUpdate();
    expect(
      service.log.find((e) => e.path === '/check-version-update')?.query.platform,
    ).toBeUndefined();
    service.state.rawAnswers['/check-version-update'] = { body: 'not json' };
    const running = useVersion().checkVersionUpdate();
    expect(isCheckingVersion.value).toBe(true);
    await running;
    expect(isCheckingVersion.value).toBe(false);
    expect(currentModal.value).toBeNull();
  });

  it("hands the main page's sync information on: an optional update only on the first answer", () => {
    installUpdateCheck();
    handOverCheckUpdate(INFO.need, 'sync');
    expect(currentModal.value).toBeNull();
    handOverCheckUpdate(INFO.need, 'init');
    expect(currentModal.value?.title).toBe('The software has a new version');
  });
});
