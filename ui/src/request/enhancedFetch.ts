// Every call to the account service. A host that cannot be reached is tried again through a
// Cloudflare edge address, then the next API host takes over; see the README for the sequence.
import { cfProxyRequest, hostErrorText, optimizeCloudflareIp } from '@/host';
import type { CfProxyRequestArgs, CfProxyResponse, IpTestResult } from '@/host';
import { currentLocaleCode } from '@/composables/useLocale';
import { getToken, removeToken } from '@/utils/storage';
import { isConnectError } from './connectError';
import { handleEncryptedResponse } from './encrypted';
import { acquireFailover, releaseFailover } from './failoverFlag';
import { getApiBaseUrl, getApiHostList, removeApiHostHead } from './hostList';
import { NO_OPTIMIZED_IP, UNAUTHORIZED, timeoutText } from './texts';

export type RequestBody =
  string | Record<string, unknown> | FormData | Blob | ArrayBuffer | Uint8Array<ArrayBuffer>;

export interface RequestOptions {
  method?: string;
  headers?: Record<string, string>;
  body?: RequestBody;
}

/** Limits of one attempt (direct request, and the relay as a whole), fixed by the build. */
export const attemptLimits = {
  requestMs: __REQUEST_TIMEOUT_MS__,
  uploadMs: __UPLOAD_TIMEOUT_MS__,
};

/** Where the connection reports go: a request to it never causes a report, nor a sign-out. */
export const REPORT_PATH = '/report-connection-log';

/** Told of every success of a request that is not a report: the host that answered, and the
 *  hosts its failover gave up on with the last error. The reports listen (report.ts), so the
 *  layer that sends them does not depend on them. */
export type SuccessListener = (host: string, deadHosts: string[], lastError: unknown) => void;

let successListener: SuccessListener = () => {};

export function onRequestSucceeded(listener: SuccessListener): void {
  successListener = listener;
}

/** How a 401 leaves the page; a whole-page load, so every store starts afresh signed out. */
export const pageNavigation = {
  toLogin(): void {
    window.location.assign('/login');
  },
};

const OPTIMIZER_ARGS = {
  port: 443,
  testTimeout: 2000,
  maxIps: 100,
  cacheTtl: 3600,
  disableCache: false,
};

// Statuses a Response must be built without a body for.
const NULL_BODY_STATUSES = new Set([204, 205, 304]);

function isUpload(body: RequestBody | undefined): boolean {
  return (
    body instanceof FormData ||
    body instanceof Blob ||
    body instanceof ArrayBuffer ||
    body instanceof Uint8Array
  );
}

function isRelayable(
  body: RequestBody | undefined,
): body is string | Record<string, unknown> | undefined {
  return !isUpload(body);
}

function directBody(body: RequestBody | undefined): BodyInit | undefined {
  if (body === undefined || typeof body === 'string') return body;
  if (body instanceof FormData || body instanceof Blob || body instanceof ArrayBuffer) return body;
  if (body instanceof Uint8Array) return new Blob([body]);
  return JSON.stringify(body);
}

function limitFor(options: RequestOptions): number {
  return isUpload(options.body) ? attemptLimits.uploadMs : attemptLimits.requestMs;
}

async function fetchDirect(url: string, options: RequestOptions, headers: Record<string, string>) {
  const limit = limitFor(options);
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), limit);
  try {
    const init: RequestInit = {
      method: options.method ?? 'GET',
      headers,
      signal: controller.signal,
    };
    const body = directBody(options.body);
    if (body !== undefined) init.body = body;
    return await fetch(url, init);
  } catch (err) {
    if (controller.signal.aborted) throw new Error(timeoutText(limit), { cause: err });
    throw err;
  } finally {
    clearTimeout(timer);
  }
}

function withLimit<T>(work: Promise<T>, limit: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const expired = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(timeoutText(limit))), limit);
  });
  return Promise.race([work, expired]).finally(() => clearTimeout(timer));
}

function asError(err: unknown): Error {
  return err instanceof Error ? err : new Error(hostErrorText(err));
}

const REASON_PHRASE = /^[\t\x20-\x7e\x80-\xff]*$/;

