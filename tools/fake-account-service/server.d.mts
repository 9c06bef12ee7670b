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

/** What the tests set to shape the service's answers (server.mjs says what each one does). */
export interface ServiceState {
  nodeUrls: string[];
  cors: boolean;
  encrypted: boolean;
  freePlan: boolean;
  allowanceUsedUp: boolean;
  update: 'none' | 'optional' | 'force';
  clientVersion: string;
  paymentSwitch: Record<string, string>;
  notice: { title: string; content: string } | null;
  siteApiHosts: string | null;
  inviteCodeRequired: boolean;
  /** The status answered by path instead of the path's answer. */
  pathStatus: Record<string, number>;
  rawAnswers: Record<string, { status?: number; body: string; contentType?: string }>;
  ruleGroups: unknown[];
  ruleHelpText: string;
  locations: unknown[] | null;
  tickets: unknown[] | null;
  rewards: unknown;
}

export class FakeAccountService {
  constructor(options?: ServiceOptions);
  addresses: string[];
  port: number;
  edgeAddress: string;
  edgePort: number;
  state: ServiceState;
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
