import { describe, expect, it } from 'vitest';
import { readFramePayload } from './captions-strip';

const frame = { words: [], labels: { drag: 'd', smaller: 's', larger: 'l', lines: 'n', open: 'o', hide: 'h' }, size: 20 };

describe('captions frame payload', () => {
  it.each([
    [[3, frame], { revision: 3, frame }],
    [[0, null], { revision: 0, frame: null }],
    [[3], null],
    [[3, frame, 1], null],
    [['3', frame], null],
    [[Number.NaN, frame], null],
    [[3, { ...frame, words: 'x' }], null],
    [[3, { words: [] }], null],
    [[3, 'frame'], null],
    [{ revision: 3, frame }, null],
    [null, null],
  ])('%j reads as %j', (payload, want) => {
    expect(readFramePayload(payload)).toEqual(want);
  });
});
