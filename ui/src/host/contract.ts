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

/** Arguments of the commands the request layer sends. */
export interface OptimizeCloudflareIpArgs {
  domain: string;
  port: number;
  testTimeout: number;
  maxIps: number;
  cacheTtl: number;
  disableCache: boolean;
}

export interface OptimizedIp {
  ip: string;
  latency?: number;
}

export interface CfProxyRequestArgs {
  url: string;
  cfIp: string;
  method: string;
  body?: string;
  headers?: Record<string, string>;
}

/** What `cf_proxy_request` resolves with, as JSON text. */
export interface CfProxyAnswer {
  body: string;
  status: number;
  statusText: string;
}
