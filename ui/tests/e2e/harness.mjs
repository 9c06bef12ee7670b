// What the browser tests run on: the built page served on loopback, the fake account service,
// the fake host injected before the page's scripts, and Debian's Chromium driven headless.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';
import { FakeAccountService, edgeRequest } from '../../../tools/fake-account-service/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
// Set when the page server listens (a free port, so runs beside each other do not collide).
export let PAGE_ORIGIN = 'http://127.0.0.1';
export const API_HOSTS = ['127.0.0.2', '127.0.0.3', '127.0.0.4'];
export const API_PORT = 18181;
export let EDGE_PORT = 0;

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.svg': 'image/svg+xml', '.png': 'image/png', '.woff2': 'font/woff2' };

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

export async function startService() {
  const service = new FakeAccountService({ hosts: API_HOSTS, port: API_PORT, edgeAddress: '127.0.0.1', edgePort: 0 });
  await service.start();
  EDGE_PORT = service.edgePort;
  return service;
}

export function launchChromium() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}


/**
 * A fresh page at 400 × 676. `storage` is placed in local storage before the first load only;
 * `host` configures the fake host of every load. Requests to any other origin are refused and
 * recorded in `foreign`, which the test checks.
 */
export async function openPage(browser, service, bundle, { storage = {}, host = {}, viewport = { width: 400, height: 676 } } = {}) {
  const context = await browser.newContext({ viewport, serviceWorkers: 'block' });
  const foreign = [];
  const ALLOWED_ORIGINS = new Set([PAGE_ORIGIN, ...API_HOSTS.map((h) => `http://${h}:${API_PORT}`)]);
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.protocol === 'data:' || url.protocol === 'blob:' || ALLOWED_ORIGINS.has(url.origin)) return route.continue();
    foreign.push(url.href);
    return route.abort('blockedbyclient');
  });
  await context.exposeFunction('__fakeHostRelay', (r) =>
    edgeRequest(r.edgeAddress, EDGE_PORT, { url: r.url, method: r.method, headers: r.headers, body: r.body }, 3000),
  );
  await context.addInitScript(
    ({ storage, host }) => {
      if (!sessionStorage.getItem('__seeded')) {
        sessionStorage.setItem('__seeded', '1');
        for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
      }
      window.__FAKE_HOST_OPTIONS__ = host;
    },
    { storage, host: { edgeIps: [{ ip: '127.0.0.1', latency: 3 }], ...host } },
  );
  await context.addInitScript({ content: bundle });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  return { context, page, foreign, errors };
}

/** The fake host's call log of the current document. */
export function hostCalls(page, name) {
  return page.evaluate((n) => window.__FAKE_HOST__.calls.filter((c) => !n || c.name === n), name);
}
