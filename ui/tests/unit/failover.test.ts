import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { api } from '@/api/client';
import {
  attemptLimits,
  enhancedFetch,
  getApiHostList,
  isFailoverRunning,
  pageNavigation,
  setApiHostList,
  UNAUTHORIZED,
} from '@/request';
import { clearApiHostListForTest } from '@/request/hostList';
import { resetReportFlagForTest } from '@/request/report';
import { FakeAccountService, hostFor, settleRequestLayer, waitFor } from './helpers';

const HOSTS = ['127.0.0.2', '127.0.0.3', '127.0.0.4'];
const service = new FakeAccountService({ port: 18321, hosts: HOSTS });
const [A, B, C] = HOSTS as [string, string, string];
const url = (host: string, path: string) => `http://${host}:18321${path}`;
const reports = () => service.log.filter((e) => e.path === '/report-connection-log');

beforeAll(() => service.start());
afterAll(() => service.stop());

afterEach(() => settleRequestLayer());

let toLogin: ReturnType<typeof vi.fn>;
beforeEach(async () => {
  await service.reset();
  localStorage.clear();
  clearApiHostListForTest();
  resetReportFlagForTest();
  setApiHostList(service.baseUrls());
  attemptLimits.requestMs = 2000;
  toLogin = vi.fn();
  vi.spyOn(pageNavigation, 'toLogin').mockImplementation(toLogin);
});

describe('failover', () => {
  it('tries A, A again, then B; reports two failures for A and one success for B', async () => {
    const host = hostFor(service);
    await service.setHost(A, { mode: 'refuse' });
    service.setEdge(A, { mode: 'refuse' });
    const response = await enhancedFetch(url(A, '/get-site-config'));
    expect(response.status).toBe(200);
    const relayed = host
      .callsOf('cf_proxy_request')
      .map((c) => new URL(String(c.args.url)).hostname);
    expect(relayed).toEqual([A, A]);
    expect(service.log.filter((e) => e.path === '/get-site-config').map((e) => e.host)).toEqual([
      `${A}:18321`,
      `${A}:18321`,
      `${B}:18321`,
    ]);
    await waitFor(() => reports().length === 3, 'three reports');
    const records = reports().map((e) => JSON.parse(e.body) as Record<string, unknown>);
    expect(
      records.map((r) => [r.access_domain, r.connect_result, r.connect_type, r.business_type]),
    ).toEqual([
      [A, 1, 1, 2],
      [A, 1, 1, 2],
      [B, 2, 1, 2],
    ]);
    expect(records[0]!.message).toContain('connect error');
    // The service's list is merged behind B.
    await waitFor(() => getApiHostList().length === 4, 'the merged list');
    expect(getApiHostList()).toEqual([url(B, ''), ...service.baseUrls()]);
    expect(isFailoverRunning()).toBe(false);
  });

  it('makes a second failing request wait, then start from the head the first one left', async () => {
    const host = hostFor(service, { optimizerDelayMs: 150 });
    await service.setHost(A, { mode: 'refuse' });
    service.setEdge(A, { mode: 'refuse' });
    const [first, second] = await Promise.all([
      enhancedFetch(url(A, '/get-site-config')),
      enhancedFetch(url(A, '/get-site-config-to-hash')),
    ]);
    expect([first.status, second.status]).toEqual([200, 200]);
    const answered = service.log
      .filter((e) => e.via === 'direct' && e.host === `${B}:18321`)
      .map((e) => e.path);
    expect(answered).toContain('/get-site-config');
    expect(answered).toContain('/get-site-config-to-hash');
    // Only A was given up: B is still the head.
    expect(getApiHostList()[0]).toBe(url(B, ''));
    expect(host.callsOf('cf_proxy_request').length).toBeGreaterThanOrEqual(2);
    expect(isFailoverRunning()).toBe(false);
  });

  it('gives up a hung host with "timeout" and goes on; the flag is free after', async () => {
    // Long enough for the next host to answer on a busy machine; the hung one never does.
    attemptLimits.requestMs = 1500;
    hostFor(service);
    await service.setHost(A, { mode: 'hang' });
    service.setEdge(A, { mode: 'hang' });
    const response = await enhancedFetch(url(A, '/get-site-config'));
    expect(response.status).toBe(200);
    await settleRequestLayer();
    const failures = reports()
      .map(
        (e) =>
          JSON.parse(e.body) as { access_domain: string; connect_result: number; message: string },
      )
      .filter((r) => r.connect_result === 1);
    expect(failures.map((r) => r.access_domain)).toEqual([A, A]);
    expect(failures[0]!.message).toContain('timeout');
    expect(isFailoverRunning()).toBe(false);
  });

  it('never relays form data: the failed request is sent directly again', async () => {
    const host = hostFor(service);
    await service.setHost(A, { mode: 'refuse' });
    const form = new FormData();
    form.set('content', 'hello');
    const response = await enhancedFetch(url(A, '/feedback'), {
      method: 'POST',
      headers: { Authorization: 'Bearer demo-token' },
      body: form,
    });
    expect(response.status).toBe(200);
    expect(host.callsOf('cf_proxy_request')).toHaveLength(0);
    expect(host.callsOf('optimize_cloudflare_ip')).toHaveLength(0);
  });

  it.each([204, 205, 304])('returns a relayed %i without a body', async (status) => {
    hostFor(service);
    await service.setHost(A, { mode: 'refuse' });
    service.setEdge(A, { mode: 'status', status });
    const response = await enhancedFetch(url(A, '/get-site-config'));
    expect(response.status).toBe(status);
    expect(await response.text()).toBe('');
  });

  it('ends at the optimizer rejection when there is no network', async () => {
    const host = hostFor(service, { edgeIps: 'none' });
    for (const h of HOSTS) await service.setHost(h, { mode: 'refuse' });
    await expect(enhancedFetch(url(A, '/get-site-config'))).rejects.toThrow(
      'No working Cloudflare IPs found',
    );
    expect(host.callsOf('optimize_cloudflare_ip')).toHaveLength(1);
    expect(getApiHostList()).toHaveLength(3);
    expect(isFailoverRunning()).toBe(false);
  });

  it('fails with the last connection error once every host is gone, and frees the flag', async () => {
    hostFor(service);
    for (const h of HOSTS) {
      await service.setHost(h, { mode: 'refuse' });
      service.setEdge(h, { mode: 'refuse' });
    }
    await expect(enhancedFetch(url(A, '/get-site-config'))).rejects.toThrow(/connect error/);
    expect(getApiHostList()).toEqual([]);
    expect(isFailoverRunning()).toBe(false);
    void C;
  });

  it('keeps a port of the new head: scheme, host and port come from it', async () => {
    hostFor(service);
    setApiHostList([url(A, ''), url(B, '')]);
    await service.setHost(A, { mode: 'refuse' });
    service.setEdge(A, { mode: 'refuse' });
    const response = await enhancedFetch(`${url(A, '')}/nodes?x=1`, {
      headers: { Authorization: 'Bearer demo-token' },
    });
    expect(response.status).toBe(200);
    const last = service.log.filter((e) => e.path === '/nodes').at(-1)!;
    expect([last.host, last.query]).toEqual([`${B}:18321`, { x: '1' }]);
  });
});

