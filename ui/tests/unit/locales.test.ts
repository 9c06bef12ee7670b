// @vitest-environment node
// Every catalogue against English: same keys, same placeholders, messages that compile, texts of
// its own, the script it is written in, the terms of its sheet and its punctuation.
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { baseCompile, createParser } from '@intlify/message-compiler';
import { createI18n } from 'vue-i18n';
import { describe, expect, it } from 'vitest';
import { LOCALE_CODES } from '@/locales';
import { pluralRule } from '@/locales/plural';

const localesDir = fileURLToPath(new URL('../../src/locales/', import.meta.url));

type Tree = { [key: string]: string | Tree };

function readCatalogue(code: string): Tree {
  return JSON.parse(readFileSync(`${localesDir}${code}.json`, 'utf8')) as Tree;
}

function flatten(tree: Tree, prefix = ''): Map<string, string> {
  const out = new Map<string, string>();
  for (const [key, value] of Object.entries(tree)) {
    if (typeof value === 'string') out.set(prefix + key, value);
    else for (const [k, v] of flatten(value, `${prefix}${key}.`)) out.set(k, v);
  }
  return out;
}

// Node kinds of the message compiler's syntax tree (a const enum there, so not importable).
const PLURAL = 1;
const NAMED = 4;
const LIST = 5;
const LINKED = 6;

type AstNode = { type: number; key?: unknown; index?: number; [child: string]: unknown };

interface MessageShape {
  placeholders: string[];
  /** Syntax that would turn a literal "@" or "|" into a link or a plural choice. */
  syntax: string[];
  errors: string[];
}

function shapeOf(text: string): MessageShape {
  const errors: string[] = [];
  const ast = createParser({ onError: (e) => errors.push(e.message) }).parse(text);
  const placeholders = new Set<string>();
  const syntax: string[] = [];
  const walk = (node: unknown): void => {
    if (Array.isArray(node)) return node.forEach(walk);
    if (!node || typeof node !== 'object') return;
    const n = node as AstNode;
    if (n.type === NAMED && typeof n.key === 'string') placeholders.add(n.key);
    if (n.type === LIST) placeholders.add(String(n.index));
    if (n.type === PLURAL) syntax.push('plural');
    if (n.type === LINKED) syntax.push('linked');
    for (const [k, v] of Object.entries(n)) if (k !== 'loc') walk(v);
  };
  walk(ast);
  baseCompile(text, { onError: (e) => errors.push(e.message) });
  return { placeholders: [...placeholders].sort(), syntax, errors };
}

interface Sheet {
  wholeWords: boolean;
  avoided: string[];
}

