// The local demo world, on loopback only: the fake account service with the demo data on the
// hosts the page is built with, the test node serving from the build's demo CA, and a small
// origin to fetch from. The demo (run.mjs) and the desktop end-to-end test start the same one.
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  DEMO_ACCOUNT,
  DEMO_REFUSED_ACCOUNT,
  FakeAccountService,
} from '../../tools/fake-account-service/server.mjs';
import {
  demoLocations,
  demoNotice,
  demoRewards,
  demoRuleGroups,
  demoTickets,
} from './demo-data.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(here, '../..');
export { DEMO_ACCOUNT, DEMO_REFUSED_ACCOUNT };
// The core's local proxy listens here (fixed in the core).
export const LOCAL_PROXY_PORT = 1081;
// Sizes the origin serves, e.g. /8MiB; larger ones are refused.
const MAX_ORIGIN_MIB = 1024;
const NODE_READY_LIMIT_MS = 20000;

/** The page's built-in API hosts, from the build's web interface settings (ui/config/.env). */
export function builtInApiHosts() {
  const text = fs.readFileSync(path.join(REPO, 'ui/config/.env'), 'utf8');
  const line = text.split('\n').find((l) => l.startsWith('OSTRAND_API_HOSTS='));
  if (!line) throw new Error('ui/config/.env names no OSTRAND_API_HOSTS');
  const urls = line
    .slice('OSTRAND_API_HOSTS='.length)
    .split(',')
    .map((u) => new URL(u.trim()));
  const port = Number(urls[0].port);
  for (const u of urls) {
    if (!/^127\.\d+\.\d+\.\d+$/.test(u.hostname) || Number(u.port) !== port) {
      throw new Error(`the demo serves loopback hosts on one port only, not ${u.href}`);
    }
  }
  return { hosts: urls.map((u) => u.hostname), port };
}

/** A loopback port free for TCP and for UDP at the moment of asking. */
export async function freePort({ udp = false } = {}) {
  for (let attempt = 0; attempt < 50; attempt++) {
    const port = await new Promise((resolve, reject) => {
      const server = net.createServer();
      server.once('error', reject);
      server.listen(0, '127.0.0.1', () => {
        const { port: p } = server.address();
        server.close(() => resolve(p));
      });
    });
    if (!udp) return port;
    const free = await new Promise((resolve) => {
      const socket = dgram.createSocket('udp4');
      socket.once('error', () => resolve(false));
      socket.bind(port, '127.0.0.1', () => socket.close(() => resolve(true)));
    });
    if (free) return port;
  }
  throw new Error('no free loopback port');
}

/** Whether something accepts TCP connections on 127.0.0.1:port. */
export function portTaken(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// The origin listens on both: the demo's own rule list sends the second address direct.
const ORIGIN_ADDRESSES = ['127.0.0.1', '127.0.0.2'];

/**
 * The origin: GET /<n>MiB answers n MiB of a fixed pattern, /hello a short text, on 127.0.0.1 at
 * `port` and on 127.0.0.2 at `ports['127.0.0.2']`. `served` lists "address path" per request.
 */
export async function startOrigin() {
  const chunk = Buffer.alloc(1 << 20);
  for (let i = 0; i < chunk.length; i++) chunk[i] = (i * 31 + 7) & 0xff;
  const served = [];
  const handle = (req, res) => {
    served.push(`${req.socket.localAddress} ${req.url}`);
    const match = /^\/(\d+)MiB$/.exec(req.url ?? '');
    if (req.url === '/hello') {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end('hello from the demo origin\n');
      return;
    }
    if (!match || Number(match[1]) < 1 || Number(match[1]) > MAX_ORIGIN_MIB) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end(`try /1MiB to /${MAX_ORIGIN_MIB}MiB\n`);
      return;
    }
    let left = Number(match[1]);
    res.writeHead(200, {
      'Content-Type': 'application/octet-stream',
      'Content-Length': left * chunk.length,
    });
    const more = () => {
      while (left > 0) {
        left--;
        if (!res.write(chunk)) return res.once('drain', more);
      }
      res.end();
    };
    more();
  };
  const sockets = new Set();
  const servers = [];
  const ports = {};
  const stop = () => {
    for (const s of sockets) s.destroy();
    return Promise.all(servers.map((server) => new Promise((r) => server.close(() => r()))));
  };
  try {
    for (const address of ORIGIN_ADDRESSES) {
      const server = http.createServer(handle);
      server.on('connection', (socket) => {
        sockets.add(socket);
        socket.on('close', () => sockets.delete(socket));
      });
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(0, address, resolve);
      });
      servers.push(server);
      ports[address] = server.address().port;
    }
  } catch (err) {
    await stop();
    throw err;
  }
  return { port: ports['127.0.0.1'], ports, served, pattern: chunk, stop };
}

