// The compiled-in string tables, keyed by language code. Serbian in Latin
// letters is made here from the Cyrillic table; only its name is its own.
import bg from './tables/bg.json';
import bs from './tables/bs.json';
import cs from './tables/cs.json';
import de from './tables/de.json';
import el from './tables/el.json';
import en from './tables/en.json';
import es from './tables/es.json';
import fr from './tables/fr.json';
import hr from './tables/hr.json';
import hu from './tables/hu.json';
import it from './tables/it.json';
import mk from './tables/mk.json';
import nl from './tables/nl.json';
import pl from './tables/pl.json';
import ptBr from './tables/pt-br.json';
import pt from './tables/pt.json';
import ro from './tables/ro.json';
import ru from './tables/ru.json';
import sk from './tables/sk.json';
import sr from './tables/sr.json';
import tr from './tables/tr.json';
import type { LanguageCode } from './languages';
import { toSerbianLatin } from './translit';

export type UiKey = keyof typeof en.strings;

export interface LanguageTable {
  langName: string;
  months: readonly string[];
  monthsLong: readonly string[];
  strings: Readonly<Record<UiKey, string>>;
}

function latinOf(table: LanguageTable, langName: string): LanguageTable {
  const strings = Object.fromEntries(
    Object.entries(table.strings).map(([k, v]) => [k, toSerbianLatin(v)]),
  ) as Record<UiKey, string>;
  return {
    langName,
    months: table.months.map(toSerbianLatin),
    monthsLong: table.monthsLong.map(toSerbianLatin),
    strings,
  };
}

// The check script keeps every table's keys equal to English; the casts
// only tell the compiler so.
const t = (x: unknown): LanguageTable => x as LanguageTable;

export const TABLES: Readonly<Record<LanguageCode, LanguageTable>> = {
  bg: t(bg), en: t(en), bs: t(bs), cs: t(cs), de: t(de), es: t(es), fr: t(fr),
  hr: t(hr), it: t(it), hu: t(hu), nl: t(nl), pl: t(pl), 'pt-br': t(ptBr), pt: t(pt),
  ro: t(ro), sk: t(sk), 'sr-latn': latinOf(t(sr), 'Srpski'), tr: t(tr), el: t(el),
  mk: t(mk), ru: t(ru), sr: t(sr),
};
