// The pill's level meter and the sphere of dots its orb is drawn from.

/** Height in px of one level bar; quiet levels sit near 4 px, loud ones reach 18. */
export function levelBarHeight(level: number): number {
  if (!Number.isFinite(level) || level <= 0) return 4;
  const v = Math.min(1, Math.max(0, (20 * Math.log10(Math.min(level * level, 0.25)) + 55) / 40));
  return Math.round(4 + 14 * v);
}

/** Twelve bar heights, the missing levels counted as silence on the left. */
export function levelBars(levels: readonly unknown[]): number[] {
  const last = levels.slice(-12).map((l) => (typeof l === 'number' ? l : 0));
  return [...Array<number>(12 - last.length).fill(0), ...last].map(levelBarHeight);
}

export interface SphereDot {
  x: number;
  /** The drawn height after the tilt. */
  y: number;
  /** 0 at the back, 1 at the front. */
  depth: number;
}

const TILT = 0.5;

/** n points on a golden-angle spiral over the unit sphere, tilted towards the viewer. */
export function sphereDots(n: number): SphereDot[] {
  return Array.from({ length: n }, (_, i) => {
    const y = 1 - (2 * (i + 0.5)) / n;
    const r = Math.sqrt(1 - y * y);
    const a = i * 2.39996;
    const x = Math.cos(a) * r;
    const z = Math.sin(a) * r;
    return { x, y: y * Math.cos(TILT) - z * Math.sin(TILT), depth: (y * Math.sin(TILT) + z * Math.cos(TILT) + 1) / 2 };
  });
}
