import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { execFileSync, spawnSync } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { FakeStorage } from '../../tests/unit/fake-storage';
import { stubPage } from '../../tests/unit/fake-page';
import { fillPlaceholders, matchLanguage } from './text';
import { toSerbianLatin } from './translit';
import { LANGUAGE_CODES, isLanguageCode } from './languages';

let store: FakeStorage;
beforeEach(() => {
  store = new FakeStorage();
  vi.stubGlobal('localStorage', store);
  vi.resetModules();
});
afterEach(() => vi.unstubAllGlobals());

async function loadStrings() {
  return import('./index');
}

describe('matchLanguage', () => {
  it.each([
    ['pt-BR', 'pt-br'],
    ['sr-Latn-RS', 'sr-latn'],
    ['en-US', 'en'],
    ['zh-CN', null],
    ['pt_PT', 'pt'],
    ['  DE-at ', 'de'],
    ['sr', 'sr'],
    ['sr-Cyrl-RS', 'sr'],
    ['', null],
    ['-', null],
  ])('%j gives %j', (tag, want) => {
    expect(matchLanguage(tag, (c) => isLanguageCode(c))).toBe(want);
  });

  it('takes a list of accepted codes too', () => {
    expect(matchLanguage('pt-BR', ['pt'])).toBe('pt');
  });
});

describe('choosing the UI language', () => {
  it.each([
    ['an unknown stored code falls to the browser list', 'xx', { languages: ['sr-Latn-RS', 'en'] }, 'sr-latn'],
    ['the single browser language when the list is empty', null, { languages: [], language: 'pt_PT' }, 'pt'],
    ['no match at all gives English', null, { languages: ['zh-CN', 'ja'] }, 'en'],
    ['a stored code wins', 'hu', { languages: ['de'] }, 'hu'],
    ['the first accepted browser language wins', null, { languages: ['zh', 'fr-CA', 'de'] }, 'fr'],
  ])('%s', async (_name, stored, nav, want) => {
    if (stored !== null) store.map.set('lang', stored);
    const page = stubPage(nav);
    const strings = await loadStrings();
    expect(strings.uiLanguage).toBe(want);
    expect(page.html.lang).toBe(want);
    expect(strings.pickUiLanguage()).toBe(want);
  });

  it('treats unreadable storage as no stored language', async () => {
    store.mode = 'throws';
    stubPage({ languages: ['de-DE'] });
    expect((await loadStrings()).uiLanguage).toBe('de');
  });

  it('stores a new language and reloads, dropping a lang query parameter', async () => {
    const page = stubPage({ href: 'http://127.0.0.1/index.html?lang=de&x=1#top' });
    const strings = await loadStrings();
    strings.setUiLanguage('en');
    expect(page.location.reload).not.toHaveBeenCalled();
    strings.setUiLanguage('nonsense');
    expect(store.map.has('lang')).toBe(false);
    strings.setUiLanguage('fr');
    expect(store.map.get('lang')).toBe('fr');
    expect(page.html.lang).toBe('fr');
    expect(page.location.replace).toHaveBeenCalledWith('http://127.0.0.1/index.html?x=1#top');
    expect(page.location.reload).not.toHaveBeenCalled();

    const plain = stubPage({ href: 'http://127.0.0.1/pill.html' });
    strings.setUiLanguage('de');
    expect(plain.location.reload).toHaveBeenCalledOnce();
  });
});

describe('fillPlaceholders', () => {
  const unheard = 'Nupi heard no words through {device}.';
  it.each([
    ['keeps the full stop after a plain value', unheard, { device: 'USB Mic' }, 'Nupi heard no words through USB Mic.'],
    ['gives one full stop when the value ends with one', unheard, { device: 'Mic Inc.' }, 'Nupi heard no words through Mic Inc.'],
    ['leaves a placeholder without a value', unheard, {}, unheard],
    ['fills every occurrence and numbers', '{n} of {m}, {n}.', { n: 3, m: 7 }, '3 of 7, 3.'],
    ['leaves braces that are no placeholder', '{ n } {a-b} {}', { n: 1 }, '{ n } {a-b} {}'],
    ['keeps a value with braces or dollar signs as it is', 'to {name}', { name: '$& {name}' }, 'to $& {name}'],
    ['ignores inherited names', '{toString}', {}, '{toString}'],
  ])('%s', (_name, text, values, want) => {
    expect(fillPlaceholders(text, values)).toBe(want);
  });
});

