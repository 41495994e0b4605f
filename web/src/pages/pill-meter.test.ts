import { describe, expect, it } from 'vitest';
import { levelBarHeight, levelBars, sphereDots } from './pill-meter';

describe('level bars', () => {
  it.each([
    [0, 4],
    [-1, 4],
    [Number.NaN, 4],
    [0.01, 4], // -80 dB: under the floor
    [0.1, 9], // -40 dB
    [0.2, 13],
    [0.3, 16],
    [0.5, 18], // the square is capped at 0.25
    [2, 18],
  ])('level %d is %d px', (level, h) => {
    expect(levelBarHeight(level)).toBe(h);
  });

  it('fills missing levels on the left and counts non-numbers as silence', () => {
    expect(levelBars([0.5, 'x', null])).toEqual([...Array(9).fill(4), 18, 4, 4]);
    expect(levelBars(Array(20).fill(0.5))).toEqual(Array(12).fill(18));
  });
});

describe('sphere of dots', () => {
  it('lies on the unit sphere with depths in 0..1, the first dot at the top tilted', () => {
    const dots = sphereDots(28);
    expect(dots).toHaveLength(28);
    for (const d of dots) {
      expect(d.depth).toBeGreaterThanOrEqual(0);
      expect(d.depth).toBeLessThanOrEqual(1);
      expect(d.x * d.x + d.y * d.y).toBeLessThanOrEqual(1 + 1e-9);
    }
    const y0 = 1 - 1 / 28;
    const z0 = 0;
    expect(dots[0]!.y).toBeCloseTo(y0 * Math.cos(0.5) - z0 * Math.sin(0.5), 12);
    expect(dots[0]!.depth).toBeCloseTo((y0 * Math.sin(0.5) + 1) / 2, 12);
  });
});
