// The connect state machine of the main page: 0 not connected, 1 connecting, 2 connected,
// 3 disconnecting. Connected is only ever set from the tunnel's own event. Each connect is an
// attempt with its own id; events and command outcomes of an attempt that was stopped or
// replaced are only logged.
import { ref, watch, type Ref } from 'vue';
import { api } from '@/api/client';
import { useProxyMode } from '@/composables/useProxyMode';
import { showModal } from '@/composables/useDialog';
import { toast } from '@/composables/useToast';
import { currentLocaleCode } from '@/composables/useLocale';
import {
  disableRouteRule,
  enableRouteRule,
  hostErrorText,
  startProxy,
  stopProxy,
  stopsSettled,
  type ProxyConfig,
} from '@/host';
import { t } from '@/i18n';
import {
  BusinessType,
  ConnectionResult,
  ConnectionType,
  getApiBaseUrl,
  reportConnectionLog,
} from '@/request';
import { getRulePath } from '@/rules/rulePath';
import { useHomeStore } from '@/stores/home';
import { useInitStore } from '@/stores/init';
import { usePackageStore } from '@/stores/package';
import { ProxyMode } from '@/stores/proxyMode';
import { useUsageStore } from '@/stores/usage';
import { useVersionStore } from '@/stores/version';
import { nextPaint } from '@/utils/afterPaint';
import { escapeHtml } from '@/utils/escapeHtml';
import { getToken } from '@/utils/storage';
import { openPaySheet } from '@/composables/usePaySheet';
import { FALLBACK_TO_AUTO_TEXT, type AttemptDialogApi } from './attemptDialog';
import { buildDeviceInfo } from './deviceInfo';
import {
  AUTH_ERROR_MARK,
  CONNECT_FAILED_MARK,
  failureAccessDomain,
  failureErrorText,
  failureReportMessage,
  payloadData,
} from './failurePayload';
import { mapServerUrls } from './serverUrls';

export const ConnectState = {
  DISCONNECTED: 0,
  CONNECTING: 1,
  CONNECTED: 2,
  DISCONNECTING: 3,
} as const;
export type ConnectState = (typeof ConnectState)[keyof typeof ConnectState];

export const DISCONNECT_DELAY_MS = 1000;

/** The time failure reports are stamped with; tests fix it. */
export const connectClock = { now: (): Date => new Date() };

interface Attempt {
  id: number;
  servers: string[];
  failed: string[];
}

export interface ConnectFlowDeps {
  dialog: () => AttemptDialogApi | null;
  /** Restarts the synchronisation, with the node that connected or without one. */
  startSync: (nodeId?: number | string) => void;
}

