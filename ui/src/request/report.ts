// Which API hosts worked and which did not, told to the service. Reports are fire-and-forget:
// their failures are logged and never reach the request that caused them.
import { getAppVersion, hostErrorText, osBasics } from '@/host';
import { getToken } from '@/utils/storage';
import { BusinessType, ConnectionResult, ConnectionType } from './enums';
import { errorMessage } from './connectError';
import { REPORT_PATH, enhancedFetch, onRequestSucceeded } from './enhancedFetch';
import { getApiBaseUrl, normalizeHostList, setApiHostList } from './hostList';
import { NO_API_HOST } from './texts';

export const SITE_CONFIG_HASH_PATH = '/get-site-config-to-hash';

export interface ConnectionLogRecord {
  access_domain: string;
  preferred_ip: string | null;
  message: string | null;
  connect_type: ConnectionType;
  connect_result: ConnectionResult;
  business_type: BusinessType;
  system: string;
  client_version: string;
}

let appVersion: Promise<string> | null = null;

function clientVersion(): Promise<string> {
  appVersion ??= getAppVersion().catch(() => {
    appVersion = null;
    return '';
  });
  return appVersion;
}

function systemText(): string {
  const os = osBasics();
  return `${os.type} ${os.arch} ${os.version}`;
}

export async function reportConnectionLog(
  accessDomain: string,
  preferredIp: string | null = null,
  message: string | null = null,
  connectType: ConnectionType = ConnectionType.CF_DIRECT,
  connectResult: ConnectionResult = ConnectionResult.FAILED,
  businessType: BusinessType = BusinessType.WSS,
): Promise<void> {
  try {
    const base = getApiBaseUrl();
    if (!base) throw new Error(NO_API_HOST);
    const record: ConnectionLogRecord = {
      access_domain: accessDomain,
      preferred_ip: preferredIp,
      message,
      connect_type: connectType,
      connect_result: connectResult,
      business_type: businessType,
      system: systemText(),
      client_version: await clientVersion(),
    };
    const headers: Record<string, string> = { 'Content-Type': 'application/json' };
    const token = getToken();
    if (token) headers.Authorization = `Bearer ${token}`;
    const response = await enhancedFetch(base + REPORT_PATH, {
      method: 'POST',
      headers,
      body: record as unknown as Record<string, unknown>,
    });
    if (!response.ok) console.warn(`connection report answered ${response.status}`);
  } catch (err) {
    console.warn('connection report failed:', hostErrorText(err));
  }
}

export interface SiteConfigAnswer {
  code: number;
  data: Record<string, unknown> & { ApiHost?: string[] };
  message: string;
}

/** The service's site configuration; its host list is merged behind the current head. */
export async function getSiteConfigToHash(): Promise<SiteConfigAnswer> {
  const base = getApiBaseUrl();
  if (!base) throw new Error(NO_API_HOST);
  const response = await enhancedFetch(base + SITE_CONFIG_HASH_PATH, {
    headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
  });
  const answer = (await response.json()) as SiteConfigAnswer;
  const data = answer?.data;
  if (data && typeof data === 'object' && 'ApiHost' in data) {
    const list = normalizeHostList(data.ApiHost);
    data.ApiHost = list;
    if (list.length > 0) {
      const head = getApiBaseUrl();
      setApiHostList(head ? [head, ...list] : list);
    }
  }
  return answer;
}

let reportedThisLoad = false;
let reportsRunning = 0;

/** Reports and host list refreshes still under way. */
export function reportsInFlight(): number {
  return reportsRunning;
}

/** After a success: failure records for the hosts given up on, then the one that worked. */
export function reportAfterSuccess(host: string, deadHosts: string[], lastError: unknown): void {
  if (deadHosts.length === 0 && reportedThisLoad) return;
  reportedThisLoad = true;
  const lastErrorText = lastError === null ? '' : JSON.stringify(errorMessage(lastError));
  reportsRunning += 1;
  void (async () => {
    for (const dead of deadHosts) {
      await reportConnectionLog(
        dead,
        '',
        lastErrorText,
        ConnectionType.CF_DIRECT,
        ConnectionResult.FAILED,
        BusinessType.API,
      );
    }
    await reportConnectionLog(
      host,
      '',
      '',
      ConnectionType.CF_DIRECT,
      ConnectionResult.SUCCESS,
      BusinessType.API,
    );
    await getSiteConfigToHash();
  })()
    .catch((err: unknown) => console.warn('host list refresh failed:', hostErrorText(err)))
    .finally(() => {
      reportsRunning -= 1;
    });
}

// Loaded with the request layer (index.ts), so no request succeeds unreported.
onRequestSucceeded(reportAfterSuccess);

export function resetReportFlagForTest(): void {
  reportedThisLoad = false;
}
