// A scripted stand-in for the desktop shell, implementing the same bridge as the real shim.
// Vitest installs it on window directly; the browser tests inject it (bundled) before the page's
// scripts. Every call is logged; unknown names are rejected as the shell does.
import type { HostBridge } from '../../src/host/contract';
import { textOf } from '../../src/utils/textOf';

export interface CallRecord {
  name: string;
  args: Record<string, unknown>;
  time: number;
}

export interface RelayRequest {
  edgeAddress: string;
  url: string;
  method: string;
  headers?: Record<string, string>;
  body?: string;
}

export interface RelayAnswer {
  status: number;
  statusText: string;
  body: string;
}

/** Sends a relayed request to the fake service's edge listener (Node in Vitest, through the
 *  browser test's proxy in the page). Rejects with the relay's texts ("connect error …"). */
export type RelayTransport = (request: RelayRequest) => Promise<RelayAnswer>;

export interface StartProxyScript {
  /** "all-logs" lines emitted before the call settles. */
  logs?: string[];
  /** Payload of "tunnel-connected", emitted before the call settles (none when absent). */
  connected?: string;
  /** Settle after this long (a stop meanwhile does not cancel it). */
  delayMs?: number;
  /** Reject with this text instead of resolving. */
  error?: string;
}

export interface FakeHostOptions {
  os?: { type: string; arch: string; version: string };
  /** The system locale; null: cannot be read; the text 'throw': the call fails. */
  locale?: string | null;
  hostname?: string;
  appVersion?: string;
  /** Results of optimize_cloudflare_ip; 'none' rejects "No working Cloudflare IPs found". */
  edgeIps?: Array<{ ip: string; latency?: number }> | 'none';
  relay?: RelayTransport;
  /** Limit of one relayed request (the desktop's relay has its own). */
  relayTimeoutMs?: number;
  startProxy?: StartProxyScript;
  /** Scripts of successive start_proxy calls, one each; `startProxy` serves once they run out. */
  startProxyScripts?: StartProxyScript[];
  /** stop_proxy rejects with this text. */
  stopProxyError?: string;
  /** stop_proxy answers only when the test calls `releaseStops` (a slow stop, without timing). */
  holdStops?: boolean;
  /** Accelerators the system refuses to register (another program holds them). */
  refusedShortcuts?: string[];
  /** open_url rejects with this text (the system has no handler). */
  openUrlError?: string;
  uploadSpeed?: number;
  downloadSpeed?: number;
  /** node_speed_test: "units-event" payloads in this order, then the result text. */
  speedTestEvents?: string[];
  speedTestResult?: string;
  optimizerDelayMs?: number;
  /** Files under the application directories, by absolute path. */
  files?: Record<string, string>;
  /** Writes settle after this long. */
  writeDelayMs?: number;
  payloadKeyHex?: string;
}

/** What the desktop side answers a start that a stop (or a newer start) overtook. */
export const START_CANCELLED = '启动已取消: 连接已被停止或被新的连接取代';

export const DEFAULT_PAYLOAD_KEY_HEX = '3b70c1e95fa6d208b4c7e31f9a05d6b2';
export const APP_ROOT = '/home/user/.local/share/com.ostrand.app';
const DIRECTORIES: Record<string, string> = {
  AppData: APP_ROOT,
  AppConfig: '/home/user/.config/com.ostrand.app',
  AppCache: '/home/user/.cache/com.ostrand.app',
  AppLog: '/home/user/.local/share/com.ostrand.app/logs',
};

type Handler = (args: Record<string, unknown>) => unknown;

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function hexToBytes(hex: string): Uint8Array<ArrayBuffer> {
  if (hex.length % 2 !== 0 || /[^0-9a-fA-F]/.test(hex)) {
    throw '16进制解码失败: invalid hex text';
  }
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return out;
}

function normalize(path: string): string | null {
  const parts: string[] = [];
  for (const part of path.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') {
      if (parts.length === 0) return null;
      parts.pop();
    } else parts.push(part);
  }
  return `/${parts.join('/')}`;
}

export class FakeHost {
  readonly calls: CallRecord[] = [];
  readonly files = new Map<string, string>();
  readonly opened: string[] = [];
  readonly shortcuts = new Set<string>();
  exitCode: number | null = null;
  proxyRunning = false;
  /** Counts stops and starts, so a start can tell it was overtaken. */
  private proxyGeneration = 0;
  private listeners = new Map<string, Set<(payload: unknown) => void>>();
  private heldStops: Array<() => void> = [];
  private handlers: Record<string, Handler>;

  constructor(public options: FakeHostOptions = {}) {
    for (const [path, text] of Object.entries(options.files ?? {})) this.files.set(path, text);
    this.handlers = this.makeHandlers();
  }