export function useConnectFlow(deps: ConnectFlowDeps) {
  const state: Ref<ConnectState> = ref(ConnectState.DISCONNECTED);
  const busy = ref(false);
  const restarting = ref(false);
  const downloadText = ref('0 B/s');
  const uploadText = ref('0 B/s');
  const home = useHomeStore();
  // Stores the first picture does not show are created on first use, after it is drawn.
  const usage = () => useUsageStore();
  const packageStore = () => usePackageStore();
  const initStore = () => useInitStore();
  const versionStore = () => useVersionStore();
  const { currentProxyMode } = useProxyMode();
  let attempt: Attempt | null = null;
  let attemptSeq = 0;
  let disconnectTimer: ReturnType<typeof setTimeout> | null = null;
  // Every start of the page sends a stop once its listeners are set up (stopAtStart). A connect
  // asked for before that stop has answered (a press at first paint) waits for it, so the stop
  // can neither end that connect's tunnel nor take the page back from it.
  let startStopAnswered!: () => void;
  const startStopDone = new Promise<void>((resolve) => (startStopAnswered = resolve));

  const live = () =>
    state.value === ConnectState.CONNECTING || state.value === ConnectState.CONNECTED;
  const dialog = () => deps.dialog();

  watch(state, (s) => usage().setStatus(s === ConnectState.CONNECTED));

  async function connect(): Promise<void> {
    busy.value = true;
    state.value = ConnectState.CONNECTING;
    const location = home.currentLocation;
    const nodes = location?.node ?? [];
    if (!location?.loc || nodes.length === 0) {
      state.value = ConnectState.DISCONNECTED;
      busy.value = false;
      return;
    }
    const mine: Attempt = { id: ++attemptSeq, servers: [], failed: [] };
    attempt = mine;
    // The press's own frame shows only "connecting"; the dialog, the command and what it needs
    // come once that frame is drawn, unless the attempt was stopped or replaced, or has already
    // ended, by then. A stop still on its way (the one of every start) answers first: sent
    // after it, the start cannot be ended by it.
    await Promise.all([nextPaint(), startStopDone]);
    await stopsSettled();
    if (attempt !== mine || state.value !== ConnectState.CONNECTING) return;
    dialog()?.startConnect(nodes.length);
    let config: ProxyConfig;
    try {
      const rulePath = await getRulePath();
      mine.servers = mapServerUrls(
        nodes.map((n) => String(n.url ?? '')),
        usage().currentProtocol,
      );
      const smart = currentProxyMode.value === ProxyMode.SMART;
      config = {
        server: mine.servers.join(','),
        token: getToken() ?? '',
        dev: false,
        globalmode: !smart,
        rule: smart ? rulePath : '',
        api_domain: getApiBaseUrl() ?? '',
      };
    } catch (err) {
      startRejected(mine, err);
      return;
    }
    if (attempt !== mine) return;
    try {
      await startProxy(config);
      if (attempt !== mine) {
        console.info(`start_proxy of attempt ${mine.id} ended after it was stopped`);
        return;
      }
      restarting.value = false;
      busy.value = false;
    } catch (err) {
      startRejected(mine, err);
    }
  }

  function startRejected(mine: Attempt, err: unknown): void {
    const text = hostErrorText(err);
    if (attempt !== mine) {
      console.info(`start_proxy of attempt ${mine.id} (stopped): ${text}`);
      return;
    }
    console.error('start_proxy failed:', text);
    attempt = null;
    // The attempt dialog has no close icon: left open it would block the page.
    dialog()?.connectFailed(text);
    showModal({
      title: t('common.tip'),
      content: escapeHtml(t('main.startFailedPleaseRestartSoftware') + text),
    });
    state.value = ConnectState.DISCONNECTED;
    busy.value = false;
    restarting.value = false;
  }

  /**
   * Resolves true when the tunnel was stopped. `atStart`: the page's start-up stop, which ends no
   * attempt: any connect the user asks for is newer than it.
   */
  async function disconnect(atStart = false): Promise<boolean> {
    busy.value = true;
    const before = attempt;
    const seqAtStop = atStart ? 0 : attemptSeq;
    if (!atStart) attempt = null;
    usage().setStatus(false);
    downloadText.value = '0 B/s';
    uploadText.value = '0 B/s';
    // A connect asked for while the stop was on its way is the newer command: the stop's
    // answer, whatever it is, must not take the page back from it.
    const overtaken = () => attemptSeq !== seqAtStop;
    try {
      await stopProxy();
    } catch (err) {
      console.error('stop_proxy failed:', hostErrorText(err));
      if (overtaken()) throw err;
      attempt = before;
      busy.value = false;
      restarting.value = false;
      if (state.value === ConnectState.CONNECTED) usage().setStatus(true);
      throw err;
    }
    if (overtaken()) {
      console.info('stop_proxy answered after a newer connect: the connect goes on');
    } else {
      state.value = ConnectState.DISCONNECTED;
      restarting.value = false;
      busy.value = false;
    }
    // A connection that came up meanwhile has started its own synchronisation, with its node.
    if (state.value !== ConnectState.CONNECTED) deps.startSync();
    home
      .getServerLocationList()
      .catch((err: unknown) => console.warn('node list not loaded:', hostErrorText(err)));
    return true;
  }

  /** A stop whose failure is only logged (mount, bus messages, failed attempts). */
  function stop(): Promise<boolean> {
    return disconnect().catch(() => false);
  }

  /** The stop of every start of the page (see startStopDone); its failure is only logged. */
  function stopAtStart(): Promise<boolean> {
    return disconnect(true)
      .catch(() => false)
      .finally(startStopAnswered);
  }

  async function restart(): Promise<void> {
    restarting.value = true;
    if (!(await stop())) return;
    await connect();
  }

  function press(): void {
    if (!home.currentLocation) return;
    switch (state.value) {
      case ConnectState.DISCONNECTED:
        if (restarting.value) {
          showModal({
            title: t('common.tip'),
            content: escapeHtml(t('main.restartingProxyPleaseTryAgainLater')),
          });
          return;
        }
        void connect();
        return;
      case ConnectState.CONNECTING:
        void stop();
        return;
      case ConnectState.CONNECTED:
        state.value = ConnectState.DISCONNECTING;
        disconnectTimer = setTimeout(() => {
          disconnectTimer = null;
          disconnect().catch((err: unknown) => {
            // Left in "disconnecting", no press would ever act again.
            state.value = ConnectState.CONNECTED;
            toast.error(hostErrorText(err));
          });
        }, DISCONNECT_DELAY_MS);
        return;
      default:
        return;
    }
  }

  function onLog(payload: string): void {
    const text = String(payload);
    if (text.includes(CONNECT_FAILED_MARK)) onServerFailed(text);
    if (text.includes(AUTH_ERROR_MARK)) {
      void stop().then(showUpgrade);
    }
    console.info(text);
  }

  function onServerFailed(payload: string): void {
    const data = payloadData(payload);
    const mine = attempt;
    if (mine) {
      mine.failed.push(payload);
      dialog()?.nextConnect();
      if (mine.failed.length >= mine.servers.length) {
        dialog()?.connectFailed(payload);
        if (live()) {
          showModal({
            title: t('common.tip'),
            content: escapeHtml(
              t('main.startFailedPleaseRestartSoftware') + failureErrorText(data),
            ),
          });
          void stop();
        }
        if (usage().currentProtocol !== 'auto') {
          usage().setProtocol('auto');
          toast.warning(FALLBACK_TO_AUTO_TEXT);
        }
        mine.failed = [];
      }
    }
    void reportConnectionLog(
      failureAccessDomain(data),
      '',
      failureReportMessage(data, connectClock.now()),
      ConnectionType.DIRECT,
      ConnectionResult.FAILED,
      BusinessType.WSS,
    );
  }

  function showUpgrade(): void {
    const packageType = packageStore().packageName;
    showModal({
      title: t('main.pleaseUpgradePackage'),
      content: escapeHtml(
        t(packageStore().isFree ? 'main.freeUpgradeImprovement' : 'main.paidUpgradeImprovement', {
          packageType,
        }),
      ),
      okText: t('main.upgrade'),
      cancelText: t('common.cancel'),
      onOk: () => openPaySheet(),
    });
  }

  function onConnected(payload: string): void {
    const host = String(payload);
    if (!attempt || state.value !== ConnectState.CONNECTING) {
      console.info(`tunnel-connected (${host}) with no attempt connecting: ignored`);
      return;
    }
    dialog()?.connectSuccess();
    restarting.value = false;
    state.value = ConnectState.CONNECTED;
    void registerDevice(host);
    if (initStore().isNeedReInit) void reinit();
    const node = (home.currentLocation?.node ?? []).find((n) => String(n.url ?? '').includes(host));
    if (node) deps.startSync(node.id);
  }

  async function registerDevice(host: string): Promise<void> {
    try {
      const device_info = await buildDeviceInfo(versionStore().version, host, currentLocaleCode());
      const answer = await api.tokenDeviceInfoSet({ device_info });
      if (answer.code !== 200) console.warn(`device registration answered ${answer.code}`);
    } catch (err) {
      console.warn('device registration failed:', hostErrorText(err));
    }
  }

  async function reinit(): Promise<void> {
    try {
      const { locList } = await initStore().initClient();
      home.saveServerLocationList(locList);
      await packageStore().refreshPackageData();
    } catch (err) {
      console.warn('start-up data not reloaded:', hostErrorText(err));
    }
  }

  async function applyRules(smart: boolean): Promise<void> {
    try {
      if (smart) await enableRouteRule(await getRulePath());
      else await disableRouteRule();
    } catch (err) {
      console.warn(`${smart ? 'enable' : 'disable'}_route_rule failed:`, hostErrorText(err));
    }
  }

  watch(currentProxyMode, (mode, old) => {
    if (mode !== old && live()) void applyRules(mode === ProxyMode.SMART);
  });

  function onRuleListReset(message: string): void {
    if (message === 'resetRuleList' && live() && currentProxyMode.value === ProxyMode.SMART)
      void applyRules(true);
  }

  function onReconnectRequest(): void {
    if (live()) void restart();
  }

  function dispose(): void {
    if (disconnectTimer !== null) clearTimeout(disconnectTimer);
    disconnectTimer = null;
  }

  return {
    state,
    busy,
    restarting,
    downloadText,
    uploadText,
    connect,
    disconnect,
    stop,
    stopAtStart,
    restart,
    press,
    onLog,
    onConnected,
    onRuleListReset,
    onReconnectRequest,
    dispose,
  };
}
