// The desktop application end to end: the real program (shell, page, command layer, tunnel core)
// offscreen against the demo world (fake account service, test node, origin), its page driven
// over the engine's debugging port on loopback.
//
//   node tests/e2e/desktop/desktop_e2e.mjs --build <build dir> [--artifacts <dir>]
//
// Sign in, choose "WebSocket", connect, fetch through the local proxy, see the speeds and the
// system proxy, disconnect, end with SIGTERM. Everything the program writes goes to scratch
// folders; the system proxy settings live in a GSettings keyfile there, read from outside.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { openCdpPage, playwrightPage } from './cdp_page.mjs';
import { DEMO_ACCOUNT, LOCAL_PROXY_PORT, REPO, builtInApiHosts, freePort, portTaken, startStack, waitFor } from '../../../scripts/demo/stack.mjs';

const { chromium } = createRequire(path.join(REPO, 'ui/package.json'))('playwright-core');

const { values } = parseArgs({ options: { build: { type: 'string' }, artifacts: { type: 'string' } } });
if (!values.build) {
  console.error('usage: desktop_e2e.mjs --build <build dir> [--artifacts <dir>]');
  process.exit(2);
}
const buildDir = path.resolve(values.build);
const artifacts = path.resolve(values.artifacts ?? path.join(buildDir, 'tests/e2e/desktop/artifacts'));
fs.mkdirSync(artifacts, { recursive: true });
const velkora = path.join(buildDir, 'src/velkora');
const APP_ORIGIN = 'app://localhost';
const DOWNLOAD_MIB = 8;
const started = Date.now();

function step(text) {
  console.log(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);
}

// Scratch folders for everything the program, the engine and GLib write.
const scratch = fs.mkdtempSync(path.join(process.env.TMPDIR ?? os.tmpdir(), 'velkora-e2e-'));
const dirs = Object.fromEntries(['home', 'data', 'config', 'cache', 'runtime', 'tmp'].map((d) => [d, path.join(scratch, d)]));
for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
const env = {
  PATH: process.env.PATH,
  HOME: dirs.home,
  XDG_DATA_HOME: dirs.data,
  XDG_CONFIG_HOME: dirs.config,
  XDG_CACHE_HOME: dirs.cache,
  XDG_RUNTIME_DIR: dirs.runtime,
  TMPDIR: dirs.tmp,
  QT_QPA_PLATFORM: 'offscreen',
  QTWEBENGINE_DISABLE_SANDBOX: '1',
  // The system proxy settings in a file of the scratch folder, written at each change.
  GSETTINGS_BACKEND: 'keyfile',
  LANG: 'C.UTF-8',
};

function proxySetting(key, schema = 'org.gnome.system.proxy') {
  return execFileSync('gsettings', ['get', schema, key], { env, encoding: 'utf8' }).trim();
}

function setProxy(key, value, schema = 'org.gnome.system.proxy') {
  execFileSync('gsettings', ['set', schema, key, value], { env });
}

/** GET through the local HTTP proxy; resolves with the body's bytes. */
function fetchThroughProxy(url, { onData } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port: LOCAL_PROXY_PORT, path: url, headers: { Host: new URL(url).host } }, (res) => {
      if (res.statusCode !== 200) {
        res.resume();
        reject(new Error(`${url} through the proxy: HTTP ${res.statusCode}`));
        return;
      }
      const chunks = [];
      res.on('data', (c) => {
        chunks.push(c);
        onData?.(req);
      });
      res.on('end', () => resolve(Buffer.concat(chunks)));
      res.on('error', reject);
    });
    req.on('error', reject);
  });
}

let stack;
let app;
let browser;
let driver = 'none';

/**
 * The application page, driven through Playwright over the debugging port when its client gets
 * along with the engine's Chromium, else straight over the page's own CDP target.
 */
async function attach(debugPort) {
  if (driver === 'none') try {
    browser = await chromium.connectOverCDP(`http://127.0.0.1:${debugPort}`, { timeout: 15000 });
    let page;
    await waitFor(() => {
      page = browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith(APP_ORIGIN));
      return page !== undefined;
    }, 'the application page');
    driver = 'playwright connectOverCDP';
    return playwrightPage(page);
  } catch (err) {
    step(`Playwright over CDP did not attach (${String(err.message).split('\n')[0]}); driving the page target directly`);
    await browser?.close().catch(() => {});
    browser = null;
  }
  const page = await openCdpPage(debugPort, { urlPrefix: APP_ORIGIN, repo: REPO });
  driver = 'raw CDP on the page target';
  return page;
}
const foreign = [];
const pageErrors = [];

