import { describe, expect, it } from 'vitest';
import { earlyPhrase, PRODUCT_WORDS, wakePhrase } from './phrase';

describe('wake phrase', () => {
  it('knows sixteen spellings of the product word, none twice', () => {
    expect(new Set(PRODUCT_WORDS).size).toBe(16);
    expect(PRODUCT_WORDS.some((w) => /\p{Script=Cyrillic}/u.test(w))).toBe(true);
    expect(PRODUCT_WORDS.some((w) => /\p{Script=Latin}/u.test(w))).toBe(true);
    for (const w of PRODUCT_WORDS) expect(wakePhrase(`hey ${w}`)).not.toBeNull();
  });

  it.each<[string, string, { spelling: string; request: string } | null]>([
    ['Latin with a request', 'Hey Nupi what did Ana say', { spelling: 'Hey Nupi', request: 'what did Ana say' }],
    ['Cyrillic with a request', 'Хей нупи, какво каза Ана?', { spelling: 'Хей нупи', request: 'какво каза Ана?' }],
    ['mixed scripts', 'hey нупи', { spelling: 'hey нупи', request: '' }],
    ['hyphen between the words', 'Hey-Nupi, open the notes', { spelling: 'Hey-Nupi', request: 'open the notes' }],
    ['punctuation joining the request', 'hey nupi — ... what now', { spelling: 'hey nupi', request: 'what now' }],
    ['leading spaces and quotes', '   «Hey, Noopy!» call Ana', { spelling: '«Hey, Noopy', request: '» call Ana' }],
    ['accented hey', 'Hé nupi ça va', { spelling: 'Hé nupi', request: 'ça va' }],
    ['accent written as a combining mark', 'He\u0301 nupi', { spelling: 'Hé nupi', request: '' }],
    ['every hey word', 'хэй nupi', { spelling: 'хэй nupi', request: '' }],
    ['eh', 'eh newpie; go', { spelling: 'eh newpie', request: 'go' }],
    ['one word only', 'nupi', null],
    ['hey alone', 'hey', null],
    ['the product word first', 'nupi hey', null],
    ['another word between', 'hey there nupi', null],
    ['a longer word that starts like it', 'hey nupiland', null],
    ['empty', '', null],
    ['not at the start', 'I said hey nupi', null],
  ])('%s', (_name, text, want) => {
    expect(wakePhrase(text)).toEqual(want);
  });

  it.each<[string, boolean]>([
    ['hey nu', true],
    ['Хей ню', true],
    ['hey, noo', true],
    ['hey-new', true],
    ['hey n', false],
    ['hey no', true],
    ['hey nupi', true],
    ['hey nupi what', true],
    ['hey nu what', false],
    ['hey xy', false],
    ['hello nu', false],
    ['hey', false],
  ])('early test of %j is %s', (text, want) => {
    expect(earlyPhrase(text)).toBe(want);
  });
});
