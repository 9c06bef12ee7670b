// The tray icon on a real X server: the program on the xcb platform under Xvfb, trayer as the
// system tray, the pointer driven through XTest (xdotool), the windows read from the server
// (xwininfo). The left button hides the shown main window and shows, restores and focuses a
// hidden or minimised one (x_iconify minimises it, as the missing window manager would); the
// right button opens the menu,
// whose upper entry shows the window and whose lower entry quits: with our system proxy set by
// the page, the quit ends the program with 0 after clearing it, and what the page stored just
// before is there at the next start. Skipped (exit 77) when an X tool is missing.
//
//   node tests/e2e/desktop/desktop_tray.mjs --build <build dir> [--iconify <x_iconify>] [--artifacts <dir>]
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { openCdpPage } from './cdp_page.mjs';
import { desktopTestArgs, logMessages, scratchProfile, startApp } from './desktop_app.mjs';
import { missingXTools, startXSession } from './x_session.mjs';
import { LOCAL_PROXY_PORT, REPO, waitFor as waitUntil } from '../../../scripts/demo/stack.mjs';

const SKIPPED = 77;
const APP_ORIGIN = 'app://localhost';
const STORED_KEY = 'tray-test-value';
// Every poll of the X server spawns a tool, which takes up to a second on a crowded machine.
const waitFor = (check, what) => waitUntil(check, what, { limitMs: 90000 });

const { values, buildDir, artifacts, velkora } = desktopTestArgs('desktop_tray.mjs', {
  options: { iconify: { type: 'string' } },
  usage: ' [--iconify <x_iconify>]',
});
const missing = missingXTools();
if (missing.length) {
  console.log(
    `desktop tray: skipped, not installed: ${missing.join(', ')} (scripts/install-deps adds them)`,
  );
  process.exit(SKIPPED);
}
const iconify = path.resolve(values.iconify ?? path.join(buildDir, 'tests/e2e/desktop/x_iconify'));
const started = Date.now();

function step(text) {
  console.log(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);
}

const scratch = fs.mkdtempSync(path.join(process.env.TMPDIR ?? os.tmpdir(), 'velkora-tray-'));
const { dirs, env, proxySetting } = scratchProfile(scratch);
const logFile = path.join(dirs.tmp, 'proxy-client.log');

let x;
let app;

/** The program's top-level windows titled with the product's name and version. */
const mainWindows = () =>
  x.windows().filter((w) => w.parent === null && w.name?.startsWith('Velkora v'));

/** The open menu: a mapped override-redirect top-level window of ours beside the main window. */
function openMenus(mainId) {
  return x
    .windows()
    .filter(
      (w) =>
        w.parent === null &&
        w.id !== mainId &&
        w.classes.includes('velkora') &&
        w.width > 20 &&
        w.height > 20,
    )
    .filter((w) => {
      const a = x.attributes(w.id);
      return a['Map State'] === 'IsViewable' && a['Override Redirect State'] === 'yes';
    });
}

async function waitMapState(id, state, what) {
  await waitFor(() => x.mapState(id) === state, `${what} (map state ${state})`);
}

