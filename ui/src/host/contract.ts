// The page side of the page ↔ host contract (shell/page-contract.md). The shell's shim and the
// fake host of the tests both implement HostBridge; nothing outside src/host/ touches it.

export interface HostOs {
  type: string;
  arch: string;
  version: string;
}

export interface HostBridge {
  /** Resolves with the command's JSON result (null for commands that only act); rejects with the
   *  host's error text, unchanged. Calls made before the channel is ready wait for it. */
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Registers a handler for a host event; resolves with a function that removes it. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  /** Placed at document creation, before any call. */
  os: HostOs;
}

/** The global the shim defines. */
export const BRIDGE_GLOBAL = '__OSTRAND_HOST__';

declare global {
  interface Window {
    __OSTRAND_HOST__?: HostBridge;
  }
}

/** Directories plugin paths may be resolved against. */
export type BaseDirectory = 'AppData' | 'AppConfig' | 'AppCache' | 'AppLog';

/** Host events and their payloads. */
export interface HostEvents {
  'tunnel-connected': string;
  'all-logs': string;
  'units-event': string;
  'protocol-received': string;
  'single-instance': { args: string[]; cwd: string };
  'deep-link://new-url': string[];
  'global-shortcut': { shortcut: string; state: 'Pressed' };
}

export type HostEventName = keyof HostEvents;

/** `start_proxy`'s `config`: every key optional; the page sends server, token, dev, globalmode,
 *  rule and api_domain. */
export interface ProxyConfig {
  /** The server URLs, joined by ",". */
  server?: string;
  cache?: number;
  token?: string;
  globalmode?: boolean;
  tunmodel?: boolean;
  dev?: boolean;
  /** Path of the rule file; the empty text leaves the host's rules as they are. */
  rule?: string;
  api_domain?: string;
}

/** Arguments of `optimize_cloudflare_ip`; the host has a default for every key but `domain`. */
export interface OptimizeCloudflareIpArgs {
  domain: string;
  port?: number;
  testTimeout?: number;
  maxIps?: number;
  testCount?: number;
  cacheTtl?: number;
  disableCache?: boolean;
}

/** The score of one edge address, as `optimize_cloudflare_ip` answers them (best first). */
export interface IpTestResult {
  ip: string;
  /** Milliseconds. */
  latency: number;
  success_rate: number;
  /** Unix seconds when the score was made. */
  timestamp: number;
  /** Lower is better. */
  score: number;
}

export interface CfProxyRequestArgs {
  url: string;
  /** An IPv4 or IPv6 address. */
  cfIp: string;
  method: string;
  body?: string;
  headers?: Record<string, string>;
}

/** What `cf_proxy_request` resolves with, as JSON text. */
export interface CfProxyResponse {
  body: string;
  status: number;
  statusText: string;
}
