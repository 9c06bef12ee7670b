export const DEFAULT_PAYLOAD_KEY: string;
export function sealPayload(text: string, keyHex?: string): string;
export function openPayload(hex: string, keyHex?: string): string;

export interface Behaviour {
  mode: 'ok' | 'refuse' | 'hang' | 'delay' | 'status';
  delayMs?: number;
  status?: number;
}

export interface LogEntry {
  via: 'direct' | 'edge';
  host: string;
  method: string;
  path: string;
  query: Record<string, string>;
  headers: Record<string, string | string[] | undefined>;
  body: string;
  time: number;
}

export interface ServiceOptions {
  hosts?: string[];
  port?: number;
  edgeAddress?: string;
  edgePort?: number;
  payloadKey?: string;
  nodeUrls?: string[];
  cors?: boolean;
  encrypted?: boolean;
  notice?: { title: string; content: string } | null;
  siteApiHosts?: string | null;
}

export class FakeAccountService {
  constructor(options?: ServiceOptions);
  addresses: string[];
  port: number;
  edgeAddress: string;
  edgePort: number;
  state: Record<string, any>;
  log: LogEntry[];
  tokens: Map<string, { email: string }>;
  hostKey(address: string): string;
  baseUrls(): string[];
  edgeUrl(): string;
  start(): Promise<this>;
  stop(): Promise<void>;
  reset(): Promise<void>;
  setHost(address: string, behaviour: Behaviour): Promise<void>;
  setEdge(address: string, behaviour: Behaviour): void;
}

export function edgeRequest(
  edgeAddress: string,
  edgePort: number,
  request: { url: string; method: string; headers?: Record<string, string>; body?: string },
  timeoutMs?: number,
): Promise<{ status: number; statusText: string; body: string }>;
