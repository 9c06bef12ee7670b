// The release program started as a person would have it, in a network namespace of its own with
// only loopback up: its lookups of the service's hosts fail at once and its probes of public
// edge addresses go nowhere, so nothing leaves the machine. It shows that
//   - the window comes up and the sign-in page is mounted (its request to the service goes out);
//   - with QTWEBENGINE_REMOTE_DEBUGGING set, nothing of the program listens on a port;
//   - the page embedded in the program carries this build's hosts and download page, not the demo's;
//   - the page's relay refuses a server whose certificate a demo-style CA signed, even with that CA
//     in the file a demo build of this tree would trust.
//
//   node release_smoke.mjs --build <release build dir> --hosts <url,url,...> --download <url>
//        [--artifacts <dir>]
// Needs root (the namespace); exits 77 without it.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';
import { desktopTestArgs, logMessages, scratchProfile } from '../desktop/desktop_app.mjs';
import { REPO, waitFor } from '../../../scripts/demo/stack.mjs';

const script = fileURLToPath(import.meta.url);
const { values, buildDir, artifacts, velkora } = desktopTestArgs('release_smoke.mjs', {
  options: {
    hosts: { type: 'string' },
    download: { type: 'string' },
    'in-namespace': { type: 'boolean' },
  },
  usage: ' --hosts <url,url,...> --download <url>',
});

if (!values['in-namespace']) {
  if (process.getuid() !== 0) {
    console.log('release_smoke: skipped, a network namespace of its own needs root');
    process.exit(77);
  }
  const run = spawnSync(
    'unshare',
    ['--net', '--', process.execPath, script, ...process.argv.slice(2), '--in-namespace'],
    {
      stdio: 'inherit',
    },
  );
  if (run.error) throw run.error;
  process.exit(run.status ?? 1);
}

// The first address of the program's built-in edge table, put on loopback inside the namespace:
// the program's probe of the real table reaches the test's server here, and a build that probed
// other addresses (the demo's loopback one) never would.
const EDGE_ADDRESS = '104.16.132.229';
const EDGE_PORT = 443;
const DEBUG_PORT = 9222;
// Far above the few seconds the program needs from start to its relayed request (under a
// crowded machine, a minute).
const LIMIT_MS = 150000;

const hosts = values.hosts.split(',');
const hostNames = hosts.map((h) => new URL(h).hostname);

function inNamespaceOnlyLoopback() {
  const links = execFileSync('ip', ['-o', 'link', 'show'], { encoding: 'utf8' }).trim().split('\n');
  assert.deepEqual(
    links.map((l) => l.split(':')[1].trim()),
    ['lo'],
    'the namespace has loopback only',
  );
  execFileSync('ip', ['link', 'set', 'lo', 'up']);
  execFileSync('ip', ['addr', 'add', `${EDGE_ADDRESS}/32`, 'dev', 'lo']);
}

