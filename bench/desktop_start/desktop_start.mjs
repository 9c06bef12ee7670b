// Start-up speed, memory and idle CPU of the desktop program, offscreen against the demo world
// (not a test):
//
//   node bench/desktop_start/desktop_start.mjs --build build/default
//       [--runs 3] [--idle-seconds 60] [--soak-seconds 600]
//
// - process start to the sign-in form drawn, on a cold profile (a new scratch profile per run);
// - process start to the main page's connect control drawn, signed in with the demo data;
// - proportional memory (PSS, /proc/<pid>/smaps_rollup) of the whole process tree, the engine's
//   processes included, after --idle-seconds connected and idle, and its growth over a further
//   --soak-seconds connected;
// - CPU of the tree while connected and idle (speed poll, sync), in % of one core, from the moment
//   the page is at rest (no animation running) after connecting.
// "Drawn" is the element in the page with a laid-out box, read through the engine's debugging
// port (animation frames are not waited for: the offscreen window was seen to run none). Binds what the end-to-end test binds: run it alone.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import {
  DEMO_ACCOUNT,
  LOCAL_PROXY_PORT,
  REPO,
  portTaken,
  startStack,
  waitFor,
} from '../../scripts/demo/stack.mjs';
import { openCdpPage } from '../../tests/e2e/desktop/cdp_page.mjs';
import {
  chooseLocation,
  scratchProfile,
  signIn,
  startApp,
} from '../../tests/e2e/desktop/desktop_app.mjs';

const GOALS = { signInMs: 1500, mainMs: 2000, pssMiB: 300, growthMiB: 10, cpuPercent: 2 };
const APP_ORIGIN = 'app://localhost';

const { values } = parseArgs({
  options: {
    build: { type: 'string', default: path.join(REPO, 'build/default') },
    runs: { type: 'string', default: '3' },
    'idle-seconds': { type: 'string', default: '60' },
    'soak-seconds': { type: 'string', default: '600' },
  },
});
const buildDir = path.resolve(values.build);
const runs = Number(values.runs);
const idleSeconds = Number(values['idle-seconds']);
const soakSeconds = Number(values['soak-seconds']);
for (const [name, v] of [
  ['runs', runs],
  ['idle-seconds', idleSeconds],
  ['soak-seconds', soakSeconds],
]) {
  if (!Number.isInteger(v) || v < 1) {
    console.error(`desktop_start: --${name} takes a whole number above 0`);
    process.exit(2);
  }
}
const velkora = path.join(buildDir, 'program/velkora');
if (!fs.existsSync(velkora)) {
  console.error(
    `desktop_start: ${velkora} is missing: build the velkora and testnode_main targets`,
  );
  process.exit(2);
}
if (await portTaken(LOCAL_PROXY_PORT)) {
  console.error(
    `desktop_start: 127.0.0.1:${LOCAL_PROXY_PORT} is taken (a running Velkora, the demo or its test?)`,
  );
  process.exit(2);
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velkora-bench-'));
const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Wall time (ms since the epoch) at which `selector` is in the page with a laid-out box. Animation
 * frames are not waited for: the offscreen window was seen to run none.
 */
function drawnAt(page, selector) {
  return page.evaluate(
    (sel) =>
      new Promise((resolve) => {
        const laidOut = () => document.querySelector(sel)?.getBoundingClientRect().height > 0;
        const painted = () => {
          if (laidOut()) return resolve(performance.timeOrigin + performance.now());
          setTimeout(painted, 5);
        };
        // Given up after a while, so that a start which shows another page fails the wait.
        setTimeout(() => resolve(null), 5000);
        if (document.querySelector(sel)) return painted();
        const watch = new MutationObserver(() => {
          if (!document.querySelector(sel)) return;
          watch.disconnect();
          painted();
        });
        watch.observe(document, { subtree: true, childList: true });
      }),
    selector,
  );
}

/** Starts the program and measures start to `selector` drawn; the page stays attached. */
async function timedStart(profile, selector, log) {
  const app = await startApp({ velkora, env: profile.env, logFile: log });
  const page = await openCdpPage(app.debugPort, { urlPrefix: APP_ORIGIN, repo: REPO });
  let at;
  // A document replaced while waiting (the start-up page's own navigation) loses the wait: again.
  await waitFor(async () => {
    at = await drawnAt(page, selector).catch(() => null);
    return at !== null;
  }, `${selector} drawn`);
  return { app, page, ms: at - app.startedAt };
}

/** Resolves once the engine has written the sign-in to the profile (its storage writes lag). */
function signInStored(profile, token) {
  const dir = path.join(profile.dirs.data, 'com.ostrand.app/webview/Local Storage/leveldb');
  const holds = (f) => fs.readFileSync(path.join(dir, f)).includes(token);
  return waitFor(
    () => fs.existsSync(dir) && fs.readdirSync(dir).some(holds),
    'the sign-in written to the profile',
    { limitMs: 30000 },
  );
}

async function stop(app, page) {
  page.close();
  app.child.kill('SIGTERM');
  const { code, signal } = await app.exited;
  if (code !== 0) throw new Error(`velkora ended with ${signal ?? code} after SIGTERM`);
}

/** The program's process and every descendant (the engine's zygote, renderer, GPU processes). */
function processTree(rootPid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      children.set(ppid, [...(children.get(ppid) ?? []), Number(entry)]);
    } catch {
      // ended meanwhile
    }
  }
  const tree = [rootPid];
  for (let i = 0; i < tree.length; i++) tree.push(...(children.get(tree[i]) ?? []));
  return tree;
}

