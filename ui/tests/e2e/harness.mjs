// What the browser tests run on: the built page served on loopback, the fake account service,
// the fake host injected before the page's scripts, and Debian's Chromium driven headless.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';
import { FakeAccountService, edgeRequest } from '../../../tools/fake-account-service/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
// Set when the page server listens (a free port, so runs beside each other do not collide).
export let PAGE_ORIGIN = 'http://127.0.0.1';
export const API_HOSTS = ['127.0.0.2', '127.0.0.3', '127.0.0.4'];
/** The port the e2e build has built in: what the page asks for. */
export const API_PORT = 18181;
/**
 * Where the fake service really listens: a port free on all three hosts, so suites of several
 * developers run side by side. Requests the page sends to API_PORT are taken there unseen by the
 * page; the service logs and keys hosts by this port.
 */
export let SERVICE_PORT = 0;
export let EDGE_PORT = 0;
const API_ORIGINS = new Set(API_HOSTS.map((h) => `http://${h}:${API_PORT}`));

/** A page-side API URL as the service is reached. */
function toService(href) {
  const url = new URL(href);
  if (!API_ORIGINS.has(url.origin)) return href;
  url.port = String(SERVICE_PORT);
  return url.href;
}

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

/** The built files, with index.html for history routes (as the shell's scheme handler does). */
export function serveDist(dist) {
  const root = path.resolve(dist);
  const server = http.createServer((req, res) => {
    const url = new URL(req.url ?? '/', PAGE_ORIGIN);
    if (url.pathname === '/__blank__') {
      // The benchmark's reference: a document with nothing to run.
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><title>blank</title><p>blank</p>');
      return;
    }
    let file = path.resolve(root, `.${decodeURIComponent(url.pathname)}`);
    if (!file.startsWith(root) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      file = path.join(root, 'index.html');
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => {
      PAGE_ORIGIN = `http://127.0.0.1:${server.address().port}`;
      resolve(server);
    }),
  );
}

export async function fakeHostBundle() {
  const out = await build({
    entryPoints: [path.join(here, '../fake-host/browser.ts')],
    bundle: true,
    format: 'iife',
    target: 'chrome102',
    write: false,
    logLevel: 'silent',
  });
  return out.outputFiles[0].text;
}

function listenable(host, port) {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', () => resolve(0));
    probe.listen(port, host, () => {
      const got = probe.address().port;
      probe.close(() => resolve(got));
    });
  });
}

async function freePortOnAll(hosts) {
  for (;;) {
    const port = await listenable(hosts[0], 0);
    let free = port !== 0;
    for (const h of hosts.slice(1)) if (free) free = (await listenable(h, port)) === port;
    if (free) return port;
  }
}

export async function startService() {
  // Another run may take the probed port before we listen on it: probe again.
  for (let attempt = 0; ; attempt++) {
    SERVICE_PORT = await freePortOnAll(API_HOSTS);
    const service = new FakeAccountService({
      hosts: API_HOSTS,
      port: SERVICE_PORT,
      edgeAddress: '127.0.0.1',
      edgePort: 0,
    });
    try {
      await service.start();
    } catch (err) {
      await service.stop();
      if (err?.code === 'EADDRINUSE' && attempt < 20) continue;
      throw err;
    }
    EDGE_PORT = service.edgePort;
    return service;
  }
}

export function launchChromium() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Hop-by-hop headers: each side of the proxy has its own connection.
const HOP_BY_HOP = new Set([
  'connection',
  'proxy-connection',
  'keep-alive',
  'transfer-encoding',
  'te',
  'trailer',
  'upgrade',
]);
const endToEnd = (raw) =>
  raw.flatMap((v, i, all) =>
    i % 2 === 0 && !HOP_BY_HOP.has(v.toLowerCase()) ? [v, all[i + 1]] : [],
  );

/**
 * Where the injected fake host sends what it relays (the shell's relay): answered by the proxy,
 * which sends it on to the fake service's edge listener. A request from the page, so the fake host
 * needs no function exposed by the runner, whose set-up every document would run before its own
 * scripts.
 */
