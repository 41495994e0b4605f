import { describe, expect, it } from 'vitest';
import { guideEdge } from './guide-edge';

describe('guideEdge', () => {
  it.each([
    ['bottom', 'bottom'],
    ['top', 'top'],
    ['left', 'left'],
    ['right', 'right'],
    [undefined, 'bottom'],
    [null, 'bottom'],
    ['', 'bottom'],
    ['Top', 'bottom'],
    [3, 'bottom'],
  ])('%s -> %s', (value, edge) => {
    expect(guideEdge(value)).toBe(edge);
  });
});
