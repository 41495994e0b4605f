// The string module of the pages: one UI language chosen when the page
// loads, texts looked up by key, dates and month names, and the
// distribution flavour the page runs in.
import { readText, writeText } from '../core/storage';
import { FALLBACK_LANGUAGE, LANGUAGE_CODES, isLanguageCode, type LanguageCode } from './languages';
import { TABLES, type LanguageTable, type UiKey } from './tables';
import { fillPlaceholders, matchLanguage } from './text';

export { LANGUAGE_CODES, isLanguageCode, type LanguageCode } from './languages';
export { fillPlaceholders, matchLanguage } from './text';
export { toSerbianLatin } from './translit';
export type { UiKey, LanguageTable } from './tables';

/** The 22 codes in table order. */
export const languageCodes: readonly LanguageCode[] = LANGUAGE_CODES;

/** Code → that language's texts (the card page reads other languages). */
export const tablesByCode: Readonly<Record<LanguageCode, LanguageTable['strings']>> = Object.fromEntries(
  LANGUAGE_CODES.map((c) => [c, TABLES[c].strings]),
) as Record<LanguageCode, LanguageTable['strings']>;

function browserLanguages(): string[] {
  try {
    const nav = globalThis.navigator;
    if (!nav) return [];
    const list = Array.isArray(nav.languages) ? nav.languages.filter((x) => typeof x === 'string') : [];
    if (list.length > 0) return list;
    return typeof nav.language === 'string' && nav.language !== '' ? [nav.language] : [];
  } catch {
    return [];
  }
}

/** Chooses the UI language: the stored one, else the browser's, else English. */
export function pickUiLanguage(): LanguageCode {
  const stored = readText('lang');
  if (isLanguageCode(stored)) return stored;
  for (const tag of browserLanguages()) {
    const code = matchLanguage(tag, (c) => isLanguageCode(c));
    if (code !== null && isLanguageCode(code)) return code;
  }
  return FALLBACK_LANGUAGE;
}

function htmlElement(): HTMLElement | null {
  try {
    return globalThis.document?.documentElement ?? null;
  } catch {
    return null;
  }
}

function applyLang(code: LanguageCode): void {
  const html = htmlElement();
  if (html) html.lang = code;
}

/** The language chosen at load. */
export let uiLanguage: LanguageCode = pickUiLanguage();
applyLang(uiLanguage);

function table(): LanguageTable {
  return TABLES[uiLanguage];
}

/** The text of a key in the UI language ("" for a key the table lacks). */
export function uiText(key: UiKey): string {
  const strings = table().strings as Record<string, string | undefined>;
  return strings[key] ?? '';
}

export function countText(key: UiKey, n: number): string {
  return fillPlaceholders(uiText(key), { n });
}

export function pairText(key: UiKey, n: number, m: number): string {
  return fillPlaceholders(uiText(key), { n, m });
}

/** "dateDay" or "dateDayYear" with the day and the short month name. */
export function dayText(day: number, monthIndex: number, year?: number): string {
  const m = shortMonthName(monthIndex);
  if (year === undefined) return fillPlaceholders(uiText('dateDay'), { d: day, m });
  return fillPlaceholders(uiText('dateDayYear'), { d: day, m, y: year });
}

export function monthName(index: number): string {
  return table().monthsLong[index] ?? '';
}

export function shortMonthName(index: number): string {
  return table().months[index] ?? '';
}

export function languageName(code: string): string {
  return isLanguageCode(code) ? TABLES[code].langName : '';
}

export type ThemeChoice = 'system' | 'light' | 'dark';

export function appearanceLabel(choice: ThemeChoice): string {
  return uiText(choice === 'light' ? 'appearanceLight' : choice === 'dark' ? 'appearanceDark' : 'appearanceSystem');
}

/**
 * Switches the UI language: stores it and reloads the page (dropping a
 * "lang" query parameter, which would otherwise win again).
 */
export function setUiLanguage(code: string): void {
  if (!isLanguageCode(code) || code === uiLanguage) return;
  writeText('lang', code);
  uiLanguage = code;
  applyLang(code);
  const loc = globalThis.location;
  if (!loc) return;
  try {
    const url = new URL(loc.href);
    if (url.searchParams.has('lang')) {
      url.searchParams.delete('lang');
      loc.replace(url.toString());
      return;
    }
  } catch {
    // An address that does not parse still reloads below.
  }
  loc.reload();
}

// ---- distribution flavour ---------------------------------------------------

export type Distribution = 'store' | 'direct';

export function distribution(): Distribution {
  const g = globalThis as { __NUPI_DISTRIBUTION__?: unknown };
  return g.__NUPI_DISTRIBUTION__ === 'store' ? 'store' : 'direct';
}

/** Writes the flavour into the html attribute data-distribution (card and helper pages). */
export function markDistribution(): void {
  htmlElement()?.setAttribute('data-distribution', distribution());
}

export function isStoreBuild(): boolean {
  return distribution() === 'store';
}

/** In-app updates: never from a store, and not on Linux (the package manager updates). */
export function inAppUpdates(): boolean {
  if (isStoreBuild()) return false;
  let ua = '';
  try {
    ua = globalThis.navigator?.userAgent ?? '';
  } catch {
    ua = '';
  }
  return !/Linux/.test(ua) || /Android/.test(ua);
}