const RELAY_ORIGIN = 'http://fake-host-relay.test';

/**
 * Whether a page request may leave the page: its own files, the API origins, inline data, and the
 * fake host's relay.
 */
function allowed(href) {
  const url = new URL(href);
  if (
    url.protocol === 'data:' ||
    url.protocol === 'blob:' ||
    url.origin === PAGE_ORIGIN ||
    url.origin === RELAY_ORIGIN
  )
    return true;
  // The service's site configuration names its hosts as it listens; the page may switch to them.
  return (
    API_ORIGINS.has(url.origin) ||
    API_HOSTS.some((h) => url.origin === `http://${h}:${SERVICE_PORT}`)
  );
}

/**
 * The context's network outside the page's own origin. Chromium sends every request that is not
 * for the page server through this proxy, so the page's own files go straight to the server,
 * unseen and undelayed by the test runner, as the shell serves them from memory. Requests for the
 * API origins go on to the fake service (on its own port, each on a connection of its own, so a
 * host switched to refuse or hang is seen as such); any other request fails without an answer,
 * the browser's own (form autofill and the like) too.
 */
/** One relayed request of the fake host: its answer, or the relay's error text, as JSON. */
async function relay(req, res) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  let outcome;
  try {
    const r = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    const answer = await edgeRequest(
      r.edgeAddress,
      EDGE_PORT,
      { url: toService(r.url), method: r.method, headers: r.headers, body: r.body },
      3000,
    );
    outcome = { answer };
  } catch (err) {
    outcome = { error: err instanceof Error ? err.message : String(err) };
  }
  res.writeHead(200, {
    'Content-Type': 'application/json',
    'Access-Control-Allow-Origin': req.headers.origin ?? '*',
  });
  res.end(JSON.stringify(outcome));
}

