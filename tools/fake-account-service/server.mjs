// A stand-in for the account service on loopback, for the web interface's tests, the desktop
// end-to-end test and the demo. Node built-ins only.
//
// Every API host is its own loopback address on one port and can be switched per test to answer,
// refuse connections, hang (accept and never answer), answer late or answer a fixed status. An
// edge listener plays the relay's target: it answers any host named by the Host header with that
// host's behaviour. Answers can be sealed under the payload key like the real service does.
import crypto from 'node:crypto';
import http from 'node:http';
import {
  FLAGS,
  samplePackages,
  sampleLocations,
  sampleNodeRemain,
  samplePlan,
  sampleUpdate,
  sampleUsageStat,
} from './data.mjs';

/** The signed-up account of the demo and the desktop end-to-end test. */
export const DEMO_ACCOUNT = Object.freeze({
  email: 'demo@example.com',
  password: 'demo1234',
  token: 'demo-token',
});
/** A second signed-up account whose token the demo's test node refuses (an exhausted plan). */
export const DEMO_REFUSED_ACCOUNT = Object.freeze({
  email: 'used-up@example.com',
  password: 'demo1234',
  token: 'used-up-token',
});
const FIXED_ACCOUNTS = [DEMO_ACCOUNT, DEMO_REFUSED_ACCOUNT];
export const DEFAULT_PAYLOAD_KEY = '3b70c1e95fa6d208b4c7e31f9a05d6b2';
const MAX_BODY = 1 << 20;
const CORS_HEADERS = 'locale, authorization, content-type, accept';

/** {"Okv-X-Encrypted": hex(nonce ‖ ciphertext ‖ tag)} under AES-128-GCM. */
export function sealPayload(text, keyHex = DEFAULT_PAYLOAD_KEY) {
  const nonce = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('aes-128-gcm', Buffer.from(keyHex, 'hex'), nonce);
  const sealed = Buffer.concat([cipher.update(text, 'utf8'), cipher.final()]);
  return Buffer.concat([nonce, sealed, cipher.getAuthTag()]).toString('hex');
}

export function openPayload(hex, keyHex = DEFAULT_PAYLOAD_KEY) {
  const bytes = Buffer.from(hex, 'hex');
  if (bytes.length < 28 || bytes.length * 2 !== hex.length) throw new Error('无效的加密数据');
  const decipher = crypto.createDecipheriv(
    'aes-128-gcm',
    Buffer.from(keyHex, 'hex'),
    bytes.subarray(0, 12),
  );
  decipher.setAuthTag(bytes.subarray(bytes.length - 16));
  return Buffer.concat([
    decipher.update(bytes.subarray(12, bytes.length - 16)),
    decipher.final(),
  ]).toString('utf8');
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(new Error('body too large'));
        req.destroy();
      } else chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

/** One text field of a multipart form body. */
function formField(body, name) {
  const match = new RegExp(`name="${name}"\\r\\n\\r\\n([\\s\\S]*?)\\r\\n--`).exec(body);
  return match ? match[1] : null;
}

function parseJson(text) {
  try {
    return text ? JSON.parse(text) : {};
  } catch {
    return null;
  }
}

const ok = (data, message = 'success') => ({ code: 200, data, message });
const fail = (code, message) => ({ code, data: null, message });

