// The desktop program as a child process on a scratch profile, for the end-to-end test and the
// start-up benchmark: every folder it, the engine and GLib write to lies under one scratch root,
// the system proxy settings in a GSettings keyfile there (read from outside with gsettings).
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { freePort, portTaken, waitFor } from '../../../scripts/demo/stack.mjs';

/**
 * The arguments of a desktop test: --build <build dir> and --artifacts <dir>, and the test's
 * own `options` (parseArgs form, shown in the usage line as `usage`). Without --build the test
 * ends with its usage line. The artifacts folder exists afterwards.
 */
export function desktopTestArgs(script, { options = {}, usage = '' } = {}) {
  const { values } = parseArgs({
    options: { build: { type: 'string' }, artifacts: { type: 'string' }, ...options },
  });
  if (!values.build) {
    console.error(`usage: ${script} --build <build dir>${usage} [--artifacts <dir>]`);
    process.exit(2);
  }
  const buildDir = path.resolve(values.build);
  const artifacts = path.resolve(
    values.artifacts ?? path.join(buildDir, 'tests/e2e/desktop/artifacts'),
  );
  fs.mkdirSync(artifacts, { recursive: true });
  return { values, buildDir, artifacts, velkora: path.join(buildDir, 'program/velkora') };
}

/** The scratch folders under `root` and the environment that points the program at them. */
export function scratchProfile(root) {
  const dirs = Object.fromEntries(
    ['home', 'data', 'config', 'cache', 'runtime', 'tmp'].map((d) => [d, path.join(root, d)]),
  );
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
  return {
    dirs,
    env,
    proxySetting: (key, schema = 'org.gnome.system.proxy') =>
      execFileSync('gsettings', ['get', schema, key], { env, encoding: 'utf8' }).trim(),
    setProxy: (key, value, schema = 'org.gnome.system.proxy') =>
      execFileSync('gsettings', ['set', schema, key, value], { env }),
  };
}

/**
 * Starts the program with the profile's environment and the engine's debugging port on a free
 * loopback port; resolves once that port listens. `exited` resolves with {code, signal}.
 */
export async function startApp({ velkora, env, logFile }) {
  const debugPort = await freePort();
  const log = fs.openSync(logFile, 'w');
  const startedAt = Date.now();
  const child = spawn(velkora, [], {
    env: { ...env, QTWEBENGINE_REMOTE_DEBUGGING: String(debugPort) },
    stdio: ['ignore', log, log],
  });
  fs.closeSync(log);
  const exited = new Promise((resolve) =>
    child.once('exit', (code, signal) => resolve({ code, signal })),
  );
  let gone = null;
  exited.then((r) => (gone = r));
  await waitFor(async () => {
    if (gone) throw new Error(`velkora ended early (${gone.signal ?? gone.code}); see ${logFile}`);
    return portTaken(debugPort);
  }, 'the engine debugging port');
  return { child, exited, debugPort, startedAt };
}

/** The sign-in form filled and sent; resolves on the main page, disconnected. */
export async function signIn(page, account) {
  await page.waitForSelector('[data-test="login-page"]');
  await page.fill('input[name="email"]', account.email);
  await page.fill('input[name="password"]', account.password);
  await page.click('[data-test="login-submit"]');
  await page.waitForSelector('[data-page="main"][data-state="0"]');
}

/**
 * Opens the node page from the main tab and picks a location by name; the page goes back to the
 * main page, which then shows it. `beforePick` runs on the node page (a screenshot, say).
 */
export async function chooseLocation(page, name, beforePick = null) {
  await page.click('[data-tab="main"]');
  await page.click('[data-testid="node-row"]');
  await page.waitForSelector('[data-page="select-node"]');
  // The location's own row (the fixed "Min Delay" row may name it too, below its title).
  const location = '[data-testid="node-item"] .location-row__loc';
  await page.waitForSelector(location, { text: name });
  await beforePick?.();
  await page.click(location, { text: name });
  await page.waitForSelector('[data-page="main"]');
  await page.waitForSelector('[data-testid="node-row"]', { text: name });
}

/** The messages of the program's log file, without time, level, target and location. */
export function logMessages(file) {
  if (!fs.existsSync(file)) return [];
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .filter((line) => line !== '')
    .map((line) => {
      const at = line.indexOf('] ', line.indexOf(': ['));
      return at < 0 ? line : line.slice(at + 2);
    });
}
