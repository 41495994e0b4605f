// The conversation orb: a sphere of dots that breathes while listening,
// swells with the assistant's voice while it talks and spins after a click.
import { sphereDots } from './pill-meter';

export type OrbMotion = 'still' | 'listening' | 'talking';
export const ORB_MOTIONS: Record<Exclude<OrbMotion, 'still'>, { breathe: number; period: number; turn: number }> = {
  listening: { breathe: 0.03, period: 3600, turn: 30_000 },
  talking: { breathe: 0.06, period: 840, turn: 14_000 },
};
export const ORB_DOTS = 28;
export const ORB_HALO = 1.15 * 8.8;
const VOICE_FRESH_MS = 300;

export interface OrbState {
  phase: number;
  angle: number;
  smoothed: number;
  poke: number;
}

export const orbStart = (): OrbState => ({ phase: 0, angle: 0, smoothed: 0, poke: 0 });

/**
 * One frame: `step` ms since the last (at most 100), the last voice level
 * and how long ago it came. Answers the next state and the layer's scale.
 */
export function orbStep(s: OrbState, motion: OrbMotion, step: number, level: number | null, levelAge: number): { next: OrbState; scale: number } {
  if (motion === 'still') return { next: s, scale: 1 };
  const m = ORB_MOTIONS[motion];
  const dt = Math.min(100, Math.max(0, step));
  const voice = motion === 'talking' && level !== null && levelAge <= VOICE_FRESH_MS ? Math.min(1, Math.max(0, level / 0.2)) : 0;
  const smoothed = s.smoothed + (voice - s.smoothed) * Math.min(1, dt / 90);
  const poke = Math.max(0, s.poke - dt / 550);
  const phase = (s.phase + dt / m.period) % 1;
  const angle = (s.angle + ((360 * dt) / m.turn) * (1 + 7 * poke)) % 360;
  const scale = 1 + m.breathe * (0.5 - 0.5 * Math.cos(2 * Math.PI * phase)) + 0.14 * smoothed + 0.12 * poke;
  return { next: { phase, angle, smoothed, poke }, scale };
}

/** The orb's dots in a 22 px box: centre 11, sphere radius 8.8. */
export function orbDots(): { cx: number; cy: number; r: number; opacity: number }[] {
  return sphereDots(ORB_DOTS).map((d) => ({ cx: 11 + 8.8 * d.x, cy: 11 + 8.8 * d.y, r: 0.75 * (0.5 + d.depth), opacity: 0.5 + 0.5 * d.depth }));
}