describe('Serbian Latin', () => {
  it.each([
    ['Љубав', 'Ljubav'],
    ['ЉУБАВ', 'LJUBAV'],
    ['Љ', 'Lj'],
    ['ЉA', 'LJA'],
    ['Џеп и Њива', 'Džep i Njiva'],
    ['ђак ћуприја ш', 'đak ćuprija š'],
    ['мыш', 'мыш'],
    ['Нупи: {n} снимака.', 'Nupi: {n} snimaka.'],
    ['Plain Latin stays', 'Plain Latin stays'],
    // Cyrillic letters outside the basic blocks keep their whole run as typed.
    ['д\uA641', 'д\uA641'],
    ['в\u1C80ода', 'в\u1C80ода'],
    ['ж\u1D2B', 'ж\u1D2B'],
    ['Ж\u2DE0 и да', 'Ж\u2DE0 i da'],
    ['да \uA641 не', 'da \uA641 ne'],
    ['з\u{1E030}', 'з\u{1E030}'],
  ])('%s → %s', (cyr, lat) => {
    expect(toSerbianLatin(cyr)).toBe(lat);
  });

  it('builds the sr-latn table from the Cyrillic one with its own name', async () => {
    stubPage();
    const { TABLES } = await import('./tables');
    expect(TABLES['sr-latn'].langName).toBe('Srpski');
    expect(TABLES['sr-latn'].months[0]).toBe('jan');
    expect(TABLES['sr-latn'].monthsLong[11]).toBe('decembar');
    expect(Object.keys(TABLES['sr-latn'].strings)).toEqual(Object.keys(TABLES.sr.strings));
  });
});

describe('dates and names', () => {
  it.each([
    ['hu', 'márc. 5.', '2026. márc. 5.'],
    ['pt-br', '5 de mar', '5 de mar de 2026'],
    ['en', '5 Mar', '5 Mar 2026'],
    ['hr', '5. ožu', '5. ožu 2026.'],
    ['sr-latn', '5. mar', '5. mar 2026'],
  ])('%s', async (code, day, dayYear) => {
    store.map.set('lang', code);
    stubPage();
    const strings = await loadStrings();
    expect(strings.dayText(5, 2)).toBe(day);
    expect(strings.dayText(5, 2, 2026)).toBe(dayYear);
  });

  it('knows the product name, language names and the table order', async () => {
    store.map.set('lang', 'bg');
    stubPage();
    const strings = await loadStrings();
    expect(strings.uiText('appName')).toBe('Нупи');
    expect(strings.tablesByCode.en.appName).toBe('Nupi');
    expect(strings.languageName('pt-br')).toBe('Português (Brasil)');
    expect(strings.languageName('zz')).toBe('');
    expect(strings.languageCodes).toHaveLength(22);
    expect(strings.languageCodes[0]).toBe('bg');
    expect(strings.monthName(0)).toBe('януари');
    expect(strings.monthName(12)).toBe('');
    expect(strings.appearanceLabel('dark')).toBe(strings.uiText('appearanceDark'));
  });

  it('quotes the English texts the pages rely on', async () => {
    stubPage();
    const { uiText, countText } = await loadStrings();
    expect(uiText('dpUnheard')).toBe('Nupi heard no words through {device}.');
    expect(uiText('callNoticeBody')).toBe('Click to record the meeting.');
    expect(uiText('dismiss')).toBe('Dismiss');
    expect(uiText('recordMeeting')).toBe('Record the meeting');
    expect(uiText('dictRightKey')).toBe('Right {key}');
    expect(uiText('inCall')).toBe('looks like it is in a call');
    expect(uiText('callMicFellBack')).toBe('Without the microphone, Nupi rings your phone, as before.');
    expect(uiText('nope' as never)).toBe('');
    expect(countText('callSeconds', 12)).toBe('12 s');
  });
});