async function main() {
  assert.ok(fs.existsSync(velkora), `${velkora} is missing`);
  assert.ok(fs.existsSync(iconify), `${iconify} is missing`);
  x = await startXSession();
  step(`Xvfb on ${x.display} with trayer`);

  const xEnv = { ...env, QT_QPA_PLATFORM: 'xcb', DISPLAY: x.display };
  let exited;
  let debugPort;
  ({
    child: app,
    exited,
    debugPort,
  } = await startApp({ velkora, env: xEnv, logFile: path.join(artifacts, 'velkora-tray.out') }));
  const page = await openCdpPage(debugPort, { urlPrefix: APP_ORIGIN, repo: REPO });

  // The icon docks in trayer's panel; the main window is shown.
  let icon;
  await waitFor(() => {
    const icons = x.trayIcons('velkora');
    icon = icons[0];
    return icons.length === 1 && icon.width > 0 && x.mapState(icon.id) === 'IsViewable';
  }, 'the tray icon in the panel');
  let main;
  await waitFor(() => ([main] = mainWindows()).length === 1, 'the main window');
  await waitMapState(main.id, 'IsViewable', 'the main window shown');
  const iconX = icon.x + icon.width / 2;
  const iconY = icon.y + icon.height / 2;
  step(
    `icon 0x${icon.id.toString(16)} at ${icon.x},${icon.y} ${icon.width}x${icon.height}; main window 0x${main.id.toString(16)}`,
  );

  // The left button: shown → hidden; hidden or minimised → shown and focused. A minimised window
  // is unmapped as a hidden one is; only one the program knows as minimised comes back (a window
  // it took for shown would be hidden by the click and stay unmapped).
  const minimise = async () => {
    execFileSync(iconify, [String(main.id)], {
      env: { PATH: process.env.PATH, DISPLAY: x.display },
    });
    await waitMapState(main.id, 'IsUnMapped', 'the window minimised');
  };
  const leftClicks = [
    { before: 'shown', state: 'IsUnMapped', focused: false },
    { before: 'hidden', state: 'IsViewable', focused: true },
    { before: 'minimised', prepare: minimise, state: 'IsViewable', focused: true },
    // The middle button does nothing: the left click after it still finds the window shown
    // (the program takes the two clicks in order).
    { before: 'shown', middleFirst: true, state: 'IsUnMapped', focused: false },
    { before: 'hidden', state: 'IsViewable', focused: true },
  ];
  for (const c of leftClicks) {
    await c.prepare?.();
    if (c.focused) assert.notEqual(x.focus(), main.id, `the ${c.before} window holds no focus`);
    if (c.middleFirst) x.click(iconX, iconY, 2);
    x.click(iconX, iconY, 1);
    await waitMapState(main.id, c.state, `a left click on the ${c.before} window`);
    if (c.focused)
      await waitFor(() => x.focus() === main.id, `the ${c.before} window focused by the click`);
  }
  assert.deepEqual(openMenus(main.id), [], 'no menu from the left or middle button');
  step('left clicks: hide; show, restore and focus');

  // The right button opens the menu. Hidden window: the upper entry shows it ("显示窗口").
  x.click(iconX, iconY, 1);
  await waitMapState(main.id, 'IsUnMapped', 'the window hidden before the menu');
  // A popup can be mapped before it has its final size and place; the click waits until two
  // readings in a row agree, so it lands on the entry it means.
  const geometry = (w) => `${w.x},${w.y} ${w.width}x${w.height}`;
  const openMenu = async () => {
    x.click(iconX, iconY, 3);
    let menu = null;
    let previous = null;
    await waitFor(() => {
      const menus = openMenus(main.id);
      const settled = menus.length === 1 && previous !== null && geometry(menus[0]) === previous;
      previous = menus.length === 1 ? geometry(menus[0]) : null;
      menu = menus[0] ?? null;
      return settled;
    }, 'the tray menu open at a settled place');
    return menu;
  };
  let menu = await openMenu();
  step(`menu 0x${menu.id.toString(16)} at ${menu.x},${menu.y} ${menu.width}x${menu.height}`);
  assert.equal(x.mapState(main.id), 'IsUnMapped', 'the right button leaves the window hidden');
  x.click(menu.x + menu.width / 2, menu.y + menu.height / 4, 1);
  await waitMapState(main.id, 'IsViewable', 'the upper entry showing the window');
  await waitFor(() => x.focus() === main.id, 'the window focused by the upper entry');
  await waitFor(() => openMenus(main.id).length === 0, 'the menu closed');
  assert.equal(app.exitCode, null, 'the upper entry does not quit');
  assert.ok(!logMessages(logFile).includes('从托盘菜单退出应用'), 'the upper entry does not quit');
  step('menu: the upper entry showed the window');

  // Our system proxy set through the page, and a value stored by the page just before the quit.
  await page.evaluate(
    (port) => window.__OSTRAND_HOST__.invoke('set_system_proxy', { host: '127.0.0.1', port }),
    LOCAL_PROXY_PORT,
  );
  assert.equal(proxySetting('mode'), "'manual'");
  assert.equal(proxySetting('host', 'org.gnome.system.proxy.http'), "'127.0.0.1'");
  assert.equal(proxySetting('port', 'org.gnome.system.proxy.http'), String(LOCAL_PROXY_PORT));
  const stored = crypto.randomUUID();
  await page.evaluate((k, v) => localStorage.setItem(k, v), STORED_KEY, stored);

  // The lower entry ("退出"): exit 0, the log's last lines, the proxy cleared.
  menu = await openMenu();
  page.close();
  x.click(menu.x + menu.width / 2, menu.y + (menu.height * 3) / 4, 1);
  assert.deepEqual(await exited, { code: 0, signal: null }, 'exit through the lower entry');
  app = null;
  const messages = logMessages(logFile);
  assert.deepEqual(
    messages.slice(-3),
    ['从托盘菜单退出应用', '系统代理已取消', '清理完成，退出应用'],
    `the log ends with:\n${messages.slice(-6).join('\n')}`,
  );
  assert.equal(messages.filter((m) => m === '清理完成，退出应用').length, 1);
  assert.equal(proxySetting('mode'), "'none'", 'the proxy cleared');
  step('menu: the lower entry quit with 0 and cleared the proxy');

  // The next start with the same folders finds the value the page stored.
  ({
    child: app,
    exited,
    debugPort,
  } = await startApp({
    velkora,
    env: xEnv,
    logFile: path.join(artifacts, 'velkora-tray-again.out'),
  }));
  const again = await openCdpPage(debugPort, { urlPrefix: APP_ORIGIN, repo: REPO });
  assert.equal(
    await again.evaluate((k) => localStorage.getItem(k), STORED_KEY),
    stored,
    'the stored value after the restart',
  );
  again.close();
  app.kill('SIGTERM');
  assert.deepEqual(await exited, { code: 0, signal: null });
  app = null;
  step('restart: the stored value is there');
}

let failed = false;
try {
  await main();
} catch (err) {
  failed = true;
  console.error(err);
  console.error(`application output in ${artifacts}, its log under ${dirs.tmp}`);
} finally {
  if (app && app.exitCode === null && app.signalCode === null) app.kill('SIGKILL');
  await x?.stop();
  if (!failed) fs.rmSync(scratch, { recursive: true, force: true });
  else console.error(`scratch folders kept in ${scratch}`);
}
console.log(
  `desktop tray: ${failed ? 'FAILED' : 'passed'} in ${((Date.now() - started) / 1000).toFixed(1)} s`,
);
process.exit(failed ? 1 : 0);
