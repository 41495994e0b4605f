import { describe, expect, it } from 'vitest';
import { orbDots, orbStart, orbStep } from './pill-orb';

describe('conversation orb', () => {
  it.each([
    // motion, step, level, age → phase, angle, scale
    ['still never moves', 'still', 50, 0.2, 0, 0, 0, 1],
    ['listening breathes slowly', 'listening', 100, null, 0, 100 / 3600, (360 * 100) / 30_000, 1 + 0.03 * (0.5 - 0.5 * Math.cos((2 * Math.PI * 100) / 3600))],
    ['a step is held to 100 ms', 'listening', 5_000, null, 0, 100 / 3600, (360 * 100) / 30_000, 1 + 0.03 * (0.5 - 0.5 * Math.cos((2 * Math.PI * 100) / 3600))],
    ['talking swells with a fresh voice', 'talking', 90, 0.4, 100, 90 / 840, (360 * 90) / 14_000, 1 + 0.06 * (0.5 - 0.5 * Math.cos((2 * Math.PI * 90) / 840)) + 0.14],
    ['a voice older than 300 ms counts nothing', 'talking', 90, 0.4, 301, 90 / 840, (360 * 90) / 14_000, 1 + 0.06 * (0.5 - 0.5 * Math.cos((2 * Math.PI * 90) / 840))],
    ['listening ignores the voice', 'listening', 90, 0.4, 0, 90 / 3600, (360 * 90) / 30_000, 1 + 0.03 * (0.5 - 0.5 * Math.cos((2 * Math.PI * 90) / 3600))],
  ] as const)('%s', (_, motion, step, level, age, phase, angle, scale) => {
    const { next, scale: got } = orbStep(orbStart(), motion, step, level, age);
    expect(next.phase).toBeCloseTo(phase, 9);
    expect(next.angle).toBeCloseTo(angle, 9);
    expect(got).toBeCloseTo(scale, 9);
  });

  it('a click spins it faster and the boost decays over 550 ms', () => {
    const poked = { ...orbStart(), poke: 1 };
    const a = orbStep(poked, 'listening', 55, null, 0);
    expect(a.next.poke).toBeCloseTo(0.9, 9);
    expect(a.next.angle).toBeCloseTo(((360 * 55) / 30_000) * (1 + 7 * 0.9), 9);
    let s = poked;
    for (let i = 0; i < 6; i++) s = orbStep(s, 'listening', 100, null, 0).next;
    expect(s.poke).toBe(0);
  });

  it('draws 28 dots inside its 22 px box, the front ones larger and brighter', () => {
    const dots = orbDots();
    expect(dots).toHaveLength(28);
    for (const d of dots) {
      expect(d.cx - d.r).toBeGreaterThanOrEqual(0);
      expect(d.cx + d.r).toBeLessThanOrEqual(22);
      expect(d.r).toBeGreaterThanOrEqual(0.375 - 1e-9);
      expect(d.r).toBeLessThanOrEqual(1.125 + 1e-9);
      expect(d.opacity).toBeCloseTo(0.5 + (d.r / 0.75 - 0.5) * 0.5, 9);
    }
  });
});
