// A small driver of one page over the Chrome DevTools Protocol, straight on the page's own target
// (from /json/list) through a WebSocket: what the desktop test needs when a Playwright client asks
// more of the protocol than the engine's Chromium offers. Every wait polls a condition.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

export async function openCdpPage(debugPort, { urlPrefix, repo, limitMs = 20000 }) {
  const WebSocket = createRequire(path.join(repo, 'ui/package.json'))('ws');
  const end = Date.now() + limitMs;
  let target;
  while (!target) {
    try {
      const list = await (await fetch(`http://127.0.0.1:${debugPort}/json/list`)).json();
      target = list.find((t) => t.type === 'page' && t.url.startsWith(urlPrefix));
    } catch {
      // not listening yet
    }
    if (!target) {
      if (Date.now() > end) throw new Error(`no page at ${urlPrefix} on the debugging port`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  const socket = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false });
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  let nextId = 1;
  const pending = new Map();
  const handlers = new Map();
  socket.on('message', (data) => {
    const message = JSON.parse(String(data));
    if (message.id !== undefined) {
      const p = pending.get(message.id);
      pending.delete(message.id);
      if (message.error) p?.reject(new Error(`${p.method}: ${message.error.message}`));
      else p?.resolve(message.result);
    } else {
      for (const h of handlers.get(message.method) ?? []) h(message.params);
    }
  });
  const send = (method, params = {}) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject, method });
      socket.send(JSON.stringify({ id, method, params }));
    });
  const on = (method, handler) => handlers.set(method, [...(handlers.get(method) ?? []), handler]);

  async function evaluate(fn, ...args) {
    const expression = `(${fn})(...${JSON.stringify(args)})`;
    const { result, exceptionDetails } = await send('Runtime.evaluate', {
      expression,
      awaitPromise: true,
      returnByValue: true,
    });
    if (exceptionDetails)
      throw new Error(`page: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    return result.value;
  }
  // A check that throws is tried again: the page may be between two documents (a reload).
  async function waitFor(fn, args, what, timeout = limitMs) {
    const stop = Date.now() + timeout;
    let last = null;
    for (;;) {
      try {
        const value = await evaluate(fn, ...args);
        if (value) return value;
      } catch (err) {
        last = err;
      }
      if (Date.now() > stop)
        throw new Error(`timed out waiting for ${what}${last ? ` (last: ${last.message})` : ''}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  // The element matching `selector` whose text contains `text` (any when no text is given).
  const find = (selector, text) =>
    [...document.querySelectorAll(selector)].find(
      (e) => text === null || e.textContent.includes(text),
    ) ?? null;
  const findSource = find.toString();

  await send('Runtime.enable');
  await send('Network.enable');
  await send('Page.enable');
  return {
    url: () => evaluate(() => location.href),
    /** The value of `fn(...args)` in the page (`fn` a function or its source). */
    evaluate,
    onRequest: (handler) => on('Network.requestWillBeSent', (p) => handler(p.request.url)),
    onError: (handler) =>
      on('Runtime.exceptionThrown', (p) =>
        handler(p.exceptionDetails?.exception?.description ?? p.exceptionDetails?.text),
      ),
    waitForSelector: (selector, { text = null, timeout } = {}) =>
      waitFor(
        `(s, t) => (${findSource})(s, t) !== null`,
        [selector, text],
        `${selector}${text ? ` with ${text}` : ''}`,
        timeout,
      ),
    click: async (selector, { text = null } = {}) => {
      await waitFor(
        `(s, t) => { const e = (${findSource})(s, t); if (!e) return false; e.click(); return true; }`,
        [selector, text],
        `${selector} to click`,
      );
    },
    // Types into an input as a person would: focus, the text inserted, Vue's input event fired.
    fill: async (selector, value) => {
      await waitFor(
        `(s) => { const e = document.querySelector(s); if (!e) return false; e.focus(); e.select?.(); return true; }`,
        [selector],
        selector,
      );
      await send('Input.insertText', { text: value });
      const now = await evaluate((s) => document.querySelector(s).value, selector);
      if (now !== value) throw new Error(`${selector} holds ${JSON.stringify(now)} after typing`);
    },
    textContent: (selector) =>
      evaluate((s) => document.querySelector(s)?.textContent ?? null, selector),
    screenshot: async ({ path: file }) => {
      const { data } = await send('Page.captureScreenshot', { format: 'png' });
      fs.writeFileSync(file, Buffer.from(data, 'base64'));
    },
    close: () => socket.close(),
  };
}

/** The same small interface over a Playwright page (from chromium.connectOverCDP). */
export function playwrightPage(page) {
  const pick = (selector, text) =>
    (text === null ? page.locator(selector) : page.locator(selector, { hasText: text })).first();
  return {
    url: async () => page.url(),
    evaluate: (fn, ...args) => page.evaluate(`(${fn})(...${JSON.stringify(args)})`),
    onRequest: (handler) => page.on('request', (r) => handler(r.url())),
    onError: (handler) => page.on('pageerror', (e) => handler(String(e))),
    waitForSelector: (selector, { text = null, timeout } = {}) =>
      pick(selector, text).waitFor({ timeout }),
    click: (selector, { text = null } = {}) => pick(selector, text).click(),
    fill: (selector, value) => page.fill(selector, value),
    textContent: (selector) => page.locator(selector).first().textContent(),
    screenshot: ({ path: file }) => page.screenshot({ path: file }),
    close: async () => {},
  };
}
