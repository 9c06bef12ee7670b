// The desktop application end to end: the real program (shell, page, command layer, tunnel core)
// offscreen against the demo world (fake account service, test node, origin), its page driven
// over the engine's debugging port on loopback.
//
//   node tests/e2e/desktop/desktop_e2e.mjs --build <build dir> [--artifacts <dir>]
//
// First start beside a foreign system proxy, sign in, choose "WebSocket", connect, fetch through
// the local proxy over HTTP and SOCKS5, the speeds and the usage page; disconnect (the local proxy
// refuses); smart mode from the settings page (the rule file, 127.0.0.2 direct); "udp" (QUIC);
// "Three servers" (the attempt dialog counts, two failures reported); "Unreachable" (the failure
// dialog, no system proxy); a user whose token the node refuses (the upgrade dialog); a kill while
// connected and the start after it; a forced update whose download page cannot be opened (the
// program goes on); SIGTERM while connected. Screenshots go to the artifacts
// folder. Everything the program writes goes to scratch folders; the system proxy settings live
// in a GSettings keyfile there, read from outside.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { openCdpPage, playwrightPage } from './cdp_page.mjs';
import {
  chooseLocation,
  desktopTestArgs,
  logMessages,
  scratchProfile,
  signIn,
  startApp,
} from './desktop_app.mjs';
import {
  DEMO_ACCOUNT,
  DEMO_REFUSED_ACCOUNT,
  LOCAL_PROXY_PORT,
  REPO,
  builtInApiHosts,
  freePort,
  portTaken,
  startStack,
  waitFor,
} from '../../../scripts/demo/stack.mjs';

const { chromium } = createRequire(path.join(REPO, 'ui/package.json'))('playwright-core');

const { buildDir, artifacts, velkora } = desktopTestArgs('desktop_e2e.mjs');
const APP_ORIGIN = 'app://localhost';
const DOWNLOAD_MIB = 8;
const started = Date.now();
const execFileAsync = promisify(execFile);
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
// The page's English texts (the scratch profile's locale).
const EN = JSON.parse(fs.readFileSync(path.join(REPO, 'ui/src/locales/en.json'), 'utf8'));
// The checksum of the origin's download of DOWNLOAD_MIB.
let expectedSha256;

function step(text) {
  console.log(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);
}

// Scratch folders for everything the program, the engine and GLib write.
const scratch = fs.mkdtempSync(path.join(process.env.TMPDIR ?? os.tmpdir(), 'velkora-e2e-'));
const { dirs, env, proxySetting, setProxy } = scratchProfile(scratch);

