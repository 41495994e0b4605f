import { describe, expect, it } from 'vitest';
import { nextFocus } from './focus';

describe('Tab inside a sheet', () => {
  const items = ['field', 'cancel', 'confirm'];
  it.each<[string | null, boolean, string]>([
    ['field', false, 'cancel'],
    ['confirm', false, 'field'],
    ['field', true, 'confirm'],
    ['cancel', true, 'field'],
    [null, false, 'field'],
    [null, true, 'confirm'],
    ['outside', false, 'field'],
    ['outside', true, 'confirm'],
  ])('from %s (back: %s) goes to %s', (from, back, want) => {
    expect(nextFocus(items, from, back)).toBe(want);
  });

  it('has nowhere to go in a sheet without focusable elements', () => {
    expect(nextFocus([], null, false)).toBeNull();
  });
});