/** PSS in KiB and CPU time in seconds, summed over the tree. */
function treeUsage(rootPid) {
  let pssKiB = 0;
  let cpuSeconds = 0;
  const pids = processTree(rootPid);
  for (const pid of pids) {
    try {
      const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      pssKiB += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      // utime and stime, fields 14 and 15 of stat (here counted from the state, field 3).
      cpuSeconds += (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS;
    } catch {
      // ended meanwhile
    }
  }
  return { pssKiB, cpuSeconds, processes: pids.length };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const verdict = (value, goal) => (value <= goal ? 'within' : 'OVER');

let stack;
let running = null;
try {
  stack = await startStack({ buildDir, scratch: path.join(root, 'stack') });

  // Cold profile each time: nothing cached, nobody signed in.
  const signInMs = [];
  let profile;
  for (let i = 0; i < runs; i++) {
    profile = scratchProfile(path.join(root, `cold-${i}`));
    const { app, page, ms } = await timedStart(
      profile,
      '[data-test="login-page"] [data-test="login-submit"]',
      path.join(root, `cold-${i}.out`),
    );
    signInMs.push(Math.round(ms));
    if (i === runs - 1) {
      await signIn(page, DEMO_ACCOUNT);
      await signInStored(profile, DEMO_ACCOUNT.token);
    }
    await stop(app, page);
  }

  // Signed in on the last profile: the start lands on the main page with the demo data.
  const mainMs = [];
  for (let i = 0; i < runs; i++) {
    const { app, page, ms } = await timedStart(
      profile,
      '[data-page="main"] [data-testid="connect-control"]',
      path.join(root, `signed-in-${i}.out`),
    );
    mainMs.push(Math.round(ms));
    if (i < runs - 1) await stop(app, page);
    else running = { app, page };
  }

  // Connected to "WebSocket", then left alone with the page detached.
  const { app, page } = running;
  await chooseLocation(page, 'WebSocket');
  await page.click('[data-testid="connect-control"]');
  await page.waitForSelector('[data-page="main"][data-state="2"]', { timeout: 30000 });
  // Idle begins once what the connect set moving (the control's rings) has come to rest.
  const connectedAt = Date.now();
  const settleFrom = treeUsage(app.child.pid);
  await waitFor(
    () => page.evaluate(() => document.getAnimations().every((a) => a.playState !== 'running')),
    'the page at rest',
    { limitMs: 30000 },
  );
  const settleMs = Date.now() - connectedAt;
  const settlePercent =
    ((treeUsage(app.child.pid).cpuSeconds - settleFrom.cpuSeconds) / (settleMs / 1000)) * 100;
  page.close();
  const idleFrom = treeUsage(app.child.pid);
  const idleStart = Date.now();
  await sleep(idleSeconds * 1000);
  const idle = treeUsage(app.child.pid);
  const cpuPercent =
    ((idle.cpuSeconds - idleFrom.cpuSeconds) / ((Date.now() - idleStart) / 1000)) * 100;
  await sleep(soakSeconds * 1000);
  const soaked = treeUsage(app.child.pid);
  app.child.kill('SIGTERM');
  await app.exited;
  running = null;

  const pssMiB = idle.pssKiB / 1024;
  const growthMiB = (soaked.pssKiB - idle.pssKiB) / 1024;
  const ms = (xs) => `median ${median(xs)} ms, max ${Math.max(...xs)} ms (${xs.join(', ')})`;
  console.log(`desktop_start (offscreen, ${os.cpus().length} cores, ${runs} runs each)`);
  console.log(
    `  start to sign-in form drawn, cold profile: ${ms(signInMs)}; goal <= ${GOALS.signInMs} ms: ${verdict(median(signInMs), GOALS.signInMs)}`,
  );
  console.log(
    `  start to main page control drawn, signed in: ${ms(mainMs)}; goal <= ${GOALS.mainMs} ms: ${verdict(median(mainMs), GOALS.mainMs)}`,
  );
  console.log(
    `  PSS of ${idle.processes} processes after ${idleSeconds} s connected and idle: ${pssMiB.toFixed(1)} MiB; goal <= ${GOALS.pssMiB} MiB: ${verdict(pssMiB, GOALS.pssMiB)}`,
  );
  console.log(
    `  PSS growth over ${soakSeconds} s more connected: ${growthMiB.toFixed(1)} MiB; goal <= ${GOALS.growthMiB} MiB: ${verdict(growthMiB, GOALS.growthMiB)}`,
  );
  console.log(
    `  CPU from connected to the page at rest (${(settleMs / 1000).toFixed(1)} s, the control's rings): ${settlePercent.toFixed(2)} % of one core`,
  );
  console.log(
    `  CPU connected and idle over ${idleSeconds} s from then: ${cpuPercent.toFixed(2)} % of one core; goal <= ${GOALS.cpuPercent} %: ${verdict(cpuPercent, GOALS.cpuPercent)}`,
  );
} finally {
  if (running) running.app.child.kill('SIGKILL');
  await stack?.stop();
  fs.rmSync(root, { recursive: true, force: true });
}
