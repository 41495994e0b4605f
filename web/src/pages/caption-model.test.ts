import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../tests/unit/fake-storage';
import { CaptionModel, captionLines, captionSize, keepCaptionSize, type CaptionMessage, type CaptionWord } from './captions-layout';

const tail = (text: string, speaker: string | null, segment = 1, epoch = 1) => ({ text, speaker, segment, epoch });
const piece = (cursor: number, text: string, speaker: string | null) => ({ cursor, text, speaker });
const flags = (ws: CaptionWord[]) => ws.map((w) => `${w.breakBefore ? '|' : ''}${w.you ? '@' : ''}${w.text}${w.provisional ? '?' : ''}`).join(' ');

describe('CaptionModel', () => {
  it.each<[string, CaptionMessage[], { words: string; rewrites: number; cursor: number }]>([
    [
      'settled rows are taken once, by cursor',
      [
        { t: 'settled', rows: [piece(1, 'hello there', 'a'), piece(2, 'how are you', 'a')] },
        { t: 'settled', rows: [piece(2, 'how are you', 'a'), piece(3, 'fine', 'b')] },
      ],
      { words: '|hello there how are you |fine', rewrites: 0, cursor: 3 },
    ],
    [
      'the owner marks the first word of their turn; a null speaker keeps the turn',
      [{ t: 'owner', speaker: 'me' }, { t: 'settled', rows: [piece(1, 'one', 'b'), piece(2, 'two', null), piece(3, 'three', 'me')] }],
      { words: '|one two |@three', rewrites: 0, cursor: 3 },
    ],
    [
      'the tail follows the pieces with its last five words provisional',
      [{ t: 'settled', rows: [piece(1, 'done', 'a')], tail: tail('a b c d e f g', 'a') }],
      { words: '|done a b c? d? e? f? g?', rewrites: 0, cursor: 1 },
    ],
    [
      'a changed tail of the same segment counts the shown words that changed',
      [{ tail: tail('one two three four five six seven eight', 'a') }, { tail: tail('one TWO THREE four five six', 'a') }],
      { words: '|one TWO? THREE? four? five? six?', rewrites: 2, cursor: -Infinity },
    ],
    [
      'a tail of another segment or epoch is not compared',
      [{ tail: tail('one two three four five six seven', 'a', 1) }, { tail: tail('x y z', 'a', 2) }, { tail: tail('p q r s t u v', 'a', 2, 9) }],
      { words: '|p q r? s? t? u? v?', rewrites: 0, cursor: -Infinity },
    ],
    [
      'a tail that settles differently counts against the settled text',
      [{ tail: tail('we will meet on monday at nine sharp', 'a') }, { t: 'settled', rows: [piece(4, 'we shall meet on monday', 'a')] }],
      { words: '|we shall meet on monday', rewrites: 1, cursor: 4 },
    ],
    [
      'a tail that goes on into its next segment is counted the same way',
      [{ tail: tail('one two three four five six seven', 'a', 1) }, { t: 'settled', rows: [piece(1, 'one too three', 'a')], tail: tail('next', 'a', 2) }],
      { words: '|one too three next?', rewrites: 1, cursor: 1 },
    ],
    [
      'a settled message keeping the same segment counts nothing',
      [{ tail: tail('a b c d e f g h', 'a', 1) }, { t: 'settled', rows: [piece(1, 'x y z', 'a')], tail: tail('g h', 'a', 1) }],
      { words: '|x y z g? h?', rewrites: 0, cursor: 1 },
    ],
  ])('%s', (_, msgs, want) => {
    const m = new CaptionModel();
    for (const msg of msgs) m.apply(msg);
    expect({ words: flags(m.words()), rewrites: m.rewrites, cursor: m.cursor }).toEqual(want);
  });

  it.each([
    [1, 'two |three'],
    [2, '|three'],
    [3, ''],
  ])('words from %i start with the speaker of the piece before', (from, want) => {
    const m = new CaptionModel();
    m.apply({ t: 'settled', rows: [piece(1, 'one', 'a'), piece(2, 'two', 'a'), piece(3, 'three', 'b')] });
    expect(flags(m.words(from))).toBe(want);
  });

  it('a null speaker before the start index looks further back', () => {
    const m = new CaptionModel();
    m.apply({ t: 'settled', rows: [piece(1, 'one', 'a'), piece(2, 'two', null), piece(3, 'three', 'a')] });
    expect(flags(m.words(2))).toBe('three');
  });
});

describe('caption size', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['desktop', null, 20],
    ['phone', null, 28],
    ['desktop', '16', 16],
    ['desktop', '48', 48],
    ['desktop', '15', 20],
    ['desktop', '49', 20],
    ['phone', 'big', 28],
    ['phone', '', 28],
    ['desktop', '30', 30],
  ] as const)('%s with %j stored reads %i', (kind, stored, want) => {
    const s = new FakeStorage();
    if (stored !== null) s.map.set(`nupi.captions.size.${kind}`, stored);
    vi.stubGlobal('localStorage', s);
    expect(captionSize(kind)).toBe(want);
  });

  it.each([
    [24, '24', true],
    [10, '16', true],
    [60, '48', true],
    [Number.NaN, null, false],
  ])('keeping %d stores %j', (size, stored, ok) => {
    const s = new FakeStorage();
    vi.stubGlobal('localStorage', s);
    expect(keepCaptionSize('desktop', size)).toBe(ok);
    expect(s.map.get('nupi.captions.size.desktop') ?? null).toBe(stored);
    expect(s.map.has('nupi.captions.size.phone')).toBe(false);
  });

  it.each(['throws', 'drops'] as const)('a storage that %s keeps the default and reports the failed write', (mode) => {
    vi.stubGlobal('localStorage', new FakeStorage(mode));
    expect(keepCaptionSize('phone', 30)).toBe(false);
    expect(captionSize('phone')).toBe(28);
    expect(captionLines()).toBe(2);
  });

  it.each([
    ['3', 3],
    ['2', 2],
    ['4', 2],
    [null, 2],
  ] as const)('lines stored as %j show %i', (stored, want) => {
    const s = new FakeStorage();
    if (stored !== null) s.map.set('nupi.captions.lines', stored);
    vi.stubGlobal('localStorage', s);
    expect(captionLines()).toBe(want);
  });
});