/** Starts the program with the scratch folders and attaches to its page, watching its requests. */
async function launch(output) {
  const debugPort = await freePort();
  const appLog = fs.openSync(path.join(artifacts, output), 'w');
  app = spawn(velkora, [], { env: { ...env, QTWEBENGINE_REMOTE_DEBUGGING: String(debugPort) }, stdio: ['ignore', appLog, appLog] });
  const exited = new Promise((resolve) => app.once('exit', (code, signal) => resolve({ code, signal })));
  let gone = null;
  exited.then((r) => (gone = r));

  await waitFor(async () => {
    if (gone) throw new Error(`velkora ended early (${gone.signal ?? gone.code}); see ${artifacts}/${output}`);
    return portTaken(debugPort);
  }, 'the engine debugging port');
  const page = await attach(debugPort);
  const { hosts, port } = builtInApiHosts();
  const allowed = new Set([APP_ORIGIN, ...hosts.map((h) => `http://${h}:${port}`)]);
  page.onRequest((href) => {
    const url = new URL(href);
    if (url.protocol === 'data:' || url.protocol === 'blob:') return;
    // URL gives "null" as the origin of a non-special scheme such as app:.
    if (!allowed.has(`${url.protocol}//${url.host}`)) foreign.push(url.href);
  });
  page.onError((e) => pageErrors.push(e));
  return { page, exited };
}

