// A private X server for the tray test: Xvfb on a display number it picks itself, trayer as the
// system tray on it, and the few X tools the test reads and drives the windows with (xwininfo for
// the window tree and map states, xdotool for the pointer through XTest and the input focus).
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { waitFor } from '../../../scripts/demo/stack.mjs';

export const X_TOOLS = ['Xvfb', 'trayer', 'xdotool', 'xwininfo'];

/** The tools of X_TOOLS not found on PATH. */
export function missingXTools() {
  const dirs = (process.env.PATH ?? '').split(':').filter(Boolean);
  return X_TOOLS.filter(
    (tool) =>
      !dirs.some((d) => {
        try {
          fs.accessSync(path.join(d, tool), fs.constants.X_OK);
          return true;
        } catch {
          return false;
        }
      }),
  );
}

// One line of `xwininfo -root -tree`:   0x400031 "velkora": ("velkora" "velkora")  22x30+0+0  +1257+993
const TREE_LINE =
  /^(\s*)(0x[0-9a-f]+) (?:"((?:[^"\\]|\\.)*)"|\(has no name\)):\s*\(([^)]*)\)\s+(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+?(-?\d+)\+?(-?\d+)/;

/**
 * Starts Xvfb (it writes the display number it took to the descriptor given with -displayfd),
 * then trayer along the bottom edge; resolves once the tray's panel window exists.
 */
export async function startXSession({ width = 1280, height = 1024 } = {}) {
  const server = spawn(
    'Xvfb',
    ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'],
    {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    },
  );
  let serverText = '';
  server.stderr.on('data', (d) => (serverText += d));
  const display = await new Promise((resolve, reject) => {
    let text = '';
    server.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    server.once('exit', (code) => reject(new Error(`Xvfb ended (${code}): ${serverText}`)));
  });
  const env = { PATH: process.env.PATH, DISPLAY: display };
  const run = (tool, args) =>
    execFileSync(tool, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

  /** Every window of the tree: id, name, class list, size, absolute position and parent's id. */
  function windows() {
    const found = [];
    const parents = []; // [indent, id] of the open ancestors
    for (const line of run('xwininfo', ['-root', '-tree']).split('\n')) {
      const m = TREE_LINE.exec(line);
      if (!m) continue;
      const indent = m[1].length;
      while (parents.length && parents.at(-1)[0] >= indent) parents.pop();
      const w = {
        id: Number.parseInt(m[2], 16),
        name: m[3] ?? null,
        classes: [...m[4].matchAll(/"([^"]*)"/g)].map((c) => c[1]),
        width: Number(m[5]),
        height: Number(m[6]),
        x: Number(m[7]),
        y: Number(m[8]),
        parent: parents.at(-1)?.[1] ?? null,
      };
      found.push(w);
      parents.push([indent, w.id]);
    }
    return found;
  }
  /** The attributes xwininfo prints for one window, e.g. "Map State" → "IsViewable". */
  function attributes(id) {
    const out = {};
    for (const line of run('xwininfo', ['-id', String(id)]).split('\n')) {
      const m = /^\s+([A-Za-z -]+):\s+(.*)$/.exec(line);
      if (m) out[m[1].trim()] = m[2].trim();
    }
    return out;
  }
  /** Whether `ancestor` is `w`'s parent, grandparent, ... in the list `all`. */
  const inside = (all, w, ancestor) => {
    for (let p = w.parent; p !== null; p = all.find((x) => x.id === p)?.parent ?? null) {
      if (p === ancestor) return true;
    }
    return false;
  };

  const tray = spawn(
    'trayer',
    [
      '--edge',
      'bottom',
      '--align',
      'right',
      '--widthtype',
      'pixel',
      '--width',
      '120',
      '--height',
      '32',
      '--SetDockType',
      'false',
      '--SetPartialStrut',
      'false',
    ],
    {
      env,
      stdio: ['ignore', 'ignore', 'pipe'],
    },
  );
  let trayText = '';
  tray.stderr.on('data', (d) => (trayText += d));
  let trayGone = null;
  tray.once('exit', (code, signal) => (trayGone = signal ?? code));
  const panel = () => windows().find((w) => w.name === 'panel' && w.classes.includes('trayer'));
  const stop = async () => {
    for (const child of [tray, server]) {
      if (child.exitCode === null && child.signalCode === null) {
        const gone = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await gone;
      }
    }
  };
  try {
    await waitFor(
      () => {
        if (trayGone !== null)
          throw new Error(`trayer ended (${trayGone}) on ${display}: ${trayText}`);
        return panel() !== undefined;
      },
      "trayer's panel",
      { limitMs: 90000 },
    );
  } catch (err) {
    await stop();
    throw err;
  }

  return {
    display,
    windows,
    attributes,
    /** The windows of class `cls` embedded in the tray's panel. */
    trayIcons: (cls) => {
      const all = windows();
      const p = all.find((w) => w.name === 'panel' && w.classes.includes('trayer'));
      return p ? all.filter((w) => w.classes.includes(cls) && inside(all, w, p.id)) : [];
    },
    mapState: (id) => attributes(id)['Map State'],
    /** The window holding the input focus, as the server reports it; null for none or the pointer root. */
    focus: () => {
      try {
        const id = Number(run('xdotool', ['getwindowfocus', '-f']).trim());
        return id > 1 ? id : null;
      } catch {
        return null; // xdotool fails on the pointer root (1)
      }
    },
    /** Moves the pointer to (x, y) and clicks `button` there (1 left, 2 middle, 3 right). */
    click: (x, y, button) =>
      run('xdotool', [
        'mousemove',
        '--sync',
        String(Math.round(x)),
        String(Math.round(y)),
        'click',
        String(button),
      ]),
    run,
    stop,
  };
}