describe('401', () => {
  it.each(['direct', 'relayed'])('%s: signs out a request that carried the token', async (path) => {
    hostFor(service);
    localStorage.setItem('token', 'demo-token');
    if (path === 'direct') await service.setHost(A, { mode: 'status', status: 401 });
    else {
      await service.setHost(A, { mode: 'refuse' });
      service.setEdge(A, { mode: 'status', status: 401 });
    }
    await expect(api.nodes()).rejects.toThrow(UNAUTHORIZED);
    expect(localStorage.getItem('token')).toBeNull();
    expect(toLogin).toHaveBeenCalledTimes(1);
  });

  it('a report answered 401 changes nothing', async () => {
    hostFor(service);
    localStorage.setItem('token', 'demo-token');
    service.state.pathStatus['/report-connection-log'] = 401;
    const answer = await api.nodes();
    expect(answer.code).toBe(200);
    await waitFor(() => reports().length === 1, 'the report');
    await waitFor(
      () => service.log.some((e) => e.path === '/get-site-config-to-hash'),
      'the host list refresh',
    );
    expect(localStorage.getItem('token')).toBe('demo-token');
    expect(toLogin).not.toHaveBeenCalled();
  });

  it('sends no Authorization without a token, and a sign-in answered 401 is returned as it is', async () => {
    hostFor(service);
    service.state.pathStatus['/auth/login'] = 401;
    const answer = await api.login({ email: 'a@b.test', password: 'secret1' });
    expect(answer.code).toBe(401);
    await waitFor(() => reports().length === 1, 'the report');
    for (const entry of service.log) expect(entry.headers.authorization).toBeUndefined();
    expect(toLogin).not.toHaveBeenCalled();
  });
});

describe('encrypted answers', () => {
  it('opens a valid payload and keeps the status', async () => {
    hostFor(service);
    localStorage.setItem('token', 'demo-token');
    service.state.encrypted = true;
    const response = await enhancedFetch(url(A, '/nodes'), {
      headers: { Authorization: 'Bearer demo-token' },
    });
    expect(response.status).toBe(200);
    const body = (await response.json()) as { code: number; data: unknown[] };
    expect(body.code).toBe(200);
    expect(body.data).toHaveLength(3);
  });

  it.each([
    ['an invalid payload', '{"Okv-X-Encrypted":"00ff"}', 'application/json'],
    ['a forged payload', `{"Okv-X-Encrypted":"${'ab'.repeat(40)}"}`, 'application/json'],
    ['a body that is no JSON', '<html>oops</html>', 'application/json'],
  ])('leaves %s unchanged', async (_name, body, contentType) => {
    hostFor(service);
    service.state.rawAnswers['/get-site-config'] = { status: 200, body, contentType };
    const response = await enhancedFetch(url(A, '/get-site-config'));
    expect(response.status).toBe(200);
    expect(await response.text()).toBe(body);
  });

  it('hands on a plain answer as sent, its body read once', async () => {
    hostFor(service);
    const body = '{"code":200,"data":{"list":[1,2,3],"name":"x"},"message":"ok"}';
    service.state.rawAnswers['/get-site-config'] = {
      status: 200,
      body,
      contentType: 'application/json',
    };
    const first = await enhancedFetch(url(A, '/get-site-config'));
    expect([first.status, first.headers.get('content-type'), first.bodyUsed]).toEqual([
      200,
      'application/json',
      false,
    ]);
    expect(await first.clone().text()).toBe(body);
    expect(await first.json()).toEqual(JSON.parse(body));
    expect(first.bodyUsed).toBe(true);
    await expect(first.json()).rejects.toThrow(TypeError);
    await expect(first.text()).rejects.toThrow(TypeError);
    const second = await enhancedFetch(url(A, '/get-site-config'));
    expect(await second.text()).toBe(body);
    await expect(second.json()).rejects.toThrow(TypeError);
  });
});

describe('locale header', () => {
  it('goes with every request', async () => {
    hostFor(service);
    await enhancedFetch(url(A, '/get-site-config'));
    await waitFor(
      () => service.log.some((e) => e.path === '/get-site-config-to-hash'),
      'the refresh',
    );
    for (const entry of service.log) expect(entry.headers.locale).toBe('en');
  });
});
