import { describe, expect, it } from 'vitest';
import { layoutLines, rewriteCount, serialSender, type CaptionWord } from './captions-layout';

const w = (text: string, breakBefore = false): CaptionWord => ({ text, provisional: false, breakBefore, you: false });
const words = (s: string): CaptionWord[] => s.split(' ').map((t) => w(t));
const texts = (lines: CaptionWord[][]): string[] => lines.map((l) => l.map((x) => x.text).join(' '));

describe('layoutLines', () => {
  it('breaks at 42 characters and at a speaker change, with room for the dash', () => {
    const ws = [...words('aaaaaaaaa bbbbbbbbb ccccccccc ddddddddd eeeeeeeee'), w('fff', true), ...words('ggggggggg hhhhhhhhh iiiiiiiii jjjjjjjjj')];
    const { lines, starts } = layoutLines(ws);
    expect(texts(lines)).toEqual(['aaaaaaaaa bbbbbbbbb ccccccccc ddddddddd', 'eeeeeeeee', 'fff ggggggggg hhhhhhhhh iiiiiiiii', 'jjjjjjjjj']);
    expect(starts).toEqual([0, 4, 5, 9]);
  });

  it('keeps its earlier breaks while the text grows', () => {
    const first = layoutLines(words('one two three'), []);
    // A break the text no longer needs is kept: the line does not jump back.
    const grown = layoutLines(words('one two three four'), [0, 2]);
    expect(texts(grown.lines)).toEqual(['one two', 'three four']);
    expect(first.starts).toEqual([0]);
  });

  it('drops the earlier breaks once an unforced break past 42 falls elsewhere', () => {
    const long = words('aaaaaaaaa bbbbbbbbb ccccccccc ddddddddd eeeeeeeee fffffffff ggggggggg hhhhhhhhh iiiiiiiii');
    // The old start at 7 is dropped when the length break at 4 is not one of the starts.
    const { starts } = layoutLines(long, [0, 7]);
    expect(starts).toEqual([0, 4, 8]);
  });

  it('handles 10,000 words', () => {
    const many = Array.from({ length: 10_000 }, (_, i) => w(`w${i % 97}`, i % 500 === 0));
    const { lines, starts } = layoutLines(many);
    expect(lines.flat()).toHaveLength(10_000);
    expect(lines.every((l) => l.map((x) => x.text).join(' ').length <= 42)).toBe(true);
    expect(starts).toHaveLength(lines.length);
  });
});

describe('rewriteCount', () => {
  it.each([
    ['a b c d e f g', 'a b c d e f g', 0],
    ['a b c d e f g', 'a X c d e f g', 1],
    ['a b c d e f g', 'X Y', 2],
    ['a b c d e f g', '', 0],
    ['a b c d e', 'x y z', 0],
    ['a b c d e f g h', 'a b', 1],
  ])('%j then %j counts %d', (old, next, n) => {
    expect(rewriteCount(old, next)).toBe(n);
  });
});

describe('serialSender', () => {
  it('runs one send at a time, merges waiting frames (start sticks) but never a null frame', async () => {
    const sent: Array<[string | null, boolean]> = [];
    let release: () => void = () => {};
    const send = serialSender<string>((frame, start) => {
      sent.push([frame, start]);
      return new Promise<void>((r) => (release = r));
    });
    const a = send('a', false);
    const b = send('b', true);
    const c = send('c', false);
    const end = send(null, false);
    const d = send('d', false);
    expect(sent).toEqual([['a', false]]);
    release();
    await a;
    await Promise.resolve();
    expect(sent).toEqual([['a', false], ['c', true]]);
    release();
    await Promise.all([b, c]);
    await Promise.resolve();
    release();
    await end;
    await Promise.resolve();
    release();
    await d;
    expect(sent).toEqual([['a', false], ['c', true], [null, false], ['d', false]]);
  });

  it('every merged caller gets the failure of the one call', async () => {
    let fail: (e: unknown) => void = () => {};
    let n = 0;
    const send = serialSender<string>(() => (n++ === 0 ? Promise.resolve() : new Promise<void>((_, rej) => (fail = rej))));
    const first = send('a', false);
    const b = send('b', false);
    const c = send('c', false);
    await first;
    await Promise.resolve();
    fail('refused');
    await expect(b).rejects.toBe('refused');
    await expect(c).rejects.toBe('refused');
  });
});