  /** The bridge object the page sees as window.__OSTRAND_HOST__. */
  bridge(): HostBridge {
    return {
      invoke: (name, args = {}) => this.invoke(name, args),
      listen: (event, handler) => {
        let set = this.listeners.get(event);
        if (!set) this.listeners.set(event, (set = new Set()));
        set.add(handler);
        return Promise.resolve(() => {
          set.delete(handler);
        });
      },
      os: this.options.os ?? { type: 'linux', arch: 'x86_64', version: '12' },
    };
  }

  install(target: { __OSTRAND_HOST__?: HostBridge } = window): void {
    target.__OSTRAND_HOST__ = this.bridge();
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
  }

  /** Lets every held stop_proxy answer, in the order they were sent. */
  releaseStops(): void {
    for (const answer of this.heldStops.splice(0)) answer();
  }

  /** Events the page listens to now. */
  listening(): string[] {
    return [...this.listeners].filter(([, set]) => set.size > 0).map(([event]) => event);
  }

  callsOf(name: string): CallRecord[] {
    return this.calls.filter((c) => c.name === name);
  }

  invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ name, args: structuredClone(args), time: Date.now() });
    const handler = this.handlers[name];
    // As the host: a failing command, even one that fails at once, answers with a rejection.
    return new Promise((resolve) => {
      if (!handler) throw `Command ${name} not found`;
      resolve(handler(args));
    });
  }

  private resolvePath(args: Record<string, unknown>): string {
    const path = textOf(args.path);
    const base = args.baseDir === undefined ? null : DIRECTORIES[textOf(args.baseDir)];
    if (args.baseDir !== undefined && !base) throw `invalid baseDir: ${textOf(args.baseDir)}`;
    if (!base && !path.startsWith('/')) throw `forbidden path: ${path}`;
    const full = normalize(base ? `${base}/${path}` : path);
    const inside =
      full !== null &&
      Object.values(DIRECTORIES).some((d) => full === d || full.startsWith(`${d}/`));
    if (!inside) throw `forbidden path: ${path}`;
    return full;
  }

  private async relay(args: Record<string, unknown>): Promise<string> {
    const cfIp = textOf(args.cfIp);
    if (!/^\d{1,3}(\.\d{1,3}){3}$/.test(cfIp) && !cfIp.includes(':')) throw `invalid cfIp: ${cfIp}`;
    const transport = this.options.relay;
    if (!transport) throw 'connect error: no relay transport';
    const request: RelayRequest = {
      edgeAddress: cfIp,
      url: String(args.url),
      method: String(args.method),
    };
    if (args.headers) request.headers = args.headers as Record<string, string>;
    if (typeof args.body === 'string') request.body = args.body;
    const limit = this.options.relayTimeoutMs ?? 5000;
    const answer = await Promise.race([
      transport(request).catch((err: unknown) => {
        throw err instanceof Error ? err.message : String(err);
      }),
      sleep(limit).then(() => {
        throw `request to ${request.url} timeout`;
      }),
    ]);
    return JSON.stringify(answer);
  }

  private async decrypt(args: Record<string, unknown>): Promise<string> {
    const bytes = hexToBytes(textOf(args.encryptedData));
    if (bytes.length < 28) throw '无效的加密数据';
    const key = await crypto.subtle.importKey(
      'raw',
      hexToBytes(this.options.payloadKeyHex ?? DEFAULT_PAYLOAD_KEY_HEX),
      'AES-GCM',
      false,
      ['decrypt'],
    );
    try {
      const plain = await crypto.subtle.decrypt(
        { name: 'AES-GCM', iv: bytes.slice(0, 12), tagLength: 128 },
        key,
        bytes.slice(12),
      );
      return new TextDecoder('utf-8', { fatal: true }).decode(plain);
    } catch {
      throw '解密失败: authentication failed';
    }
  }

  private makeHandlers(): Record<string, Handler> {
    const o = this.options;
    return {
      'plugin:app|version': () => o.appVersion ?? '1.4.42',
      'plugin:app|name': () => 'Velkora',
      'plugin:app|identifier': () => 'com.ostrand.app',
      'plugin:app|shell_version': () => 'fake',
      'plugin:path|resolve_directory': (a) => {
        const dir = DIRECTORIES[String(a.directory)];
        if (!dir) throw `unknown directory: ${String(a.directory)}`;
        return dir;
      },
      'plugin:fs|read_text_file': (a) => {
        const path = this.resolvePath(a);
        const text = this.files.get(path);
        if (text === undefined)
          throw `failed to read ${path}: No such file or directory (os error 2)`;
        return text;
      },
      'plugin:fs|write_text_file': async (a) => {
        const path = this.resolvePath(a);
        if (o.writeDelayMs) await sleep(o.writeDelayMs);
        this.files.set(path, textOf(a.contents));
        return null;
      },
      'plugin:fs|read_file': (a) => {
        const text = this.files.get(this.resolvePath(a));
        if (text === undefined) throw 'No such file or directory (os error 2)';
        return btoa(unescape(encodeURIComponent(text)));
      },
      'plugin:fs|write_file': async (a) => {
        const path = this.resolvePath(a);
        if (o.writeDelayMs) await sleep(o.writeDelayMs);
        this.files.set(path, decodeURIComponent(escape(atob(textOf(a.data)))));
        return null;
      },
      'plugin:fs|exists': (a) => this.files.has(this.resolvePath(a)),
      'plugin:fs|mkdir': (a) => {
        this.resolvePath(a);
        return null;
      },
      'plugin:os|locale': () => {
        if (o.locale === 'throw') throw 'locale unavailable';
        return o.locale === undefined ? 'en-US' : o.locale;
      },
      'plugin:os|hostname': () => o.hostname ?? 'fake-host',
      'plugin:os|os_type': () => (o.os ?? { type: 'linux' }).type,
      'plugin:os|arch': () => (o.os ?? { arch: 'x86_64' }).arch,
      'plugin:os|version': () => (o.os ?? { version: '12' }).version,
      'plugin:os|family': () => 'unix',
      'plugin:os|platform': () => (o.os ?? { type: 'linux' }).type,
      'plugin:os|exe_extension': () => '',
      'plugin:opener|open_url': (a) => {
        const url = textOf(a.url);
        if (!/^(https?:|mailto:|tel:)/.test(url)) throw `${url} not allowed`;
        if (o.openUrlError !== undefined) throw o.openUrlError;
        this.opened.push(url);
        return null;
      },
      'plugin:process|exit': (a) => {
        this.exitCode = Number(a.code);
        return null;
      },
      'plugin:global-shortcut|register': (a) => {
        if (o.refusedShortcuts?.includes(String(a.shortcut)))
          throw `shortcut ${String(a.shortcut)} is held by another program`;
        this.shortcuts.add(String(a.shortcut));
        return null;
      },
      'plugin:global-shortcut|unregister': (a) => {
        this.shortcuts.delete(String(a.shortcut));
        return null;
      },
      'plugin:global-shortcut|is_registered': (a) => this.shortcuts.has(String(a.shortcut)),
      start_proxy: async () => {
        const script = o.startProxyScripts?.shift() ?? o.startProxy ?? { connected: 'connected' };
        const generation = ++this.proxyGeneration;
        // The core reports failures and the connection before the call returns.
        for (const line of script.logs ?? []) this.emit('all-logs', line);
        if (script.connected !== undefined) this.emit('tunnel-connected', script.connected);
        this.proxyRunning = script.error === undefined;
        if (script.delayMs) await sleep(script.delayMs);
        if (generation !== this.proxyGeneration) throw START_CANCELLED;
        if (script.error !== undefined) throw script.error;
        return null;
      },
      stop_proxy: async () => {
        if (o.holdStops) await new Promise<void>((answer) => this.heldStops.push(answer));
        if (o.stopProxyError !== undefined) throw o.stopProxyError;
        this.proxyGeneration += 1;
        this.proxyRunning = false;
        return null;
      },
      check_proxy_status: () => this.proxyRunning,
      get_connect_status: () => (this.proxyRunning ? 2 : 0),
      get_proxy_status_info: () => (this.proxyRunning ? 'Connected' : 'Disconnected'),
      get_upload_speed: () => o.uploadSpeed ?? 1024,
      get_download_speed: () => o.downloadSpeed ?? 4096,
      node_speed_test: async () => {
        for (const event of o.speedTestEvents ?? []) {
          await sleep(1);
          this.emit('units-event', event);
        }
        return o.speedTestResult ?? '[]';
      },
      net_reach_test: () => '{"reachable":true}',
      enable_route_rule: (a) => {
        const path = textOf(a.rulePath);
        if (!this.files.has(path)) throw `read rule file failed: ${path}`;
        return null;
      },
      disable_route_rule: () => null,
      optimize_cloudflare_ip: async () => {
        if (o.optimizerDelayMs) await sleep(o.optimizerDelayMs);
        if (o.edgeIps === 'none') throw 'No working Cloudflare IPs found';
        return o.edgeIps ?? [{ ip: '127.0.0.1', latency: 12 }];
      },
      get_optimized_ip: () => (o.edgeIps === 'none' ? '' : (o.edgeIps?.[0]?.ip ?? '127.0.0.1')),
      get_all_optimized_ips: () =>
        o.edgeIps === 'none' ? [] : (o.edgeIps ?? [{ ip: '127.0.0.1' }]),
      clear_ip_cache: () => null,
      cf_proxy_request: (a) => this.relay(a),
      decrypt_response: (a) => this.decrypt(a),
      encrypt_data: () => {
        throw 'encrypt_data is not scripted';
      },
      set_system_proxy: () => null,
      unset_system_proxy: () => null,
      get_system_proxy_status: () => false,
      get_system_proxy_config: () => null,
    };
  }
}

export function createFakeHost(options: FakeHostOptions = {}): FakeHost {
  return new FakeHost(options);
}
