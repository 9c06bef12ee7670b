#!/usr/bin/env node
// Sizes of the built page: gzip and Brotli per chunk, and what the main route loads in total.
//   node scripts/size-report.mjs [dist]
// Goals: main route (entry code and CSS, the layout, the main page, English texts) at most
// 180 KB Brotli; every other page's chunk at most 40 KB Brotli.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

const dist = path.resolve(process.argv[2] ?? 'dist');
const assets = path.join(dist, 'assets');
if (!fs.existsSync(assets)) {
  console.error(`size-report: no build in ${dist}`);
  process.exit(2);
}
const MAIN_GOAL = 180 * 1024;
const CHUNK_GOAL = 40 * 1024;
const MAIN_ROUTE_CHUNKS = ['AppLayout', 'MainPage'];

const files = fs
  .readdirSync(assets)
  .filter((f) => /\.(js|css)$/.test(f))
  .sort();
const sizes = new Map();
for (const f of files) {
  const data = fs.readFileSync(path.join(assets, f));
  sizes.set(f, {
    raw: data.length,
    gzip: zlib.gzipSync(data, { level: 9 }).length,
    brotli: zlib.brotliCompressSync(data, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } })
      .length,
  });
}

// The main route: what index.html loads, the layout and main page chunks, and their static imports.
const html = fs.readFileSync(path.join(dist, 'index.html'), 'utf8');
const main = new Set([...html.matchAll(/(?:src|href)="\/assets\/([^"]+)"/g)].map((m) => m[1]));
for (const f of files) if (MAIN_ROUTE_CHUNKS.some((c) => f.startsWith(`${c}-`))) main.add(f);
const queue = [...main].filter((f) => f.endsWith('.js'));
while (queue.length > 0) {
  const f = queue.pop();
  const text = fs.readFileSync(path.join(assets, f), 'utf8');
  for (const m of text.matchAll(/(?:from|import)\s*"\.\/([^"]+\.js)"/g)) {
    if (!main.has(m[1])) {
      main.add(m[1]);
      queue.push(m[1]);
    }
  }
  const stem = f.replace(/-[\w-]{8}\.js$/, '');
  for (const css of files) if (css.endsWith('.css') && css.startsWith(`${stem}-`)) main.add(css);
}

const kb = (n) => `${(n / 1024).toFixed(1)} KB`.padStart(10);
console.log(
  `${'chunk'.padEnd(44)}${'raw'.padStart(10)}${'gzip'.padStart(10)}${'brotli'.padStart(10)}`,
);
let over = 0;
for (const [f, s] of sizes) {
  const inMain = main.has(f);
  const flag = !inMain && s.brotli > CHUNK_GOAL ? '  OVER 40 KB' : '';
  if (flag) over++;
  console.log(
    `${(inMain ? '* ' : '  ') + f}`.padEnd(44) + kb(s.raw) + kb(s.gzip) + kb(s.brotli) + flag,
  );
}
const total = [...main].reduce((sum, f) => sum + (sizes.get(f)?.brotli ?? 0), 0);
console.log(
  `\nmain route (*): ${kb(total).trim()} Brotli of ${kb(MAIN_GOAL).trim()} (${((total / MAIN_GOAL) * 100).toFixed(0)} % of the goal)`,
);
if (total > MAIN_GOAL) over++;
console.log(over === 0 ? 'all within their goals' : `${over} over their goals`);
