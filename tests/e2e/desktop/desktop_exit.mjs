// The program's orderly exit as the page sees it, offscreen on scratch folders: each way of
// ending (the system's shutdown signal, the page's own exit with a non-zero code) ends with 0
// after its line and the last line, and a value the page stored just before is there at the next
// start with the same folders.
//
//   node tests/e2e/desktop/desktop_exit.mjs --build <build dir> [--artifacts <dir>]
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openCdpPage } from './cdp_page.mjs';
import { desktopTestArgs, logMessages, scratchProfile, startApp } from './desktop_app.mjs';
import { REPO } from '../../../scripts/demo/stack.mjs';

const APP_ORIGIN = 'app://localhost';
const STORED_KEY = 'exit-test-value';

const { artifacts, velkora } = desktopTestArgs('desktop_exit.mjs');
const started = Date.now();

function step(text) {
  console.log(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);
}

const cases = [
  { name: 'SIGTERM', line: '收到关机信号', end: ({ child }) => child.kill('SIGTERM') },
  {
    name: "the page's exit(1)",
    line: '应用退出',
    // The call is never answered: the process ends while it runs.
    end: ({ page }) =>
      void page
        .evaluate(() => window.__OSTRAND_HOST__.invoke('plugin:process|exit', { code: 1 }))
        .catch(() => {}),
  },
];

const scratches = [];
let app;

async function main() {
  assert.ok(fs.existsSync(velkora), `${velkora} is missing`);
  for (const [i, c] of cases.entries()) {
    const scratch = fs.mkdtempSync(path.join(process.env.TMPDIR ?? os.tmpdir(), 'velkora-exit-'));
    scratches.push(scratch);
    const { dirs, env } = scratchProfile(scratch);
    const logFile = path.join(dirs.tmp, 'proxy-client.log');

    let exited;
    let debugPort;
    ({
      child: app,
      exited,
      debugPort,
    } = await startApp({ velkora, env, logFile: path.join(artifacts, `velkora-exit-${i}.out`) }));
    const page = await openCdpPage(debugPort, { urlPrefix: APP_ORIGIN, repo: REPO });
    const stored = crypto.randomUUID();
    await page.evaluate((k, v) => localStorage.setItem(k, v), STORED_KEY, stored);
    const endAt = Date.now();
    c.end({ child: app, page });
    assert.deepEqual(await exited, { code: 0, signal: null }, `${c.name}: exit`);
    const endMs = Date.now() - endAt;
    page.close();
    app = null;
    const messages = logMessages(logFile);
    const line = messages.indexOf(c.line);
    assert.ok(line >= 0, `${c.name}: "${c.line}" in the log:\n${messages.join('\n')}`);
    assert.equal(messages.at(-1), '清理完成，退出应用', `${c.name}: the last line`);
    assert.equal(
      messages.filter((m) => m === '清理完成，退出应用').length,
      1,
      `${c.name}: one exit`,
    );
    assert.ok(line < messages.length - 1, `${c.name}: its line before the last`);

    ({
      child: app,
      exited,
      debugPort,
    } = await startApp({
      velkora,
      env,
      logFile: path.join(artifacts, `velkora-exit-${i}-again.out`),
    }));
    const again = await openCdpPage(debugPort, { urlPrefix: APP_ORIGIN, repo: REPO });
    assert.equal(
      await again.evaluate((k) => localStorage.getItem(k), STORED_KEY),
      stored,
      `${c.name}: the stored value after the restart`,
    );
    again.close();
    app.kill('SIGTERM');
    assert.deepEqual(await exited, { code: 0, signal: null });
    app = null;
    step(`${c.name}: "${c.line}", exit 0 after ${endMs} ms, the value stored just before is kept`);
  }
}

let failed = false;
try {
  await main();
} catch (err) {
  failed = true;
  console.error(err);
  console.error(
    `application output in ${artifacts}, logs under ${scratches.map((s) => path.join(s, 'tmp')).join(', ')}`,
  );
} finally {
  if (app && app.exitCode === null && app.signalCode === null) app.kill('SIGKILL');
  if (!failed) for (const s of scratches) fs.rmSync(s, { recursive: true, force: true });
}
console.log(
  `desktop exit: ${failed ? 'FAILED' : 'passed'} in ${((Date.now() - started) / 1000).toFixed(1)} s`,
);
process.exit(failed ? 1 : 0);