export class FakeAccountService {
  constructor(options = {}) {
    this.addresses = options.hosts ?? ['127.0.0.2', '127.0.0.3', '127.0.0.4'];
    this.port = options.port ?? 18080;
    this.edgeAddress = options.edgeAddress ?? '127.0.0.1';
    this.edgePort = options.edgePort ?? 0;
    this.payloadKey = options.payloadKey ?? DEFAULT_PAYLOAD_KEY;
    this.state = {
      nodeUrls: options.nodeUrls ?? ['quic://127.0.0.1:4433'],
      cors: options.cors ?? true,
      encrypted: options.encrypted ?? false,
      freePlan: true,
      allowanceUsedUp: false,
      update: 'none', // none | optional | force
      clientVersion: '1.4.42',
      paymentSwitch: { wechat: '1', alipay: '1', credit_card: '0', usdt: '0' },
      notice: options.notice ?? null,
      siteApiHosts: options.siteApiHosts ?? null,
      inviteCodeRequired: false,
      pathStatus: {},
      /** Fixed raw answers by path: {status, body, contentType}. */
      rawAnswers: {},
      /** The account's rule groups ({id, type, name, rule_count, is_enabled, rules}) and help. */
      ruleGroups: [],
      ruleHelpText: '',
      /** Locations answered instead of the samples (null: the samples). */
      locations: null,
      /** Tickets ({id, content, status, created_at, replies}) answered instead of the fixed
       * empty list and the fixed ticket (null: the fixed answers). */
      tickets: null,
      /** The reward records answer ({meta, reward_records}; null: no records). */
      rewards: null,
    };
    this.nextRuleId = 100;
    /** Per host (address:port): { mode: ok|refuse|hang|delay|status, delayMs, status } */
    this.behaviour = new Map();
    this.edgeBehaviour = new Map();
    this.log = [];
    this.tokens = new Map([[DEMO_ACCOUNT.token, { email: DEMO_ACCOUNT.email }]]);
    this.servers = new Map();
    this.sockets = new Set();
    this.edge = null;
  }

  hostKey(address) {
    return `${address}:${this.port}`;
  }

  baseUrls() {
    return this.addresses.map((a) => `http://${this.hostKey(a)}`);
  }

  edgeUrl() {
    return `http://${this.edgeAddress}:${this.edgePort}`;
  }

  async start() {
    for (const address of this.addresses) await this.listenHost(address);
    this.edge = this.makeServer('edge');
    await new Promise((resolve, reject) => {
      this.edge.once('error', reject);
      this.edge.listen(this.edgePort, this.edgeAddress, resolve);
    });
    this.edgePort = this.edge.address().port;
    return this;
  }

  async stop() {
    for (const s of this.sockets) s.destroy();
    const servers = [...this.servers.values(), this.edge].filter(Boolean);
    await Promise.all(servers.map((s) => new Promise((r) => s.close(() => r()))));
    this.servers.clear();
  }

  makeServer(kind, address) {
    const server = http.createServer((req, res) => {
      this.handle(kind, address, req, res).catch((err) => {
        if (!res.headersSent) res.writeHead(500, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(fail(500, String(err?.message ?? err))));
      });
    });
    server.on('connection', (socket) => {
      this.sockets.add(socket);
      socket.on('close', () => this.sockets.delete(socket));
    });
    return server;
  }