async function networkProxy() {
  const server = http.createServer((req, res) => {
    const url = URL.canParse(req.url ?? '') ? new URL(req.url ?? '') : null;
    if (url?.origin === RELAY_ORIGIN && req.method === 'POST') return relay(req, res);
    if (!url || url.origin === PAGE_ORIGIN || url.origin === RELAY_ORIGIN || !allowed(url.href))
      return req.socket.destroy();
    const target = new URL(toService(url.href));
    const headers = endToEnd(req.rawHeaders).map((v, i, all) =>
      i % 2 === 1 && all[i - 1].toLowerCase() === 'host' ? target.host : v,
    );
    const upstream = http.request({
      host: target.hostname,
      port: target.port,
      method: req.method,
      path: target.pathname + target.search,
      headers,
      agent: false,
    });
    upstream.on('response', (answer) => {
      res.writeHead(answer.statusCode ?? 502, answer.statusMessage, endToEnd(answer.rawHeaders));
      answer.pipe(res);
      answer.on('error', () => req.socket.destroy());
    });
    // A refused, reset or dropped connection reaches the page as a failed request.
    upstream.on('error', () => req.socket.destroy());
    res.on('close', () => upstream.destroy());
    req.pipe(upstream);
  });
  // Tunnels (https, WebSockets) never lead to the service.
  server.on('connect', (req, socket) => socket.destroy());
  server.on('upgrade', (req, socket) => socket.destroy());
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

/**
 * A fresh page at 400 × 676. `storage` is placed in local storage before the first load only;
 * `host` configures the fake host of every load. Requests to any other origin fail and are
 * recorded in `foreign`, which the test checks.
 */
export async function openPage(
  browser,
  service,
  bundle,
  { storage = {}, host = {}, viewport = { width: 400, height: 676 } } = {},
) {
  const proxy = await networkProxy();
  // Loopback goes through the proxy too, except the page server's own origin.
  const context = await browser.newContext({
    viewport,
    serviceWorkers: 'block',
    proxy: {
      server: `http://127.0.0.1:${proxy.address().port}`,
      bypass: `<-loopback>,${new URL(PAGE_ORIGIN).host}`,
    },
  });
  context.once('close', () => {
    proxy.closeAllConnections();
    proxy.close();
  });
  // Seen, not intercepted: the page's requests reach the network (and the proxy) undelayed.
  const foreign = [];
  context.on('request', (request) => {
    if (!allowed(request.url())) foreign.push(request.url());
  });
  context.on('page', (page) => page.on('websocket', (socket) => foreign.push(socket.url())));
  await context.addInitScript(
    ({ storage, host, relayUrl }) => {
      if (!sessionStorage.getItem('__seeded')) {
        sessionStorage.setItem('__seeded', '1');
        for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
      }
      window.__FAKE_HOST_OPTIONS__ = host;
      window.__FAKE_HOST_RELAY_URL__ = relayUrl;
    },
    {
      storage,
      host: { edgeIps: [{ ip: '127.0.0.1', latency: 3 }], ...host },
      relayUrl: `${RELAY_ORIGIN}/`,
    },
  );
  await context.addInitScript({ content: bundle });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  return { context, page, foreign, errors };
}

/**
 * Stops the page's installed clock a moment ahead of the time it was read at; its timers then run
 * only through runFor. On a busy machine the moment may have passed before the pause lands (the
 * clock refuses to go back): then it is read again, with a longer moment.
 */
export async function pauseClock(page) {
  for (let ahead = 2000; ; ahead *= 2) {
    const now = await page.evaluate(() => Date.now());
    try {
      return await page.clock.pauseAt(now + ahead);
    } catch (err) {
      if (!String(err).includes('Cannot fast-forward to the past') || ahead >= 32_000) throw err;
    }
  }
}

/** The fake host's call log of the current document. */
export function hostCalls(page, name) {
  return page.evaluate((n) => window.__FAKE_HOST__.calls.filter((c) => !n || c.name === n), name);
}

/**
 * One browser test file's set-up: `--dist <built dir>` and `--screenshots <dir>` from the command
 * line, then the browser, the fake service, the page server and the fake host bundle for all of
 * the file's cases. `open` gives a fresh page (see openPage); `finish` closes it and checks that it
 * asked no other origin and threw nothing.
 */
export function browserSuite() {
  const { values } = parseArgs({
    options: { dist: { type: 'string' }, screenshots: { type: 'string' } },
    strict: false,
  });
  const dist = values.dist ?? 'dist-e2e';
  if (!fs.existsSync(path.join(dist, 'index.html'))) {
    console.error(
      `no built page in ${dist} (build it with: npx vite build --mode e2e --outDir ${dist})`,
    );
    process.exit(2);
  }
  const suite = {
    shots: values.screenshots ?? 'test-results/screenshots',
    browser: null,
    service: null,
    bundle: '',
  };
  fs.mkdirSync(suite.shots, { recursive: true });
  let server = null;
  const contexts = new Set();
  before(async () => {
    [suite.browser, suite.service, server, suite.bundle] = await Promise.all([
      launchChromium(),
      startService(),
      serveDist(dist),
      fakeHostBundle(),
    ]);
  });
  after(async () => {
    await Promise.all([...contexts].map((c) => c.close().catch(() => {})));
    await suite.browser?.close();
    await suite.service?.stop();
    server?.closeAllConnections();
    server?.close();
  });
  suite.shot = (name) => path.join(suite.shots, name);
  suite.open = async (options) => {
    const p = await openPage(suite.browser, suite.service, suite.bundle, options);
    contexts.add(p.context);
    p.context.once('close', () => contexts.delete(p.context));
    return p;
  };
  suite.finish = async ({ context, foreign, errors }) => {
    await context.close();
    assert.deepEqual(foreign, [], 'requests to other origins');
    assert.deepEqual(errors, [], 'page errors');
  };
  /** Entries of the service's log for a path, waiting until there are at least `n`. */
  suite.waitLog = async (pathName, n = 1, method) => {
    const entries = () =>
      suite.service.log.filter(
        (e) => e.path === pathName && e.method !== 'OPTIONS' && (!method || e.method === method),
      );
    for (let i = 0; i < 400 && entries().length < n; i++)
      await new Promise((r) => setTimeout(r, 25));
    return entries();
  };
  return suite;
}