describe('distribution flavour', () => {
  it.each([
    [undefined, 'Mozilla/5.0 (X11; Linux x86_64)', 'direct', false],
    ['direct', 'Mozilla/5.0 (Windows NT 10.0)', 'direct', true],
    ['store', 'Mozilla/5.0 (Windows NT 10.0)', 'store', false],
    [undefined, 'Mozilla/5.0 (Linux; Android 14)', 'direct', true],
  ])('%s on %s', async (flavour, ua, want, updates) => {
    const page = stubPage({ userAgent: ua });
    if (flavour !== undefined) vi.stubGlobal('__NUPI_DISTRIBUTION__', flavour);
    const strings = await loadStrings();
    expect(strings.distribution()).toBe(want);
    expect(strings.inAppUpdates()).toBe(updates);
    strings.markDistribution();
    expect(page.html.getAttribute('data-distribution')).toBe(want);
  });
});

describe('the string-table check', () => {
  const script = join(import.meta.dirname, '..', '..', 'scripts', 'check-strings.mjs');
  const tables = join(import.meta.dirname, 'tables');
  let dir: string;
  beforeEach(() => {
    dir = mkdtempSync(join(tmpdir(), 'nupi-strings-'));
    cpSync(tables, dir, { recursive: true });
  });
  afterEach(() => rmSync(dir, { recursive: true, force: true }));

  const run = () => spawnSync(process.execPath, [script, '--dir', dir], { encoding: 'utf8', timeout: 20_000 });
  const edit = (code: string, f: (t: { strings: Record<string, string>; months: string[] }) => void) => {
    const p = join(dir, `${code}.json`);
    const t = JSON.parse(readFileSync(p, 'utf8'));
    f(t);
    writeFileSync(p, JSON.stringify(t));
  };

  it('passes on the tables as shipped', () => {
    const r = run();
    expect(r.stderr).toBe('');
    expect(r.status).toBe(0);
  });

  it.each([
    ['a missing key', () => edit('de', (t) => delete t.strings.dpUnheard), /de: missing key "dpUnheard"/],
    ['a lost placeholder', () => edit('fr', (t) => (t.strings.dpUnheard = 'Rien entendu.')), /fr: "dpUnheard" has placeholders \{\} where English has \{device\}/],
    ['a renamed placeholder', () => edit('ru', (t) => (t.strings.dictRightKey = 'Правый {kee}')), /ru: "dictRightKey" has placeholders \{kee\}/],
    ['a key English lacks', () => edit('it', (t) => (t.strings.extra = 'x')), /it: key "extra" is not in the English table/],
    ['a short month list', () => edit('pl', (t) => t.months.pop()), /pl: months must be 12 month names/],
    ['a missing table', () => rmSync(join(dir, 'tr.json')), /tr: table missing/],
    ['a stored table for the derived language', () => writeFileSync(join(dir, 'sr-latn.json'), '{}'), /sr-latn: a table for a language that is not in the list/],
    ['a table that is not JSON', () => writeFileSync(join(dir, 'nl.json'), '{'), /nl: not JSON/],
  ])('fails on %s', (_name, breakIt, message) => {
    breakIt();
    const r = run();
    expect(r.status).toBe(1);
    expect(r.stderr).toMatch(message);
  });

  it('fills missing keys with English when asked', () => {
    edit('de', (t) => delete t.strings.dpUnheard);
    execFileSync(process.execPath, [script, '--dir', dir, '--fill'], { timeout: 20_000 });
    expect(JSON.parse(readFileSync(join(dir, 'de.json'), 'utf8')).strings.dpUnheard).toBe('Nupi heard no words through {device}.');
    expect(run().status).toBe(0);
  });

  it('covers every language but the derived one', () => {
    expect(LANGUAGE_CODES.filter((c) => c !== 'sr-latn').every((c) => readFileSync(join(tables, `${c}.json`), 'utf8').length > 0)).toBe(true);
  });
});
