import { describe, expect, it } from 'vitest';
import type { Line } from '../../core/notes';
import { dayLines } from './notes';

const T = Date.parse('2026-03-03T08:00:00Z');
const min = 60_000;

// The day's lines after typing `steps` one after the other, each at its minute.
function typed(steps: Array<[number, string]>): Array<[number | null, string]> {
  let lines: Line[] = [];
  for (const [at, text] of steps) lines = dayLines(lines, text, T + at * min);
  return lines.filter((l) => l.bookmark !== true).map((l) => [l.at === null ? null : (l.at - T) / min, l.text]);
}

describe('the day\'s note lines', () => {
  it.each<[string, Array<[number, string]>, Array<[number | null, string]>]>([
    ['a line typed over three minutes keeps the minute it was begun', [[1, 'B'], [2, 'Bud'], [3, 'Budget agreed']], [[1, 'Budget agreed']]],
    ['a new line after it has its own minute', [[1, 'Budget agreed'], [5, 'Budget agreed\n'], [6, 'Budget agreed\nShip in May']], [[1, 'Budget agreed'], [6, 'Ship in May']]],
    ['editing an earlier line keeps its minute and the later one\'s', [[1, 'Budget\nShip in May'], [9, 'Budget agreed\nShip in May']], [[1, 'Budget agreed'], [1, 'Ship in May']]],
    ['a pasted block is stamped when pasted', [[1, 'One'], [4, 'One\nTwo\nThree']], [[1, 'One'], [4, 'Two'], [4, 'Three']]],
    ['a line cleared and written again is new', [[1, 'Old'], [2, ''], [7, 'New']], [[7, 'New']]],
    ['a deleted line takes its minute with it', [[1, 'A\nB'], [3, 'B']], [[1, 'B']]],
  ])('%s', (_, steps, lines) => {
    expect(typed(steps)).toEqual(lines);
  });
});