/** The relay's {body, status, statusText} as a Response; a status no Response can carry fails. */
export function relayedResponse(text: string): Response {
  const answer = JSON.parse(text) as Partial<CfProxyResponse>;
  const status = Number(answer.status);
  if (!Number.isInteger(status) || status < 200 || status > 599) {
    throw new Error(`relayed answer has an invalid HTTP status: ${String(answer.status)}`);
  }
  const statusText =
    typeof answer.statusText === 'string' && REASON_PHRASE.test(answer.statusText)
      ? answer.statusText
      : '';
  const body = NULL_BODY_STATUSES.has(status) ? null : String(answer.body ?? '');
  return new Response(body, {
    status,
    statusText,
    headers: { 'Content-Type': 'application/json' },
  });
}

async function relay(url: string, options: RequestOptions, headers: Record<string, string>) {
  let ips: IpTestResult[];
  try {
    ips = await optimizeCloudflareIp({ domain: new URL(url).hostname, ...OPTIMIZER_ARGS });
  } catch (err) {
    throw asError(err);
  }
  const cfIp = Array.isArray(ips) ? ips[0]?.ip : undefined;
  if (!cfIp) throw new Error(NO_OPTIMIZED_IP);
  const args: CfProxyRequestArgs = {
    url,
    cfIp,
    method: (options.method ?? 'GET').toUpperCase(),
    headers,
  };
  if (options.body !== undefined) {
    args.body = typeof options.body === 'string' ? options.body : JSON.stringify(options.body);
  }
  let text: string;
  try {
    text = await cfProxyRequest(args);
  } catch (err) {
    throw asError(err);
  }
  return relayedResponse(text);
}

/** One attempt: directly, and on a connection error once through the edge relay. */
export async function enhancedFetchCore(
  url: string,
  options: RequestOptions = {},
): Promise<Response> {
  const headers: Record<string, string> = { ...options.headers, locale: currentLocaleCode() };
  try {
    return await fetchDirect(url, options, headers);
  } catch (err) {
    if (!isConnectError(err)) throw err;
  }
  if (!isRelayable(options.body)) return fetchDirect(url, options, headers);
  return withLimit(relay(url, options, headers), attemptLimits.requestMs);
}

function carriesStoredToken(options: RequestOptions): boolean {
  const token = getToken();
  if (!token || !options.headers) return false;
  return Object.entries(options.headers).some(
    ([name, value]) => name.toLowerCase() === 'authorization' && value === `Bearer ${token}`,
  );
}

/** The base a URL was built on (an entry of the list it starts with), if any. */
function baseOf(url: string): string | undefined {
  return [...getApiHostList()]
    .sort((a, b) => b.length - a.length)
    .find((base) => url.startsWith(base));
}

/** The same request against another base: its path below the old base, or scheme, host and
 *  port taken from the new one with path and query kept. */
export function rebaseUrl(url: string, oldBase: string | undefined, newBase: string): string {
  if (oldBase && url.startsWith(oldBase)) return newBase + url.slice(oldBase.length);
  const target = new URL(url);
  const head = new URL(newBase);
  target.protocol = head.protocol;
  target.host = head.host;
  return target.toString();
}

let inFlight = 0;

/** No request of the layer is running (tests wait for it between cases). */
export function requestsInFlight(): number {
  return inFlight;
}

export async function enhancedFetch(url: string, options: RequestOptions = {}): Promise<Response> {
  inFlight += 1;
  try {
    return await runSequence(url, options);
  } finally {
    inFlight -= 1;
  }
}

async function runSequence(url: string, options: RequestOptions): Promise<Response> {
  const isReport = new URL(url).pathname.endsWith(REPORT_PATH);
  const deadHosts: string[] = [];
  let lastError: unknown = null;
  let sequence: symbol | null = null;
  let current = url;
  let currentBase = baseOf(url);
  try {
    for (;;) {
      const host = new URL(current).hostname;
      let response: Response;
      try {
        response = await enhancedFetchCore(current, options);
      } catch (err) {
        if (!isConnectError(err) || getApiHostList().length === 0) throw err;
        if (sequence === null) {
          sequence = Symbol('failover');
          await acquireFailover(sequence);
        } else {
          removeApiHostHead();
        }
        deadHosts.push(host);
        lastError = err;
        const head = getApiBaseUrl();
        if (!head) throw err;
        current = rebaseUrl(current, currentBase, head);
        currentBase = head;
        continue;
      }
      if (response.status === 401 && !isReport && carriesStoredToken(options)) {
        removeToken();
        pageNavigation.toLogin();
        throw new Error(UNAUTHORIZED);
      }
      if (!isReport) successListener(host, deadHosts, lastError);
      return await handleEncryptedResponse(response);
    }
  } finally {
    if (sequence !== null) releaseFailover(sequence);
  }
}
