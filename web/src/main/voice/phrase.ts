// "Hey Nupi" at the start of a dictation: recognisers write the product word
// many ways, in both scripts, so the test works on loose words.

export const HEY_WORDS: readonly string[] = ['хей', 'хеи', 'хэй', 'hey', 'hei', 'hej', 'hay', 'hé', 'eh'];

/** The product word as speech recognisers write it. */
export const PRODUCT_WORDS: readonly string[] = [
  'нупи', 'нуппи', 'нупы', 'нюпи', 'ньюпи', 'нупі',
  'nupi', 'nuppi', 'nupy', 'nupie', 'nupee', 'noopy', 'noopi', 'noopie', 'newpy', 'newpie',
];

export interface Phrase {
  /** The text up to the end of the product word, as written. */
  spelling: string;
  /** What follows it, without the joining punctuation. */
  request: string;
}

function words(text: string): string[] {
  return text
    .normalize('NFC')
    .trimStart()
    .toLowerCase()
    .replace(/[^\p{L}\p{N}\s-]/gu, ' ')
    .replace(/-/g, ' ')
    .split(/\s+/u)
    .filter((w) => w !== '');
}

const isHey = (w: string | undefined): boolean => w !== undefined && HEY_WORDS.includes(w);

/** The phrase at the start of a final text, or null. */
export function wakePhrase(text: string): Phrase | null {
  const w = words(text);
  if (w.length < 2 || !isHey(w[0]) || !PRODUCT_WORDS.includes(w[1]!)) return null;
  const start = text.normalize('NFC').trimStart();
  const second = /^[^\p{L}\p{N}]*[\p{L}\p{N}]+[^\p{L}\p{N}]+[\p{L}\p{N}]+/u.exec(start);
  const spelling = second ? second[0] : start;
  const request = start.slice(spelling.length).replace(/^[\s,.!?;:—–-]+/u, '');
  return { spelling, request };
}

/** The early test of the words heard so far: the phrase, or "hey" and the start of the product word. */
export function earlyPhrase(text: string): boolean {
  if (wakePhrase(text) !== null) return true;
  const w = words(text);
  if (w.length !== 2 || !isHey(w[0]) || w[1]!.length < 2) return false;
  return PRODUCT_WORDS.some((p) => p.startsWith(w[1]!));
}