  async listenHost(address) {
    if (this.servers.has(address)) return;
    const server = this.makeServer('api', address);
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(this.port, address, resolve);
    });
    this.servers.set(address, server);
  }

  async closeHost(address) {
    const server = this.servers.get(address);
    if (!server) return;
    this.servers.delete(address);
    for (const s of this.sockets)
      if (s.localAddress === address && s.localPort === this.port) s.destroy();
    await new Promise((r) => server.close(() => r()));
  }

  /** Switch how a host answers directly: {mode: 'ok'|'refuse'|'hang'|'delay'|'status', delayMs, status}. */
  async setHost(address, behaviour) {
    this.behaviour.set(this.hostKey(address), behaviour);
    if (behaviour.mode === 'refuse') await this.closeHost(address);
    else await this.listenHost(address);
  }

  /** Switch how the edge answers for a host: 'ok' | 'refuse' | 'hang' | 'delay' | 'status'. */
  setEdge(address, behaviour) {
    this.edgeBehaviour.set(this.hostKey(address), behaviour);
  }

  async reset() {
    this.behaviour.clear();
    this.edgeBehaviour.clear();
    this.log = [];
    this.state.pathStatus = {};
    this.state.rawAnswers = {};
    this.state.encrypted = false;
    this.state.cors = true;
    this.state.ruleGroups = [];
    this.state.ruleHelpText = '';
    this.state.locations = null;
    this.state.tickets = null;
    this.state.rewards = null;
    for (const address of this.addresses) await this.listenHost(address);
  }

  corsHeaders(req) {
    if (!this.state.cors || !req.headers.origin) return {};
    return {
      'Access-Control-Allow-Origin': req.headers.origin,
      'Access-Control-Allow-Headers': CORS_HEADERS,
      'Access-Control-Allow-Methods': 'GET, POST, PUT, DELETE',
      'Access-Control-Allow-Private-Network': 'true',
      Vary: 'Origin',
    };
  }

  async handle(kind, address, req, res) {
    const url = new URL(req.url ?? '/', 'http://fake');
    if (kind === 'edge' && url.pathname.startsWith('/__fake/')) return this.control(req, res, url);
    const host = kind === 'edge' ? String(req.headers.host ?? '') : this.hostKey(address);
    const body = await readBody(req);
    const entry = {
      via: kind === 'edge' ? 'edge' : 'direct',
      host,
      method: req.method,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      headers: { ...req.headers },
      body,
      time: Date.now(),
    };
    this.log.push(entry);
    const behaviour = (kind === 'edge' ? this.edgeBehaviour : this.behaviour).get(host) ?? {
      mode: 'ok',
    };
    if (behaviour.mode === 'hang') return; // accepted, never answered
    if (behaviour.mode === 'refuse') {
      req.socket.destroy();
      return;
    }
    if (behaviour.mode === 'delay')
      await new Promise((r) => setTimeout(r, behaviour.delayMs ?? 1000));
    const cors = kind === 'edge' ? {} : this.corsHeaders(req);
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    if (behaviour.mode === 'status') {
      res.writeHead(behaviour.status, { ...cors, 'Content-Type': 'application/json' });
      res.end(
        behaviour.status === 204
          ? undefined
          : JSON.stringify(fail(behaviour.status, `status ${behaviour.status}`)),
      );
      return;
    }
    const forced = this.state.pathStatus[url.pathname];
    if (forced) {
      res.writeHead(forced, { ...cors, 'Content-Type': 'application/json' });
      res.end(forced === 204 ? undefined : JSON.stringify(fail(forced, `status ${forced}`)));
      return;
    }
    const raw = this.state.rawAnswers[url.pathname];
    if (raw) {
      res.writeHead(raw.status ?? 200, {
        ...cors,
        'Content-Type': raw.contentType ?? 'application/json',
      });
      res.end(raw.body);
      return;
    }
    const flag = /^\/flags\/(\w+)\.svg$/.exec(url.pathname);
    if (flag && req.method === 'GET') {
      const picture = FLAGS[flag[1]];
      res.writeHead(picture ? 200 : 404, { ...cors, 'Content-Type': 'image/svg+xml' });
      res.end(picture ?? '');
      return;
    }
    const [status, answer] = this.route(
      req.method ?? 'GET',
      url,
      req.headers,
      body,
      `http://${host}`,
    );
    let text = JSON.stringify(answer);
    if (this.state.encrypted)
      text = JSON.stringify({ 'Okv-X-Encrypted': sealPayload(text, this.payloadKey) });
    res.writeHead(status, { ...cors, 'Content-Type': 'application/json; charset=utf-8' });
    res.end(text);
  }

  async control(req, res, url) {
    const reply = (value) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    if (url.pathname === '/__fake/log') return reply(this.log);
    if (url.pathname === '/__fake/reset' && req.method === 'POST') {
      await this.reset();
      return reply({ ok: true });
    }
    if (url.pathname === '/__fake/state' && req.method === 'POST') {
      const patch = parseJson(await readBody(req)) ?? {};
      Object.assign(this.state, patch.state ?? {});
      for (const [address, b] of Object.entries(patch.hosts ?? {})) await this.setHost(address, b);
      for (const [address, b] of Object.entries(patch.edge ?? {})) this.setEdge(address, b);
      return reply({ ok: true });
    }
    res.writeHead(404);
    res.end();
  }

  /** A location's flag given as a path ("/flags/hk.svg") is one of this service's own pictures. */
  locations(origin) {
    if (!this.state.locations) return sampleLocations(this.state.nodeUrls, origin);
    return structuredClone(this.state.locations).map((l) =>
      typeof l.loc_flag_url === 'string' && l.loc_flag_url.startsWith('/')
        ? { ...l, loc_flag_url: origin + l.loc_flag_url }
        : l,
    );
  }

  ruleGroup(method, path, bodyText) {
    const id = Number(path.split('/')[2]);
    const index = this.state.ruleGroups.findIndex((g) => g.id === id);
    if (index < 0) return [200, fail(404, 'No query results.')];
    const group = this.state.ruleGroups[index];
    if (method === 'GET') return [200, ok(structuredClone(group))];
    if (method === 'DELETE') {
      this.state.ruleGroups.splice(index, 1);
      return [200, ok(null)];
    }
    if (path.endsWith('/toggle')) {
      if (bodyText !== '') return [200, fail(422, 'toggle takes no body')];
      group.is_enabled = !group.is_enabled;
      return [200, ok(null)];
    }
    if (path.endsWith('/rename')) {
      const name = formField(bodyText, 'name');
      if (!name) return [200, fail(422, 'The name field is required.')];
      group.name = name;
      return [200, ok(null)];
    }
    const body = parseJson(bodyText);
    if (!body || typeof body.rules !== 'string' || body.rules.trim() === '')
      return [200, fail(422, 'The rules format is invalid.')];
    group.rules = body.rules;
    group.rule_count = body.rules.split('\n').filter((l) => l.trim() !== '').length;
    return [200, ok(null)];
  }

  user(headers) {
    const auth = String(headers.authorization ?? '');
    const token = auth.startsWith('Bearer ') ? auth.slice(7) : null;
    return token ? (this.tokens.get(token) ?? null) : null;
  }

  /** `origin`: this service as the request reached it, for the addresses of its own files. */
  route(method, url, headers, bodyText, origin) {
    const path = url.pathname;
    const body = parseJson(bodyText) ?? {};
    const user = this.user(headers);
    const needsToken = ![
      '/get-site-config-to-hash',
      '/get-site-config',
      '/check-version-update',
      '/auth/login',
      '/auth/register',
      '/auth/send-verification-email',
      '/invite-code',
      '/packages',
      '/sync',
    ].includes(path);
    // A token that is sent must be valid; paths that need one refuse without it.
    if ((needsToken || headers.authorization) && !user) {
      if (!(path === '/sync' && !headers.authorization))
        return [401, fail(401, 'Unauthenticated.')];
    }
    const key = `${method} ${path.replace(/\/\d+(?=\/|$)/g, '/:id')}`;
    const siteConfig = () => ({
      ApiHost: this.state.siteApiHosts ?? this.baseUrls().join(','),
      InviteRewardDays: '3',
      RegisterRewardDays: '1',
      serviceLink: 'https://example.com/support',
      InviteCodeUrl: 'https://example.com',
    });
    switch (key) {
      case 'GET /get-site-config-to-hash':
        return [200, ok(siteConfig())];
      case 'GET /get-site-config':
        // The plain configuration is a list of switches, unlike its hashed form.
        return [
          200,
          ok(
            Object.entries({
              ...siteConfig(),
              RegInviteCodeSwitch: this.state.inviteCodeRequired ? 'on' : 'off',
            }).map(([k, v]) => ({ key: k, value: v })),
          ),
        ];
      case 'GET /index-init':
        return [
          200,
          ok({
            site_config: siteConfig(),
            proxy_rule_groups: { rules: structuredClone(this.state.ruleGroups) },
            notice: this.state.notice,
            node_loc: this.locations(origin),
          }),
        ];
      case 'GET /nodes':
        return [200, ok(this.locations(origin))];
      case 'GET /sync':
        return [
          200,
          ok({
            markers: [],
            current_package: samplePlan(this.state),
            node_remain: sampleNodeRemain(this.state),
            payment_methods_switch: this.state.paymentSwitch,
            check_update: sampleUpdate(this.state),
          }),
        ];
      case 'GET /check-version-update':
        return [200, ok(sampleUpdate(this.state))];
      case 'POST /report-connection-log':
        return [200, ok(null)];
      case 'POST /auth/login': {
        if (
          typeof body.email !== 'string' ||
          typeof body.password !== 'string' ||
          body.password.length < 6
        ) {
          return [200, fail(422, 'The email or password is incorrect.')];
        }
        // The demo accounts always get their fixed tokens: the demo's test node accepts the first.
        const fixed = FIXED_ACCOUNTS.find(
          (a) => a.email === body.email && a.password === body.password,
        );
        const token = fixed ? fixed.token : `token-${crypto.randomBytes(6).toString('hex')}`;
        this.tokens.set(token, { email: body.email });
        return [200, ok({ token, user: { email: body.email, invite_code: 'ABC123' } })];
      }
      case 'POST /auth/register':
      case 'POST /auth/send-verification-email':
      case 'POST /auth/reset-email-password-send-code':
      case 'POST /auth/reset-email-password':
      case 'PUT /user/change-password':
      case 'POST /user/token-device-info-set':
      case 'GET /user/send-confirm-code':
        return [200, ok(null)];
      case 'POST /auth/logout':
      case 'DELETE /user':
        this.tokens.delete(String(headers.authorization).slice(7));
        return [200, ok(null)];
      case 'GET /user/usage-stat':
        return [200, ok(sampleUsageStat())];
      case 'GET /user/reward-records':
        return [
          200,
          ok(
            this.state.rewards ?? {
              meta: { inviters: 2, total_duration_days: 6 },
              reward_records: [],
            },
          ),
        ];
      case 'GET /invite-code':
        return [200, ok({ inviteCodes: [{ code: 'INV001' }, { code: 'INV002' }] })];
      case 'GET /packages':
        return [200, ok(samplePackages())];
      case 'GET /packages/current-v2':
        return [200, ok(samplePlan(this.state))];
      case 'POST /order/pay':
        return [
          200,
          ok({
            checkout_url: `https://example.com/checkout?period=${encodeURIComponent(String(body.period ?? ''))}`,
          }),
        ];
      case 'GET /proxy-rule-groups':
        return [
          200,
          ok({ rules: structuredClone(this.state.ruleGroups), help_text: this.state.ruleHelpText }),
        ];
      case 'POST /proxy-rule-groups': {
        const name = formField(bodyText, 'name');
        if (!name) return [200, fail(422, 'The name field is required.')];
        const group = {
          id: this.nextRuleId++,
          type: 1,
          name,
          rule_count: 0,
          is_enabled: false,
          rules: '',
        };
        this.state.ruleGroups.push(group);
        return [200, ok({ id: group.id })];
      }
      case 'GET /proxy-rule-groups/:id':
      case 'PUT /proxy-rule-groups/:id':
      case 'DELETE /proxy-rule-groups/:id':
      case 'PUT /proxy-rule-groups/:id/toggle':
      case 'PUT /proxy-rule-groups/:id/rename':
        return this.ruleGroup(method, path, bodyText);
      case 'POST /feedback/:id/close':
      case 'POST /feedback/:id/reply':
        return [200, ok(null)];
      case 'GET /feedbacks':
        return [
          200,
          ok({
            feedbacks: (this.state.tickets ?? []).map(({ replies, ...t }) => ({
              ...t,
              replies_count: replies.length,
            })),
          }),
        ];
      case 'POST /feedback':
        return [200, ok({ id: 1, status: 1 })];
      case 'GET /feedback/:id': {
        const ticket = this.state.tickets?.find((t) => t.id === Number(path.split('/')[2]));
        return [200, ok(ticket ?? { id: 1, status: 1, replies: [] })];
      }
      default:
        return [404, fail(404, `no such path: ${method} ${path}`)];
    }
  }
}

/** Sends a request to the edge listener for a target URL with its Host header, like the relay. */
export function edgeRequest(
  edgeAddress,
  edgePort,
  { url, method, headers, body },
  timeoutMs = 5000,
) {
  const target = new URL(url);
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: edgeAddress,
        port: edgePort,
        method,
        path: target.pathname + target.search,
        headers: { ...(headers ?? {}), host: target.host },
        timeout: timeoutMs,
      },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () =>
          resolve({
            status: res.statusCode ?? 0,
            statusText: res.statusMessage ?? '',
            body: Buffer.concat(chunks).toString('utf8'),
          }),
        );
        res.on('error', (e) => reject(new Error(`connect error: ${e.message}`)));
      },
    );
    req.on('timeout', () => {
      req.destroy();
      reject(new Error('request timeout'));
    });
    req.on('error', (e) => reject(new Error(`connect error: ${e.message}`)));
    if (body !== undefined) req.write(body);
    req.end();
  });
}