/** Resolves once `check()` is true, polling every `everyMs`; rejects with `what` after `limitMs`. */
export async function waitFor(check, what, { limitMs = 20000, everyMs = 25 } = {}) {
  const end = Date.now() + limitMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

/**
 * The test node as a child process, serving from the demo CA in `caDir`, counting into `dir`.
 * Resolves once both of its listeners are up.
 */
export async function startNode({
  binary,
  caDir,
  dir,
  port,
  token = DEMO_ACCOUNT.token,
  output = 'ignore',
}) {
  fs.mkdirSync(dir, { recursive: true });
  const child = spawn(
    binary,
    ['--port', String(port), '--token', token, '--dir', dir, '--ca', caDir],
    {
      stdio: ['ignore', 'pipe', 'pipe'],
    },
  );
  let text = '';
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new Error(`test node did not start: ${text}`)),
      NODE_READY_LIMIT_MS,
    );
    child.stdout.on('data', (d) => {
      text += d;
      if (output === 'inherit') process.stdout.write(d);
      if (text.includes('testnode: wss://')) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.stderr.on('data', (d) => {
      text += d;
      if (output === 'inherit') process.stderr.write(d);
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`test node ended (${code}): ${text}`));
    });
  });
  await ready;
  const exited = new Promise((resolve) =>
    child.once('exit', (code, signal) => resolve({ code, signal })),
  );
  return {
    child,
    port,
    stats: () => {
      try {
        return JSON.parse(fs.readFileSync(path.join(dir, 'stats.json'), 'utf8'));
      } catch {
        return null;
      }
    },
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
}

/** The fake account service on the page's built-in hosts with the demo's locations. */
export async function startAccountService({ nodePort, deadPorts }) {
  const { hosts, port } = builtInApiHosts();
  for (const h of hosts) {
    if (await portTaken(port, h))
      throw new Error(`${h}:${port} is taken: is another demo or its test running?`);
  }
  const service = new FakeAccountService({ hosts, port, edgeAddress: '127.0.0.1', edgePort: 0 });
  service.state.locations = demoLocations(
    `127.0.0.1:${nodePort}`,
    deadPorts.map((p) => `127.0.0.1:${p}`),
  );
  service.state.notice = demoNotice();
  service.state.ruleGroups = demoRuleGroups();
  service.state.tickets = demoTickets();
  service.state.rewards = demoRewards();
  await service.start();
  return service;
}

/** Every piece of the demo world; `stop()` ends what was started, in reverse. */
export async function startStack({ buildDir, scratch, nodeOutput = 'ignore' }) {
  const binary = path.join(buildDir, 'tools/testnode/testnode');
  const caDir = path.join(buildDir, 'demo-ca');
  const stopping = [];
  try {
    const nodePort = await freePort({ udp: true });
    const deadPorts = [await freePort({ udp: true }), await freePort({ udp: true })];
    const node = await startNode({
      binary,
      caDir,
      dir: path.join(scratch, 'node'),
      port: nodePort,
      output: nodeOutput,
    });
    stopping.push(() => node.stop());
    const service = await startAccountService({ nodePort, deadPorts });
    stopping.push(() => service.stop());
    const origin = await startOrigin();
    stopping.push(() => origin.stop());
    return {
      node,
      service,
      origin,
      caFile: path.join(caDir, 'demo-ca.pem'),
      stop: async () => {
        for (const stop of stopping.reverse()) await stop();
      },
    };
  } catch (err) {
    for (const stop of stopping.reverse()) await stop();
    throw err;
  }
}
