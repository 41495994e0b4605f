// Serbian Cyrillic to Serbian Latin. Only runs made entirely of the 30
// Serbian letters are changed, so Russian or Macedonian words stay as typed.
const LATIN: Record<string, string> = {
  а: 'a', б: 'b', в: 'v', г: 'g', д: 'd', ђ: 'đ', е: 'e', ж: 'ž', з: 'z', и: 'i',
  ј: 'j', к: 'k', л: 'l', љ: 'lj', м: 'm', н: 'n', њ: 'nj', о: 'o', п: 'p', р: 'r',
  с: 's', т: 't', ћ: 'ć', у: 'u', ф: 'f', х: 'h', ц: 'c', ч: 'č', џ: 'dž', ш: 'š',
};

// The script property, not a block: Cyrillic letters also live in the
// Extended and phonetic blocks, and a run holding one stays as typed.
const CYRILLIC_RUN = /\p{Script=Cyrillic}+/gu;

const isUpper = (ch: string | undefined): boolean =>
  ch !== undefined && ch !== ch.toLowerCase() && ch === ch.toUpperCase();

function serbianLetter(ch: string): string | undefined {
  return LATIN[ch.toLowerCase()];
}

export function toSerbianLatin(text: string): string {
  return text.replace(CYRILLIC_RUN, (run, offset: number) => {
    const chars = [...run];
    if (!chars.every((c) => serbianLetter(c) !== undefined)) return run;
    let out = '';
    chars.forEach((c, i) => {
      const latin = serbianLetter(c)!;
      if (!isUpper(c)) {
        out += latin;
        return;
      }
      const next = i + 1 < chars.length ? chars[i + 1] : text[offset + run.length];
      out += isUpper(next) ? latin.toUpperCase() : latin.charAt(0).toUpperCase() + latin.slice(1);
    });
    return out;
  });
}
