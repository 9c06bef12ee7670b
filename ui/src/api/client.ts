// One typed function per path of the account service. Every call goes through enhancedFetch on
// the current head of the host list; the envelope is returned as the service sent it, so pages
// decide what a code means.
import { enhancedFetch, getApiBaseUrl, NO_API_HOST } from '@/request';
import type { RequestBody } from '@/request';
import { getToken } from '@/utils/storage';
import type {
  ApiEnvelope,
  IndexInitData,
  PlanRecord,
  ServerLocation,
  SiteConfig,
  UpdateInfo,
  UserRecord,
} from './types';

type Query = Record<string, string | number | boolean | null | undefined>;

interface CallOptions {
  method?: 'GET' | 'POST' | 'PUT' | 'DELETE';
  query?: Query;
  body?: RequestBody;
  /** Send the stored token (only when one is stored). */
  auth?: boolean;
  /** A JSON body sent without a `Content-Type` header (the account deletion call). */
  untypedBody?: boolean;
}

export function buildUrl(base: string, path: string, query?: Query): string {
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(query ?? {})) {
    if (value !== undefined && value !== null) params.set(key, String(value));
  }
  const search = params.toString();
  return base + path + (search ? `?${search}` : '');
}

export function jsonHeaders(auth: boolean): Record<string, string> {
  const headers: Record<string, string> = {
    'Content-Type': 'application/json',
    Accept: 'application/json',
  };
  const token = auth ? getToken() : null;
  if (token) headers.Authorization = `Bearer ${token}`;
  return headers;
}

export async function call<T>(path: string, options: CallOptions = {}): Promise<ApiEnvelope<T>> {
  const base = getApiBaseUrl();
  if (!base) throw new Error(NO_API_HOST);
  const headers = jsonHeaders(options.auth ?? false);
  // Form data sets its own multipart type.
  if (options.body instanceof FormData || options.untypedBody) delete headers['Content-Type'];
  const init: { method: string; headers: Record<string, string>; body?: RequestBody } = {
    method: options.method ?? 'GET',
    headers,
  };
  if (options.body !== undefined) init.body = options.body;
  const response = await enhancedFetch(buildUrl(base, path, options.query), init);
  return (await response.json()) as ApiEnvelope<T>;
}

type Body = Record<string, unknown>;
type Id = string | number;

export const api = {
  getSiteConfig: () => call<SiteConfig>('/get-site-config'),
  getSiteConfigToHash: () => call<SiteConfig>('/get-site-config-to-hash'),
  indexInit: (query: Query) => call<IndexInitData>('/index-init', { query, auth: true }),
  nodes: () => call<ServerLocation[]>('/nodes', { auth: true }),
  sync: (query: Query) => call<Record<string, unknown>>('/sync', { query, auth: true }),
  checkVersionUpdate: (query: Query) => call<UpdateInfo>('/check-version-update', { query }),

  login: (body: Body) =>
    call<{ token: string; user: UserRecord }>('/auth/login', { method: 'POST', body }),
  register: (body: Body) => call<unknown>('/auth/register', { method: 'POST', body }),
  sendVerificationEmail: (body: Body) =>
    call<unknown>('/auth/send-verification-email', { method: 'POST', body }),
  resetEmailPasswordSendCode: (body: Body) =>
    call<unknown>('/auth/reset-email-password-send-code', { method: 'POST', body, auth: true }),
  resetEmailPassword: (body: Body) =>
    call<unknown>('/auth/reset-email-password', { method: 'POST', body, auth: true }),
  logout: () => call<unknown>('/auth/logout', { method: 'POST', auth: true }),

  deleteUser: (query?: Query) =>
    call<unknown>('/user', { method: 'DELETE', ...(query ? { query } : {}), auth: true }),
  deleteAccount: (code: string) =>
    call<unknown>('/user', {
      method: 'DELETE',
      body: JSON.stringify({ code }),
      auth: true,
      untypedBody: true,
    }),
  sendConfirmCode: () => call<unknown>('/user/send-confirm-code', { auth: true }),
  changePassword: (body: Body) =>
    call<unknown>('/user/change-password', { method: 'PUT', body, auth: true }),
  tokenDeviceInfoSet: (body: Body) =>
    call<unknown>('/user/token-device-info-set', { method: 'POST', body, auth: true }),
  usageStat: (query?: Query) =>
    call<Record<string, unknown>>('/user/usage-stat', { ...(query ? { query } : {}), auth: true }),
  rewardRecords: (query?: Query) =>
    call<Record<string, unknown>>('/user/reward-records', {
      ...(query ? { query } : {}),
      auth: true,
    }),

  inviteCode: () => call<{ inviteCodes?: unknown[] }>('/invite-code'),
  packages: () => call<Record<string, unknown>>('/packages'),
  packagesCurrent: () => call<PlanRecord>('/packages/current-v2', { auth: true }),
  orderPay: (body: Body) =>
    call<{ checkout_url?: string }>('/order/pay', { method: 'POST', body, auth: true }),

  proxyRuleGroups: () => call<Record<string, unknown>>('/proxy-rule-groups', { auth: true }),
  createProxyRuleGroup: (body: Body) =>
    call<Record<string, unknown>>('/proxy-rule-groups', { method: 'POST', body, auth: true }),
  proxyRuleGroup: (id: Id) =>
    call<Record<string, unknown>>(`/proxy-rule-groups/${id}`, { auth: true }),
  updateProxyRuleGroup: (id: Id, body: Body) =>
    call<unknown>(`/proxy-rule-groups/${id}`, { method: 'PUT', body, auth: true }),
  deleteProxyRuleGroup: (id: Id) =>
    call<unknown>(`/proxy-rule-groups/${id}`, { method: 'DELETE', auth: true }),
  toggleProxyRuleGroup: (id: Id, body: Body = {}) =>
    call<unknown>(`/proxy-rule-groups/${id}/toggle`, { method: 'PUT', body, auth: true }),
  renameProxyRuleGroup: (id: Id, body: Body) =>
    call<unknown>(`/proxy-rule-groups/${id}/rename`, { method: 'PUT', body, auth: true }),

  feedbacks: (query?: Query) =>
    call<Record<string, unknown>>('/feedbacks', { ...(query ? { query } : {}), auth: true }),
  createFeedback: (body: Body | FormData) =>
    call<Record<string, unknown>>('/feedback', { method: 'POST', body, auth: true }),
  feedback: (id: Id) => call<Record<string, unknown>>(`/feedback/${id}`, { auth: true }),
  closeFeedback: (id: Id) => call<unknown>(`/feedback/${id}/close`, { method: 'POST', auth: true }),
  replyFeedback: (id: Id, body: Body | FormData) =>
    call<unknown>(`/feedback/${id}/reply`, { method: 'POST', body, auth: true }),
};