/** A CA made here (kept where a demo build of this tree looks for its CA) and a leaf for the hosts. */
function makeDemoCa(dir) {
  const caDir = path.join(buildDir, 'demo-ca');
  fs.mkdirSync(caDir, { recursive: true });
  const ca = path.join(caDir, 'demo-ca.pem');
  const caKey = path.join(dir, 'demo-ca-key.pem');
  const key = path.join(dir, 'leaf-key.pem');
  const csr = path.join(dir, 'leaf.csr');
  const cert = path.join(dir, 'leaf.pem');
  const ext = path.join(dir, 'leaf.ext');
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  const openssl = (args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  openssl([
    'req',
    '-x509',
    ...ec,
    '-keyout',
    caKey,
    '-out',
    ca,
    '-days',
    '1',
    '-subj',
    '/CN=Ostrand demo CA',
    '-addext',
    'basicConstraints=critical,CA:TRUE',
    '-addext',
    'keyUsage=critical,keyCertSign,cRLSign',
  ]);
  openssl(['req', ...ec, '-keyout', key, '-out', csr, '-subj', `/CN=${hostNames[0]}`]);
  fs.writeFileSync(
    ext,
    `subjectAltName=${hostNames.map((h) => `DNS:${h}`).join(',')}\nextendedKeyUsage=serverAuth\n`,
  );
  openssl([
    'x509',
    '-req',
    '-in',
    csr,
    '-CA',
    ca,
    '-CAkey',
    caKey,
    '-CAcreateserial',
    '-days',
    '1',
    '-out',
    cert,
    '-extfile',
    ext,
  ]);
  return { ca: fs.readFileSync(ca), key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
}

/** The edge server: records the host name of every handshake and every request that got through. */
async function startEdgeServer(credentials) {
  const context = tls.createSecureContext({ key: credentials.key, cert: credentials.cert });
  const seen = { names: [], requests: [], clientErrors: [] };
  const server = tls.createServer({
    key: credentials.key,
    cert: credentials.cert,
    SNICallback: (name, done) => {
      seen.names.push(name);
      done(null, context);
    },
  });
  server.on('secureConnection', (socket) => {
    socket.once('data', (bytes) => {
      seen.requests.push(bytes.toString('latin1').split('\r\n')[0]);
      const body = '{"code":200,"data":{}}';
      socket.end(
        `HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ${body.length}\r\n` +
          `Connection: close\r\n\r\n${body}`,
      );
    });
    socket.on('error', () => {});
  });
  server.on('tlsClientError', (err) => seen.clientErrors.push(err.code ?? err.message));
  const sockets = new Set();
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.once('close', () => sockets.delete(socket));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(EDGE_PORT, EDGE_ADDRESS, resolve);
  });
  return {
    seen,
    close: () =>
      new Promise((resolve) => {
        server.close(resolve);
        for (const socket of sockets) socket.destroy();
      }),
  };
}

/** A client that trusts the demo CA gets an answer: the server is sound, only trust tells. */
function controlRequest(ca) {
  return new Promise((resolve, reject) => {
    const request = https.get(
      {
        host: EDGE_ADDRESS,
        port: EDGE_PORT,
        servername: hostNames[0],
        ca,
        path: '/control',
        agent: false,
      },
      (response) => {
        response.resume();
        response.on('end', () => resolve(response.statusCode));
      },
    );
    request.on('error', reject);
  });
}

/** Local addresses of the TCP sockets that listen in this namespace. */
function listeners() {
  const found = [];
  for (const file of ['/proc/self/net/tcp', '/proc/self/net/tcp6']) {
    for (const line of fs.readFileSync(file, 'utf8').trim().split('\n').slice(1)) {
      const [, local, , state] = line.trim().split(/\s+/);
      if (state !== '0A') continue;
      const [address, port] = local.split(':');
      found.push({ address, port: Number.parseInt(port, 16) });
    }
  }
  return found;
}

/** The program's embedded page, written out by the build's dump tool: its script and HTML texts. */
function embeddedPageText(dir) {
  execFileSync(path.join(buildDir, 'app/dump_embedded_assets'), [dir]);
  let text = '';
  for (const entry of fs.readdirSync(dir, { recursive: true, withFileTypes: true })) {
    if (entry.isFile() && /\.(js|html)$/.test(entry.name))
      text += fs.readFileSync(path.join(entry.parentPath ?? entry.path, entry.name), 'utf8');
  }
  return text;
}

function demoHosts() {
  const env = fs.readFileSync(path.join(REPO, 'ui/config/.env'), 'utf8');
  const line = env.split('\n').find((l) => l.startsWith('OSTRAND_API_HOSTS='));
  return line
    .slice('OSTRAND_API_HOSTS='.length)
    .split(',')
    .map((h) => h.trim());
}