async function main() {
  assert.ok(fs.existsSync(velkora), `${velkora} is missing`);
  assert.equal(await portTaken(LOCAL_PROXY_PORT), false, `127.0.0.1:${LOCAL_PROXY_PORT} is taken: the core's local proxy needs it`);

  stack = await startStack({ buildDir, scratch: path.join(scratch, 'stack') });
  const { service, node, origin } = stack;
  assert.ok(fs.existsSync(stack.caFile), 'the test node made the demo CA in the build directory');
  step(`stack up: node ${node.port}, origin ${origin.port}`);

  // A proxy the user set beforehand, pointing nowhere: a start of ours must leave it alone.
  const foreignPort = await freePort();
  setProxy('mode', "'manual'");
  setProxy('host', "'127.0.0.1'", 'org.gnome.system.proxy.http');
  setProxy('port', String(foreignPort), 'org.gnome.system.proxy.http');
  setProxy('ignore-hosts', "['127.0.0.0/8']");

  let { page, exited } = await launch('velkora.out');

  // Signed out on a fresh profile: the sign-in page, and nothing sent with a token yet.
  await page.waitForSelector('[data-test="login-page"]');
  assert.equal(proxySetting('mode'), "'manual'", 'the foreign proxy kept at start');
  assert.equal(proxySetting('port', 'org.gnome.system.proxy.http'), String(foreignPort));
  assert.deepEqual(service.log.filter((e) => e.headers.authorization), [], 'requests with a token before sign-in');
  await page.screenshot({ path: path.join(artifacts, 'login.png') });
  await page.fill('input[name="email"]', DEMO_ACCOUNT.email);
  await page.fill('input[name="password"]', DEMO_ACCOUNT.password);
  await page.click('[data-test="login-submit"]');
  await page.waitForSelector('[data-page="main"][data-state="0"]');
  step('signed in');
  assert.equal(proxySetting('port', 'org.gnome.system.proxy.http'), String(foreignPort), 'the foreign proxy kept after sign-in');
  const [login] = service.log.filter((e) => e.path === '/auth/login' && e.method === 'POST');
  const device = JSON.parse(login.body).device_info;
  assert.ok(device && device.hostname === os.hostname(), `device_info from the real shell: ${login.body}`);
  await waitFor(() => service.log.some((e) => e.path === '/nodes' && e.method === 'GET'), 'the node list request');
  const nodes = service.log.find((e) => e.path === '/nodes' && e.method === 'GET');
  assert.ok(nodes.headers.locale, 'the locale header on /nodes');
  assert.equal(nodes.headers.authorization, `Bearer ${DEMO_ACCOUNT.token}`);

  // The node page measures every location with the real latency test; choose "WebSocket".
  await page.click('[data-testid="node-row"]');
  await page.waitForSelector('[data-page="select-node"]');
  // The location's own row (the fixed "Min Delay" row may name it too, below its title).
  const location = '[data-testid="node-item"] .location-row__loc';
  await page.waitForSelector(location, { text: 'WebSocket' });
  await page.screenshot({ path: path.join(artifacts, 'select-node.png') });
  await page.click(location, { text: 'WebSocket' });
  await page.waitForSelector('[data-page="main"]');

  // Connect through the real core to the test node.
  await page.click('[data-testid="connect-control"]');
  await page.waitForSelector('[data-page="main"][data-state="2"]', { timeout: 30000 });
  step(`connected (page driven by ${driver})`);
  await waitFor(() => proxySetting('mode') === "'manual'", 'the system proxy set');
  assert.equal(proxySetting('host', 'org.gnome.system.proxy.http'), "'127.0.0.1'");
  assert.equal(proxySetting('port', 'org.gnome.system.proxy.http'), String(LOCAL_PROXY_PORT));
  assert.equal(proxySetting('host', 'org.gnome.system.proxy.https'), "'127.0.0.1'");
  const ignore = proxySetting('ignore-hosts');
  assert.ok(ignore.includes('localhost') && ignore.includes('127.'), `ignore-hosts: ${ignore}`);

  // A download through the local proxy arrives whole, and the node carried it.
  const body = await fetchThroughProxy(`http://127.0.0.1:${origin.port}/${DOWNLOAD_MIB}MiB`);
  assert.equal(body.length, DOWNLOAD_MIB << 20);
  for (let i = 0; i < DOWNLOAD_MIB; i++) {
    assert.ok(body.subarray(i << 20, (i + 1) << 20).equals(origin.pattern), `MiB ${i} of the download differs`);
  }
  await waitFor(() => {
    const targets = node.stats()?.wss?.targets ?? {};
    return (targets[`127.0.0.1:${origin.port}`] ?? 0) >= 1;
  }, 'the node to count the origin as a target');
  step(`${DOWNLOAD_MIB} MiB through the tunnel`);

  // The page's download speed rises above zero while bytes flow; the transfer runs until it does.
  const speed = () => page.textContent('[data-testid="download-speed"]');
  let seen = null;
  while (!seen) {
    let done = false;
    const transfer = fetchThroughProxy(`http://127.0.0.1:${origin.port}/1024MiB`, { onData: (req) => done && req.destroy() }).catch(() => null);
    await waitFor(async () => {
      const text = (await speed())?.trim() ?? '';
      if (text && !/^0(\.0+)? ?B\/s$/.test(text)) seen = text;
      return seen !== null;
    }, 'a download speed above 0 B/s', { limitMs: 15000, everyMs: 100 });
    done = true;
    await transfer;
  }
  step(`download speed shown: ${seen}`);
  await page.screenshot({ path: path.join(artifacts, 'main-connected.png') });

  // Disconnect: the system proxy is cleared.
  await page.click('[data-testid="connect-control"]');
  await page.waitForSelector('[data-page="main"][data-state="0"]', { timeout: 10000 });
  await waitFor(() => proxySetting('mode') === "'none'", 'the system proxy cleared');
  step('disconnected');

  // A crash while connected leaves our proxy behind; the next start clears it by itself, and
  // comes up signed in, disconnected, with no stale lock of the killed instance in its way.
  await page.click('[data-testid="connect-control"]');
  await page.waitForSelector('[data-page="main"][data-state="2"]', { timeout: 30000 });
  await waitFor(() => proxySetting('mode') === "'manual'", 'the system proxy set again');
  await page.close();
  app.kill('SIGKILL');
  assert.deepEqual(await exited, { code: null, signal: 'SIGKILL' });
  assert.equal(proxySetting('mode'), "'manual'", 'a killed run cannot clear its proxy');
  assert.equal(proxySetting('port', 'org.gnome.system.proxy.http'), String(LOCAL_PROXY_PORT));
  step('killed while connected');
  ({ page, exited } = await launch('velkora-restarted.out'));
  try {
    await page.waitForSelector('[data-page="main"][data-state="0"]');
  } catch (err) {
    await page.screenshot({ path: path.join(artifacts, 'restarted.png') });
    throw new Error(`${err.message} after the restart, at ${await page.url()}`);
  }
  await waitFor(() => proxySetting('mode') === "'none'", 'the leftover proxy cleared at start', { limitMs: 5000 });
  await page.waitForSelector('[data-testid="node-row"]', { text: 'WebSocket' });
  step('restarted: signed in, disconnected, leftover proxy cleared');

  // The orderly exit: code 0, the proxy still clear.
  await page.close();
  await browser?.close().catch(() => {});
  browser = null;
  app.kill('SIGTERM');
  const result = await exited;
  assert.deepEqual(result, { code: 0, signal: null }, 'exit after SIGTERM');
  app = null;
  assert.equal(proxySetting('mode'), "'none'");
  assert.deepEqual(foreign, [], 'requests to other origins than the app and the demo service');
  assert.deepEqual(pageErrors, [], 'page errors');
  step('ended in order');
}

let failed = false;
try {
  await main();
} catch (err) {
  failed = true;
  console.error(err);
  if (stack) console.error(`the service saw: ${[...new Set(stack.service.log.map((e) => `${e.method} ${e.path}`))].join(', ')}`);
  console.error(`application output in ${artifacts}/velkora.out, its log under ${dirs.tmp}`);
} finally {
  await browser?.close().catch(() => {});
  if (app && app.exitCode === null && app.signalCode === null) app.kill('SIGKILL');
  await stack?.stop();
  if (!failed) fs.rmSync(scratch, { recursive: true, force: true });
  else console.error(`scratch folders kept in ${scratch}`);
}
console.log(`desktop end-to-end: ${failed ? 'FAILED' : 'passed'} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
process.exit(failed ? 1 : 0);