function readSheet(code: string): Sheet | null {
  const path = `${localesDir}terms/${code}.md`;
  if (!existsSync(path)) return null;
  const text = readFileSync(path, 'utf8');
  const matching = /^Matching: (whole words|anywhere)$/m.exec(text);
  if (!matching) throw new Error(`${code}.md has no "Matching:" line`);
  const avoided: string[] = [];
  for (const line of text.split('\n')) {
    const cells = line.split('|');
    // | concept | term | avoided |  →  ['', concept, term, avoided, '']
    if (cells.length !== 5 || /^\s*-+\s*$/.test(cells[1] ?? '') || cells[1]?.trim() === 'concept')
      continue;
    for (const m of (cells[3] ?? '').matchAll(/`([^`]+)`/g)) avoided.push(m[1] ?? '');
  }
  return { wholeWords: matching[1] === 'whole words', avoided };
}

function escapeRegExp(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function avoidedPattern(variant: string, wholeWords: boolean): RegExp {
  const open = variant.endsWith('*');
  const body = escapeRegExp(open ? variant.slice(0, -1) : variant);
  if (!wholeWords) return new RegExp(body, 'iu');
  const edge = '[\\p{L}\\p{M}\\p{N}]';
  return new RegExp(`(?<!${edge})${body}${open ? '' : `(?!${edge})`}`, 'iu');
}

// Placeholders are filled in by the page; only the written words count for the script checks.
function wordsOnly(text: string): string {
  return text.replace(/\{[^}]*\}/g, ' ');
}

function isLatinOnly(text: string): boolean {
  const letters = wordsOnly(text).match(/\p{L}/gu) ?? [];
  return letters.length > 0 && letters.every((c) => /\p{Script=Latin}/u.test(c));
}

type Punctuation = (text: string) => string | null;

const noAsciiMarks =
  (marks: string): Punctuation =>
  (text) => {
    const found = [...wordsOnly(text)].find((c) => marks.includes(c));
    return found ? `ASCII "${found}"` : null;
  };

const noArabicIndicDigits: Punctuation = (text) =>
  /[\u0660-\u0669\u06f0-\u06f9]/.test(text) ? 'Arabic-Indic digits' : null;

const punctuation: Record<string, Punctuation[]> = {
  // A narrow no-break space before "?", "!" and ";", a no-break space before ":".
  fr: [
    (t) => (/[^\u202f][?!;]/.test(t) ? 'no narrow no-break space before ?, ! or ;' : null),
    (t) => (/[^\u00a0]:/.test(t) ? 'no no-break space before :' : null),
  ],
  es: [
    (t) => ((t.match(/\?/g) ?? []).length > (t.match(/¿/g) ?? []).length ? 'missing ¿' : null),
    (t) => ((t.match(/!/g) ?? []).length > (t.match(/¡/g) ?? []).length ? 'missing ¡' : null),
  ],
  ja: [noAsciiMarks('?!,:;()')],
  ar: [noAsciiMarks('?,;'), noArabicIndicDigits],
  fa: [noAsciiMarks('?,;'), noArabicIndicDigits],
  hi: [(t) => (/[\u0966-\u096f]/.test(t) ? 'Devanagari digits' : null)],
  th: [(t) => (/[\u0e50-\u0e59]/.test(t) ? 'Thai digits' : null)],
};

// Names and marks that stay as English writes them.
const shared = ['VPN', 'TCP', 'UDP', 'USDT', 'WeChat Pay', 'Alipay', ')'];

interface Row {
  code: string;
  /** Texts that may equal English (and, in non-Latin scripts, may be Latin only). */
  allowed: string[];
  nonLatin: boolean;
}

const rows: Row[] = [
  { code: 'zh-CN', allowed: shared, nonLatin: true },
  { code: 'es', allowed: shared, nonLatin: false },
  { code: 'ar', allowed: shared, nonLatin: true },
  { code: 'hi', allowed: [...shared, ', '], nonLatin: true },
  { code: 'ru', allowed: shared, nonLatin: true },
  { code: 'pt-BR', allowed: [...shared, 'Download', 'Upload'], nonLatin: false },
  { code: 'id', allowed: [...shared, 'Email'], nonLatin: false },
  { code: 'fa', allowed: shared, nonLatin: true },
  { code: 'tr', allowed: [...shared, ', '], nonLatin: false },
  { code: 'vi', allowed: [...shared, 'Email'], nonLatin: false },
  { code: 'ko', allowed: [...shared, ', '], nonLatin: true },
  { code: 'th', allowed: [...shared, ', '], nonLatin: true },
  { code: 'ja', allowed: shared, nonLatin: true },
  { code: 'fr', allowed: [...shared, ', ', 'Version', 'Image'], nonLatin: false },
  {
    code: 'de',
    allowed: [...shared, ', ', 'Version', 'Download', 'Upload', 'Upgrade', 'Name'],
    nonLatin: false,
  },
];

const english = flatten(readCatalogue('en'));

// The texts a count meets: a unit after a number, or a sentence with a count in it. These (and
// only these) may have a form per plural category of their language ("one | other").
const COUNTED = [
  'common.day',
  'common.week',
  'common.month',
  'common.hour',
  'common.minute',
  'common.second',
  'sidebar.remaining',
  'pay.hour',
  'pay.month',
  'rules.ruleLength',
  'register.secondsLaterRetry',
  'workOrder.maxUploadImageCount',
  'workOrder.imageAttachmentOptionalMaxCount',
  'inviteFriend.rewardRecordTip3',
  'inviteFriend.rewardRecordLimit',
  'main.proxyMargin.days',
  'inviteFriend.inviteRegisterGetTimeTip3',
  'inviteFriend.inviteRegisterGetTimeTip4',
];

/** The forms of a counted text, each as it reads with its placeholders shown as <name>. */
function formsAsWritten(text: string): string[] {
  return text
    .split(/\s*\|\s*/)
    .map((form) => form.replace(/\{'([^']*)'\}/g, '$1').replace(/\{(\w+)\}/g, '<$1>'));
}

const categories = (code: string) =>
  new Intl.PluralRules(code).resolvedOptions().pluralCategories.length;

describe('locale files', () => {
  it('are exactly the 16 codes, each with a row here but English', () => {
    const files = readdirSync(localesDir)
      .filter((f) => f.endsWith('.json'))
      .map((f) => f.slice(0, -'.json'.length))
      .sort();
    expect(files).toEqual([...LOCALE_CODES].sort());
    expect(rows.map((r) => r.code).sort()).toEqual(LOCALE_CODES.filter((c) => c !== 'en').sort());
  });

  it('English itself compiles, with no link syntax; each counted text has its two forms, no other text has forms', () => {
    const faults = [...english].flatMap(([key, text]) => {
      const shape = shapeOf(text);
      const syntax = COUNTED.includes(key)
        ? shape.syntax.filter((s) => s !== 'plural')
        : shape.syntax;
      const forms = text.split('|').length;
      if (COUNTED.includes(key) && forms !== 2) syntax.push(`${forms} forms`);
      return [...shape.errors, ...syntax].map((f) => `${key}: ${f}`);
    });
    expect(faults).toEqual([]);
  });
});

describe.each(rows)('locale $code', ({ code, allowed, nonLatin }) => {
  // A missing file shows up as every key missing.
  const texts = existsSync(`${localesDir}${code}.json`)
    ? flatten(readCatalogue(code))
    : new Map<string, string>();

  it("has English's keys, in its nesting", () => {
    const missing = [...english.keys()].filter((k) => !texts.has(k));
    const extra = [...texts.keys()].filter((k) => !english.has(k));
    expect({ missing, extra }).toEqual({ missing: [], extra: [] });
  });

  it("fills in the placeholders of English's text, compiles, and keeps syntax marks literal", () => {
    const faults: string[] = [];
    for (const [key, text] of texts) {
      const theirs = english.get(key);
      if (theirs === undefined) continue;
      const shape = shapeOf(text);
      const want = shapeOf(theirs).placeholders;
      if (shape.placeholders.join() !== want.join())
        faults.push(
          `${key}: {${shape.placeholders.join('}, {')}} instead of {${want.join('}, {')}}`,
        );
      for (const e of shape.errors) faults.push(`${key}: ${e}`);
      for (const s of shape.syntax)
        if (s !== 'plural' || !COUNTED.includes(key)) faults.push(`${key}: ${s} syntax`);
      const forms = text.split('|').length;
      if (forms > 1 && (forms > categories(code) || categories(code) === 1))
        faults.push(
          `${key}: ${forms} forms, the language has ${categories(code)} plural categories`,
        );
    }
    expect(faults).toEqual([]);
  });

  it('renders as written, with each placeholder filled in by name, and each count in its form', () => {
    const rule = pluralRule(code);
    const i18n = createI18n({
      legacy: false,
      locale: code,
      messages: { [code]: readCatalogue(code) },
      pluralRules: { [code]: rule },
    });
    const faults: string[] = [];
    for (const [key, text] of texts) {
      const names = shapeOf(text).placeholders;
      const values = Object.fromEntries(names.map((n) => [n, `<${n}>`]));
      const forms = formsAsWritten(text);
      if (forms.length === 1) {
        const got = i18n.global.t(key, values);
        if (got !== forms[0]) faults.push(`${key}: ${got} instead of ${forms[0]}`);
      }
      for (const count of COUNTED.includes(key) ? [0, 1, 2, 5, 21, 1.5] : []) {
        const want = forms[rule(count, forms.length)];
        const got = i18n.global.t(key, values, count);
        if (got !== want) faults.push(`${key} (${count}): ${got} instead of ${want}`);
      }
    }
    expect(faults).toEqual([]);
  });

  it('names the product "Velkora" wherever English does', () => {
    const lost = [...english]
      .filter(([k, t]) => t.includes('Velkora') && !texts.get(k)?.includes('Velkora'))
      .map(([k]) => k);
    expect(lost).toEqual([]);
  });

  it('has a text of its own for every key', () => {
    const empty = [...texts].filter(([, t]) => t.trim() === '').map(([k]) => k);
    const english_ = [...texts]
      .filter(([k, t]) => t === english.get(k) && !allowed.includes(t))
      .map(([k, t]) => `${k}: ${t}`);
    expect({ empty, english: english_ }).toEqual({ empty: [], english: [] });
  });

  it.runIf(nonLatin)('writes no text in Latin letters alone, but for names', () => {
    const latin = [...texts]
      .filter(([, t]) => isLatinOnly(t) && !allowed.includes(t))
      .map(([k, t]) => `${k}: ${t}`);
    expect(latin).toEqual([]);
  });

  const sheet = readSheet(code);
  it.runIf(sheet !== null)('uses none of the variants its terminology sheet avoids', () => {
    const { wholeWords, avoided } = sheet as Sheet;
    expect(avoided.length).toBeGreaterThan(14);
    const found: string[] = [];
    for (const variant of avoided) {
      const pattern = avoidedPattern(variant, wholeWords);
      for (const [key, text] of texts)
        if (pattern.test(wordsOnly(text))) found.push(`${key}: "${variant}" in ${text}`);
    }
    expect(found).toEqual([]);
  });

  it.runIf(code in punctuation)('follows its punctuation and digits', () => {
    const faults: string[] = [];
    for (const [key, text] of texts)
      for (const rule of punctuation[code] ?? []) {
        const fault = rule(text);
        if (fault) faults.push(`${key}: ${fault} in ${text}`);
      }
    expect(faults).toEqual([]);
  });
});
