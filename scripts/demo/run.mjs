#!/usr/bin/env node
// The demo `make run` starts: node scripts/demo/run.mjs --build build/default
//
// Starts the fake account service (demo data, on the hosts the page is built with), the test node
// and an origin on free loopback ports, then the desktop application against them. When the
// window closes, or on Ctrl+C (the application then takes its orderly exit and clears the system
// proxy it set), everything it started is stopped. The application keeps its profile in the build
// directory (XDG_DATA_HOME and XDG_CACHE_HOME: the desktop's own settings, the system proxy among
// them, stay the user's). Without a session bus the user's settings store (dconf) cannot be
// written at all, so the desktop's settings then live in a key file of the demo profile too
// (XDG_CONFIG_HOME and the keyfile GSettings backend), where the proxy switch can be seen.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import {
  DEMO_ACCOUNT,
  DEMO_REFUSED_ACCOUNT,
  LOCAL_PROXY_PORT,
  REPO,
  portTaken,
  startStack,
} from './stack.mjs';

// After Ctrl+C the application has this long for its orderly exit before it is ended.
const EXIT_GRACE_MS = 10000;

const { values } = parseArgs({ options: { build: { type: 'string', default: 'build/default' } } });
const buildDir = path.resolve(REPO, values.build);
const velkora = path.join(buildDir, 'program/velkora');
for (const [file, target] of [
  [velkora, 'velkora'],
  [path.join(buildDir, 'tools/testnode/testnode'), 'testnode_main'],
]) {
  if (!fs.existsSync(file)) {
    console.error(
      `demo: ${file} is missing: build it with cmake --build ${values.build} --target ${target}`,
    );
    process.exit(2);
  }
}
if (!process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) {
  console.error(
    'demo: no display to open the window on. Without one, run it on a virtual display:\n  xvfb-run -a make run',
  );
  process.exit(2);
}
if (await portTaken(LOCAL_PROXY_PORT)) {
  console.error(
    `demo: 127.0.0.1:${LOCAL_PROXY_PORT} is taken; the application's local proxy needs it (is another Velkora running?)`,
  );
  process.exit(2);
}

const scratch = path.join(buildDir, 'demo-run');
fs.rmSync(scratch, { recursive: true, force: true });
const profile = path.join(buildDir, 'demo-profile');
for (const d of ['data', 'cache']) fs.mkdirSync(path.join(profile, d), { recursive: true });

let stack;
try {
  stack = await startStack({ buildDir, scratch });
} catch (err) {
  console.error(`demo: ${err.message}`);
  process.exit(1);
}
const { service, node, origin } = stack;

/** Whether a session bus is there for dconf to reach its service over. */
function sessionBus() {
  if (process.env.DBUS_SESSION_BUS_ADDRESS) return true;
  const runtime = process.env.XDG_RUNTIME_DIR;
  return Boolean(runtime && fs.existsSync(path.join(runtime, 'bus')));
}

const env = {
  ...process.env,
  XDG_DATA_HOME: path.join(profile, 'data'),
  XDG_CACHE_HOME: path.join(profile, 'cache'),
};
// A backend the user chose is theirs; otherwise, with no bus, the demo profile's key file.
const ownSettings = !process.env.GSETTINGS_BACKEND && !sessionBus();
if (ownSettings) {
  env.GSETTINGS_BACKEND = 'keyfile';
  env.XDG_CONFIG_HOME = path.join(profile, 'config');
  fs.mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
}
const shellQuoted = (text) => `'${text.replaceAll("'", "'\\''")}'`;
const settingsLine = ownSettings
  ? `
  system proxy     no session bus, so in the demo profile's settings (keyfile backend); watch it:
      GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME=${shellQuoted(env.XDG_CONFIG_HOME)} gsettings get org.gnome.system.proxy mode`
  : '';
// The web engine's sandbox cannot run as root.
if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
const app = spawn(velkora, [], { env, stdio: 'inherit' });

console.log(`
Velkora demo, everything on loopback:
  account service  ${service.baseUrls().join(' ')}
  test node        wss://127.0.0.1:${node.port} and quic://127.0.0.1:${node.port} (counts in ${path.relative(REPO, scratch)}/node/stats.json)
  origin           http://127.0.0.1:${origin.port}/ and http://127.0.0.2:${origin.ports['127.0.0.2']}/
  profile          ${path.relative(REPO, profile)}${settingsLine}

Sign in with ${DEMO_ACCOUNT.email} / ${DEMO_ACCOUNT.password}, then:
  - choose a location: "WebSocket" connects at once, "Three servers" counts its attempts,
    "Unreachable" shows the failure;
  - connect: while connected ${ownSettings ? "the demo profile's" : 'your'} system proxy points at 127.0.0.1:${LOCAL_PROXY_PORT};
  - make traffic through it and watch the speeds:
      curl -x http://127.0.0.1:${LOCAL_PROXY_PORT} -o /dev/null http://127.0.0.1:${origin.port}/100MiB
  - "udp" on the usage page switches to QUIC;
  - smart mode (settings page): your own rule list sends 127.0.0.2 direct, past the node.
${DEMO_REFUSED_ACCOUNT.email} / ${DEMO_REFUSED_ACCOUNT.password} has a used-up plan: the node refuses it and the
upgrade dialog shows. Close the window or press Ctrl+C to end the demo.
`);

let ending = false;
const appExited = new Promise((resolve) =>
  app.once('exit', (code, signal) => resolve({ code, signal })),
);

async function end() {
  if (ending) return;
  ending = true;
  const grace = setTimeout(() => app.kill('SIGTERM'), EXIT_GRACE_MS);
  const { code, signal } = await appExited;
  clearTimeout(grace);
  await stack.stop();
  console.log(`demo: ended (the application exited with ${signal ?? code})`);
  process.exit(code ?? 1);
}

// Ctrl+C reaches the application too (one process group); it ends itself in order.
process.on('SIGINT', end);
process.on('SIGTERM', () => {
  app.kill('SIGTERM');
  end();
});
appExited.then(end);