const startedAt = Date.now();
const step = (what) =>
  console.log(`release_smoke: ${((Date.now() - startedAt) / 1000).toFixed(1)} s ${what}`);

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'release-smoke-'));
let app = null;
let edge = null;
try {
  inNamespaceOnlyLoopback();

  const page = embeddedPageText(path.join(root, 'page'));
  assert.ok(
    page.includes(JSON.stringify(hosts)),
    `the embedded page carries the hosts ${JSON.stringify(hosts)}`,
  );
  assert.ok(
    page.includes(JSON.stringify(values.download)),
    `the embedded page carries the download page ${values.download}`,
  );
  for (const demo of demoHosts())
    assert.ok(!page.includes(demo), `the embedded page names the demo host ${demo}`);

  step('embedded page checked');
  const credentials = makeDemoCa(root);
  edge = await startEdgeServer(credentials);
  assert.equal(
    await controlRequest(credentials.ca),
    200,
    'a client trusting the demo CA is answered',
  );
  edge.seen.names.length = 0;
  edge.seen.requests.length = 0;

  step('edge server up');
  const profile = scratchProfile(path.join(root, 'profile'));
  const logFile = path.join(profile.dirs.tmp, 'proxy-client.log');
  const out = fs.openSync(path.join(artifacts, 'release-velkora.out'), 'w');
  const child = spawn(velkora, [], {
    env: { ...profile.env, QTWEBENGINE_REMOTE_DEBUGGING: String(DEBUG_PORT) },
    stdio: ['ignore', out, out],
  });
  fs.closeSync(out);
  const exited = new Promise((resolve) =>
    child.once('exit', (code, signal) => resolve({ code, signal })),
  );
  app = { child, exited };
  let gone = null;
  exited.then((r) => (gone = r));
  // Without a stored token the program opens on the sign-in page, whose mounting asks for the
  // site configuration: its relayed request shows the page is there.
  const signInRequest = `${hosts[0]}/get-site-config-to-hash`;
  const relayFailure = () =>
    logMessages(logFile).find(
      (m) => m.startsWith('请求失败: ') && m.includes(`URL: ${signInRequest})`),
    );
  await waitFor(
    () => {
      if (gone)
        throw new Error(`velkora ended early (${gone.signal ?? gone.code}); see ${artifacts}`);
      return relayFailure() !== undefined;
    },
    `the sign-in page's request ${signInRequest} relayed through ${EDGE_ADDRESS} and refused`,
    { limitMs: LIMIT_MS, everyMs: 100 },
  );

  step('relayed request refused');
  const messages = logMessages(logFile);
  fs.copyFileSync(logFile, path.join(artifacts, 'release-proxy-client.log'));
  assert.ok(messages.includes('AppHandle 已存储到全局变量'), 'the window is up and set up');
  assert.ok(
    messages.some(
      (m) => m.startsWith(`Testing `) && m.endsWith(` Cloudflare IPs for ${hostNames[0]}`),
    ),
    'the page asked for edge addresses for its first host',
  );
  assert.equal(edge.seen.names[0], hostNames[0], 'the relay named the first built-in host');
  for (const name of edge.seen.names)
    assert.ok(hostNames.includes(name), `the relay named ${name}, not a built-in host`);
  assert.deepEqual(
    edge.seen.requests,
    [],
    'no request got past the handshake with a demo-CA certificate',
  );
  assert.match(relayFailure(), /certif/i, 'the relay failed on the certificate');

  // The engine opens its debugging port as it starts, before the page loads: by now it would listen.
  const open = listeners();
  assert.ok(!open.some((l) => l.port === DEBUG_PORT), `port ${DEBUG_PORT} listens`);
  assert.deepEqual(
    open.map((l) => l.port),
    [EDGE_PORT],
    `only the test's server listens: ${JSON.stringify(open)}`,
  );

  child.kill('SIGTERM');
  const end = await Promise.race([
    exited,
    new Promise((r) => setTimeout(() => r(null), LIMIT_MS).unref()),
  ]);
  assert.ok(end, 'velkora ends on SIGTERM');
  step(`velkora ended (${end.signal ?? end.code})`);
  app = null;
  console.log(
    `release_smoke: passed (hosts ${hostNames.join(', ')}; relay refused: ${relayFailure()})`,
  );
} finally {
  if (app) app.child.kill('SIGKILL');
  await edge?.close();
  fs.rmSync(root, { recursive: true, force: true });
  step('cleaned up');
}