/** GET through the local HTTP proxy; resolves with the body's bytes. */
function fetchThroughProxy(url, { onData } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.get(
      {
        host: '127.0.0.1',
        port: LOCAL_PROXY_PORT,
        path: url,
        headers: { Host: new URL(url).host },
      },
      (res) => {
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
      },
    );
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
  if (driver === 'none')
    try {
      browser = await chromium.connectOverCDP(`http://127.0.0.1:${debugPort}`, { timeout: 15000 });
      let page;
      await waitFor(() => {
        page = browser
          .contexts()
          .flatMap((c) => c.pages())
          .find((p) => p.url().startsWith(APP_ORIGIN));
        return page !== undefined;
      }, 'the application page');
      driver = 'playwright connectOverCDP';
      return playwrightPage(page);
    } catch (err) {
      step(
        `Playwright over CDP did not attach (${String(err.message).split('\n')[0]}); driving the page target directly`,
      );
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
  let exited;
  let debugPort;
  ({
    child: app,
    exited,
    debugPort,
  } = await startApp({ velkora, env, logFile: path.join(artifacts, output) }));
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

/** Waits for the main page in a connect state (0 disconnected, 2 connected), on the main tab. */
async function mainState(page, state, timeout = 30000) {
  await page.click('[data-tab="main"]');
  await page.waitForSelector(`[data-page="main"][data-state="${state}"]`, { timeout });
}

/**
 * Keeps every value `selector` shows (its text, or `attribute`) in the page's `window.__seen[name]`,
 * so a value shown only briefly between two polls is not missed.
 */
function recordShown(page, name, selector, attribute = null) {
  return page.evaluate(
    (n, sel, attr) => {
      window.__seen ??= {};
      const seen = (window.__seen[n] = []);
      const take = () => {
        const e = document.querySelector(sel);
        const value = e ? (attr ? e.getAttribute(attr) : e.textContent.trim()) : null;
        if (value !== null && seen.at(-1) !== value) seen.push(value);
      };
      new MutationObserver(take).observe(document.body, {
        subtree: true,
        childList: true,
        characterData: true,
        attributes: true,
      });
      take();
    },
    name,
    selector,
    attribute,
  );
}
const shown = (page, name) => page.evaluate((n) => window.__seen?.[n] ?? [], name);

/** The node's count of tunnelled connections to a target, over one protocol. */
function nodeCount(node, protocol, target) {
  return node.stats()?.[protocol]?.targets?.[target] ?? 0;
}

/** The 8 MiB download through the HTTP proxy: whole, byte for byte. */
async function downloadThroughHttpProxy(url) {
  const body = await fetchThroughProxy(url);
  assert.equal(body.length, DOWNLOAD_MIB << 20, `${url}: length`);
  assert.equal(sha256(body), expectedSha256, `${url}: checksum`);
}

/** The same through SOCKS5 with curl (names resolved on the proxy's side). */
async function downloadThroughSocks(url) {
  const file = path.join(scratch, 'socks-download');
  await execFileAsync(
    'curl',
    [
      '-sS',
      '--fail',
      '--max-time',
      '60',
      '--socks5-hostname',
      `127.0.0.1:${LOCAL_PROXY_PORT}`,
      '-o',
      file,
      url,
    ],
    { env },
  );
  const body = fs.readFileSync(file);
  fs.rmSync(file);
  assert.equal(body.length, DOWNLOAD_MIB << 20, `${url} over SOCKS5: length`);
  assert.equal(sha256(body), expectedSha256, `${url} over SOCKS5: checksum`);
}

/** Settings, account, sign out, confirmed: the sign-in page again (the page reloads). */
async function signOut(page) {
  await page.click('[data-tab="setting"]');
  await page.click('[data-testid="setting-account"]');
  await page.click('[data-test="logout"]');
  await page.click('.confirm__button--ok');
  await page.waitForSelector('[data-test="login-page"]');
}

/** The dialog open now: its title and content. */
const modalText = (page) =>
  page.evaluate(() => {
    const box = document.querySelector('.modal');
    return box
      ? {
          title: box.querySelector('.modal__title')?.textContent.trim(),
          content: box.querySelector('.modal__content')?.textContent.trim() ?? '',
        }
      : null;
  });

async function main() {
  assert.ok(fs.existsSync(velkora), `${velkora} is missing`);
  assert.equal(
    await portTaken(LOCAL_PROXY_PORT),
    false,
    `127.0.0.1:${LOCAL_PROXY_PORT} is taken: the core's local proxy needs it`,
  );

  stack = await startStack({ buildDir, scratch: path.join(scratch, 'stack') });
  const { service, node, origin } = stack;
  assert.ok(fs.existsSync(stack.caFile), 'the test node made the demo CA in the build directory');
  expectedSha256 = sha256(Buffer.concat(Array(DOWNLOAD_MIB).fill(origin.pattern)));
  const originUrl = (size = DOWNLOAD_MIB, host = '127.0.0.1') =>
    `http://${host}:${origin.ports[host]}/${size}MiB`;
  const originTarget = `127.0.0.1:${origin.port}`;
  step(`stack up: node ${node.port}, origin ${origin.port} and ${origin.ports['127.0.0.2']}`);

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
  assert.deepEqual(
    service.log.filter((e) => e.headers.authorization),
    [],
    'requests with a token before sign-in',
  );
  await page.screenshot({ path: path.join(artifacts, 'login.png') });
  await signIn(page, DEMO_ACCOUNT);
  step('signed in');
  assert.equal(
    proxySetting('port', 'org.gnome.system.proxy.http'),
    String(foreignPort),
    'the foreign proxy kept after sign-in',
  );
  const [login] = service.log.filter((e) => e.path === '/auth/login' && e.method === 'POST');
  const device = JSON.parse(login.body).device_info;
  assert.ok(
    device && device.hostname === os.hostname(),
    `device_info from the real shell: ${login.body}`,
  );
  await waitFor(
    () => service.log.some((e) => e.path === '/nodes' && e.method === 'GET'),
    'the node list request',
  );
  const nodes = service.log.find((e) => e.path === '/nodes' && e.method === 'GET');
  assert.ok(nodes.headers.locale, 'the locale header on /nodes');
  assert.equal(nodes.headers.authorization, `Bearer ${DEMO_ACCOUNT.token}`);

  // The node page measures every location with the real latency test; choose "WebSocket".
  await chooseLocation(page, 'WebSocket', () =>
    page.screenshot({ path: path.join(artifacts, 'select-node.png') }),
  );

  // Connect through the real core to the test node.
  await page.click('[data-testid="connect-control"]');
  await mainState(page, 2);
  step(`connected (page driven by ${driver})`);
  // The foreign setting was 'manual' already: wait for every key of ours.
  await waitFor(
    () =>
      proxySetting('ignore-hosts').includes('localhost') &&
      proxySetting('port', 'org.gnome.system.proxy.http') === String(LOCAL_PROXY_PORT) &&
      proxySetting('host', 'org.gnome.system.proxy.https') === "'127.0.0.1'",
    'the system proxy set',
  );
  assert.equal(proxySetting('mode'), "'manual'");
  assert.equal(proxySetting('host', 'org.gnome.system.proxy.http'), "'127.0.0.1'");
  assert.equal(proxySetting('port', 'org.gnome.system.proxy.http'), String(LOCAL_PROXY_PORT));
  assert.equal(proxySetting('host', 'org.gnome.system.proxy.https'), "'127.0.0.1'");
  const ignore = proxySetting('ignore-hosts');
  assert.ok(ignore.includes('localhost') && ignore.includes('127.'), `ignore-hosts: ${ignore}`);

  // A download through each of the local proxy's protocols arrives whole, and the node carried it.
  await downloadThroughHttpProxy(originUrl());
  await waitFor(
    () => nodeCount(node, 'wss', originTarget) >= 1,
    'the node to count the HTTP proxy download',
  );
  await downloadThroughSocks(originUrl());
  await waitFor(
    () => nodeCount(node, 'wss', originTarget) >= 2,
    'the node to count the SOCKS5 download',
  );
  step(`${DOWNLOAD_MIB} MiB through the tunnel over HTTP and SOCKS5`);

  // The page's download speed rises above zero while bytes flow; the transfer runs until it does.
  const speed = () => page.textContent('[data-testid="download-speed"]');
  let seen = null;
  while (!seen) {
    let done = false;
    const transfer = fetchThroughProxy(originUrl(1024), {
      onData: (req) => done && req.destroy(),
    }).catch(() => null);
    await waitFor(
      async () => {
        const text = (await speed())?.trim() ?? '';
        if (text && !/^0(\.0+)? ?B\/s$/.test(text)) seen = text;
        return seen !== null;
      },
      'a download speed above 0 B/s',
      { limitMs: 15000, everyMs: 100 },
    );
    if (!fs.existsSync(path.join(artifacts, 'main-connected.png')))
      await page.screenshot({ path: path.join(artifacts, 'main-connected.png') });
    done = true;
    await transfer;
  }
  step(`download speed shown: ${seen}`);

  // The usage page: connected, the connection time running, this week's charts.
  await page.click('[data-tab="usage"]');
  await page.waitForSelector('[data-test="usage-page"] .usage-status__icon--on');
  await recordShown(page, 'connectTime', '[data-test="connect-time"]');
  await waitFor(
    async () => (await shown(page, 'connectTime')).filter((t) => t !== '-' && t !== '').length >= 2,
    'the connection time to run',
  );
  await page.waitForSelector('[data-test="traffic-card"] [data-test="axis-top"]', { text: 'GB' });
  await page.screenshot({ path: path.join(artifacts, 'usage-connected.png') });
  step(`usage page: connected for ${(await shown(page, 'connectTime')).join(', ')}`);

  // Disconnect: "disconnecting" first, then disconnected; the system proxy cleared; the local
  // proxy refuses what it gets, over either protocol.
  await page.click('[data-tab="main"]');
  await recordShown(page, 'state', '[data-page="main"]', 'data-state');
  await page.click('[data-testid="connect-control"]');
  await mainState(page, 0, 10000);
  assert.deepEqual(
    (await shown(page, 'state')).slice(-2),
    ['3', '0'],
    'disconnecting, then disconnected',
  );
  await waitFor(() => proxySetting('mode') === "'none'", 'the system proxy cleared');
  await assert.rejects(
    fetchThroughProxy(originUrl(1)),
    /HTTP 502/,
    'the HTTP proxy after disconnecting',
  );
  await assert.rejects(
    downloadThroughSocks(originUrl()),
    /Command failed/,
    'the SOCKS5 proxy after disconnecting',
  );
  step('disconnected; the local proxy refuses');

  // Smart mode from the settings page: the rule file holds the demo's lists, own list first; once
  // connected, 127.0.0.2 goes direct and 127.0.0.1 through the node.
  await page.click('[data-tab="setting"]');
  await page.click('[data-testid="setting-smart-switch"]');
  await page.click('.confirm__button--ok');
  // The rule lists page (offered once smart mode is on) loads the lists and writes the file.
  await page.click('[data-testid="setting-proxy-rule"]');
  await page.waitForSelector('[data-testid="rule-card"]');
  const ruleFile = path.join(dirs.data, 'com.ostrand.app', 'rule.yaml');
  const ruleText = 'IP-CIDR,127.0.0.2/32,DIRECT\nDOMAIN-SUFFIX,local,DIRECT\nMATCH,PROXY';
  await waitFor(
    () => fs.existsSync(ruleFile) && fs.readFileSync(ruleFile, 'utf8') === ruleText,
    `${ruleFile} to hold the demo lists`,
  );
  await page.evaluate(() => history.back());
  await page.waitForSelector('[data-page="setting"]');
  await page.click('[data-tab="main"]');
  await page.waitForSelector('[data-testid="mode-switch"]');
  await page.click('[data-testid="connect-control"]');
  await mainState(page, 2);
  await downloadThroughSocks(originUrl(DOWNLOAD_MIB, '127.0.0.2'));
  assert.ok(origin.served.includes(`127.0.0.2 /${DOWNLOAD_MIB}MiB`), 'the origin served 127.0.0.2');
  const before = nodeCount(node, 'wss', originTarget);
  await downloadThroughHttpProxy(originUrl());
  await waitFor(
    () => nodeCount(node, 'wss', originTarget) > before,
    'the node to count 127.0.0.1 in smart mode',
  );
  assert.equal(
    nodeCount(node, 'wss', `127.0.0.2:${origin.ports['127.0.0.2']}`),
    0,
    'the node saw 127.0.0.2',
  );
  step('smart mode: 127.0.0.2 direct, 127.0.0.1 through the node');

  // "udp" on the usage page: the page reconnects over QUIC, and the download works there.
  const quicBefore = node.stats()?.quic?.auth_accepted ?? 0;
  await page.click('[data-tab="usage"]');
  await page.click('[data-test="status-card"]');
  await page.click('[data-test="protocol-udp"]');
  await waitFor(
    () => (node.stats()?.quic?.auth_accepted ?? 0) > quicBefore,
    'the node to accept a QUIC connection',
    { limitMs: 30000 },
  );
  await mainState(page, 2);
  await downloadThroughHttpProxy(originUrl());
  await waitFor(
    () => nodeCount(node, 'quic', originTarget) >= 1,
    'the node to count the download over QUIC',
  );
  step('udp: reconnected over QUIC, download through it');

  // A crash while connected leaves our proxy behind; the next start clears it by itself, and
  // comes up signed in, disconnected, with no stale lock of the killed instance in its way. (The
  // choice of "WebSocket" was made long enough before for the engine to have stored it.)
  await waitFor(() => proxySetting('mode') === "'manual'", 'the system proxy set over QUIC');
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
    throw new Error(`${err.message} after the restart, at ${await page.url()}`, { cause: err });
  }
  await waitFor(() => proxySetting('mode') === "'none'", 'the leftover proxy cleared at start', {
    limitMs: 5000,
  });
  await page.waitForSelector('[data-testid="node-row"]', { text: 'WebSocket' });
  step('restarted: signed in, disconnected, leftover proxy cleared');

  // TCP on purpose (disconnected, so no restart): the failure below falls back to automatic.
  await page.click('[data-tab="usage"]');
  await page.click('[data-test="status-card"]');
  await page.click('[data-test="protocol-tcp"]');
  assert.equal(await page.evaluate(() => localStorage.getItem('selectedProtocol')), 'tcp');

  // "Three servers": two refusing servers, then the working one; the dialog counts each attempt,
  // and the service hears of both failures.
  const reports = () =>
    service.log.filter((e) => e.path === '/report-connection-log' && e.method === 'POST');
  const reportsBefore = reports().length;
  await recordShown(page, 'attempts', '[data-testid="attempt-count"]');
  const wssBeforeThree = node.stats()?.wss?.connections ?? 0;
  await chooseLocation(page, 'Three servers');
  await page.click('[data-testid="connect-control"]');
  await waitFor(
    () => (node.stats()?.wss?.connections ?? 0) > wssBeforeThree,
    'the node to see the third server connect',
    { limitMs: 30000 },
  );
  await mainState(page, 2);
  const counts = (await shown(page, 'attempts')).map((t) => t.replace(/^\D*/, ''));
  assert.deepEqual(
    counts.slice(-3),
    ['1/3', '2/3', '3/3'],
    `the attempt dialog counted: ${counts}`,
  );
  await waitFor(() => reports().length >= reportsBefore + 2, 'two failure reports');
  await waitFor(
    () => proxySetting('mode') === "'manual'",
    'the system proxy set for "Three servers"',
  );
  step('"Three servers": 1/3, 2/3, 3/3, connected; two failures reported');

  // "Unreachable": every server refuses; the failure dialog, disconnected, and the system proxy
  // stays clear while the core still pauses after the last server.
  await chooseLocation(page, 'Unreachable');
  await page.waitForSelector('.modal__content');
  const failure = await modalText(page);
  assert.ok(
    failure.content.startsWith(EN.main.startFailedPleaseRestartSoftware),
    `the failure dialog: ${JSON.stringify(failure)}`,
  );
  await mainState(page, 0);
  const clearUntil = Date.now() + 2000;
  while (Date.now() < clearUntil) {
    assert.equal(proxySetting('mode'), "'none'", 'the system proxy after the failure');
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(
    await page.evaluate(() => localStorage.getItem('selectedProtocol')),
    'auto',
    'the protocol fell back to automatic',
  );
  await page.click('.modal__button--ok');
  step('"Unreachable": failure dialog, proxy still none 2 s later, back to automatic');

  // The second user: the node refuses the token; disconnected, the upgrade dialog.
  await signOut(page);
  await signIn(page, DEMO_REFUSED_ACCOUNT);
  await chooseLocation(page, 'WebSocket');
  await page.click('[data-testid="connect-control"]');
  await page.waitForSelector('.modal__button--cancel');
  const upgrade = await modalText(page);
  assert.deepEqual(upgrade, {
    title: EN.main.pleaseUpgradePackage,
    content: EN.main.freeUpgradeImprovement.replace('{packageType}', 'Free'),
  });
  await mainState(page, 0);
  assert.equal(proxySetting('mode'), "'none'", 'the system proxy after a refused token');
  await page.screenshot({ path: path.join(artifacts, 'upgrade-dialog.png') });
  await page.click('.modal__button--cancel');
  // The refused attempt's start returns only after the core's pause behind the last server; a
  // sign-out and a new start before that have been seen to get that late answer for their own.
  await waitFor(() => {
    const log = fs.readFileSync(path.join(dirs.tmp, 'proxy-client.log'), 'utf8');
    return log.split('正在调用 StartTunnel').length === log.split('StartTunnel 返回结果').length;
  }, 'the refused start to return');
  await signOut(page);
  service.state.update = 'force';
  await signIn(page, DEMO_ACCOUNT);
  step(`refused token: "${upgrade.title}"; signed in again as ${DEMO_ACCOUNT.email}`);

  // A forced update: "Download new version" asks the desktop to open the download page, which
  // offscreen has no opener for. The failure is logged and the program goes on (it is driven
  // below, and its only exit is the SIGTERM there).
  await page.waitForSelector('.modal__button--ok', { text: EN.version.downloadNewVersion });
  assert.equal((await modalText(page)).title, EN.version.softwareNeedsUpdateToContinueUsing);
  service.state.update = 'none';
  await page.click('.modal__button--ok');
  const logFile = path.join(dirs.tmp, 'proxy-client.log');
  await waitFor(
    () => logMessages(logFile).some((m) => m.startsWith('打开链接失败: ')),
    'the failed opener in the log',
  );
  step('forced update: the download page could not be opened, logged; the program runs on');

  // The orderly exit while connected: code 0, the proxy clear.
  await chooseLocation(page, 'WebSocket');
  await page.click('[data-testid="connect-control"]');
  await mainState(page, 2);
  await waitFor(() => proxySetting('mode') === "'manual'", 'the system proxy set before SIGTERM');
  await page.close();
  await browser?.close().catch(() => {});
  browser = null;
  assert.ok(
    !logMessages(logFile).includes('应用退出'),
    'the page ended the program after the failed opener',
  );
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
  if (stack)
    console.error(
      `the service saw: ${[...new Set(stack.service.log.map((e) => `${e.method} ${e.path}`))].join(', ')}`,
    );
  console.error(`application output in ${artifacts}/velkora.out, its log under ${dirs.tmp}`);
} finally {
  await browser?.close().catch(() => {});
  if (app && app.exitCode === null && app.signalCode === null) app.kill('SIGKILL');
  await stack?.stop();
  if (!failed) fs.rmSync(scratch, { recursive: true, force: true });
  else console.error(`scratch folders kept in ${scratch}`);
}
console.log(
  `desktop end-to-end: ${failed ? 'FAILED' : 'passed'} in ${((Date.now() - started) / 1000).toFixed(1)} s`,
);
process.exit(failed ? 1 : 0);
