#!/usr/bin/env node
// Checks the UI string tables before a page build: every language holds the
// same keys as English, each text carries the same placeholders, and the
// month lists are complete. Exits 1 with one line per problem.
//
//   node scripts/check-strings.mjs [--dir DIR] [--fill]
//
// --fill copies English texts into the tables for keys they lack (a new key
// is added to English first; a translation replaces the copy later).
import { readFileSync, readdirSync, writeFileSync, existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const fill = args.includes('--fill');
const dirAt = args.indexOf('--dir');
const dir = resolve(dirAt >= 0 ? args[dirAt + 1] : join(here, '..', 'src', 'i18n', 'tables'));
const languagesFile = join(here, '..', 'src', 'i18n', 'languages.ts');

// Serbian in Latin letters is made from the Cyrillic table, never stored.
const DERIVED = new Set(['sr-latn']);

function languageCodes() {
  const src = readFileSync(languagesFile, 'utf8');
  const m = /LANGUAGE_CODES\s*=\s*\[([^\]]*)\]/.exec(src);
  if (!m) throw new Error(`cannot find LANGUAGE_CODES in ${languagesFile}`);
  return [...m[1].matchAll(/'([^']+)'/g)].map((x) => x[1]);
}

const placeholders = (text) => [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort();
const sameList = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

const problems = [];
const codes = languageCodes().filter((c) => !DERIVED.has(c));
const present = existsSync(dir) ? readdirSync(dir).filter((f) => f.endsWith('.json')).map((f) => f.slice(0, -5)) : [];

for (const f of present) {
  if (!codes.includes(f)) problems.push(`${f}: a table for a language that is not in the list${DERIVED.has(f) ? ' (it is made from another table)' : ''}`);
}

const tables = new Map();
for (const code of codes) {
  const file = join(dir, `${code}.json`);
  if (!existsSync(file)) {
    problems.push(`${code}: table missing (${file})`);
    continue;
  }
  let t;
  try {
    t = JSON.parse(readFileSync(file, 'utf8'));
  } catch (e) {
    problems.push(`${code}: not JSON: ${e.message}`);
    continue;
  }
  if (typeof t.langName !== 'string' || t.langName.trim() === '') problems.push(`${code}: langName missing`);
  for (const list of ['months', 'monthsLong']) {
    const v = t[list];
    if (!Array.isArray(v) || v.length !== 12 || !v.every((x) => typeof x === 'string' && x.trim() !== '')) {
      problems.push(`${code}: ${list} must be 12 month names`);
    }
  }
  if (t.strings === null || typeof t.strings !== 'object' || Array.isArray(t.strings)) {
    problems.push(`${code}: strings missing`);
    continue;
  }
  for (const [k, v] of Object.entries(t.strings)) {
    if (typeof v !== 'string') problems.push(`${code}: "${k}" is not a text`);
  }
  tables.set(code, { file, table: t });
}

const en = tables.get('en')?.table.strings;
if (en) {
  for (const [code, { file, table }] of tables) {
    if (code === 'en') continue;
    let filled = 0;
    for (const [key, text] of Object.entries(en)) {
      if (!Object.hasOwn(table.strings, key)) {
        if (fill) {
          table.strings[key] = text;
          filled++;
        } else {
          problems.push(`${code}: missing key "${key}"`);
        }
        continue;
      }
      const mine = table.strings[key];
      if (typeof mine !== 'string' || typeof text !== 'string') continue;
      const want = placeholders(text);
      const got = placeholders(mine);
      if (!sameList(want, got)) {
        problems.push(`${code}: "${key}" has placeholders {${got.join('}, {')}} where English has {${want.join('}, {')}}`);
      }
    }
    for (const key of Object.keys(table.strings)) {
      if (!Object.hasOwn(en, key)) problems.push(`${code}: key "${key}" is not in the English table`);
    }
    if (filled > 0) {
      writeFileSync(file, JSON.stringify(table, null, 1) + '\n');
      console.log(`${code}: filled ${filled} key(s) with English`);
    }
  }
}

if (problems.length > 0) {
  for (const p of problems) console.error(`string tables: ${p}`);
  console.error(`string tables: ${problems.length} problem(s) in ${dir}`);
  process.exit(1);
}
