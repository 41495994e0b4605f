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

// Words are the runs of letters and digits: every other character, hyphens
// too, only separates them. The test looks at the first two runs only.
const HEAD = /^[^\p{L}\p{N}]*([\p{L}\p{N}]+)[^\p{L}\p{N}]+([\p{L}\p{N}]+)/u;
const MORE = /[\p{L}\p{N}]/u;
const HEYS = new Set(HEY_WORDS);
const PRODUCTS = new Set(PRODUCT_WORDS);

function head(text: string): { text: string; m: RegExpExecArray; first: string; second: string } | null {
  const start = text.trimStart().normalize('NFC');
  const m = HEAD.exec(start);
  if (!m) return null;
  const first = m[1]!.toLowerCase();
  return HEYS.has(first) ? { text: start, m, first, second: m[2]!.toLowerCase() } : null;
}

/** The phrase at the start of a final text, or null. */
export function wakePhrase(text: string): Phrase | null {
  const h = head(text);
  if (!h || !PRODUCTS.has(h.second)) return null;
  const spelling = h.m[0];
  const request = h.text.slice(spelling.length).replace(/^[\s,.!?;:—–-]+/u, '');
  return { spelling, request };
}

/** The early test of the words heard so far: the phrase, or "hey" and the start of the product word. */
export function earlyPhrase(text: string): boolean {
  const h = head(text);
  if (!h) return false;
  if (PRODUCTS.has(h.second)) return true;
  if (h.second.length < 2 || MORE.test(h.text.slice(h.m[0].length))) return false;
  return PRODUCT_WORDS.some((p) => p.startsWith(h.second));
}
