// The ring tone of an incoming call: 440 Hz and 480 Hz together for 1 s,
// every 3 s, soft at 0.12 with 50 ms ramps so it does not click.
export const RING_ON_S = 1;
export const RING_EVERY_S = 3;
export const RING_GAIN = 0.12;
const RAMP_S = 0.05;

/** Schedules `cycles` rings from `at` on the context; answers a stop. */
export function scheduleRing(ctx: BaseAudioContext, at: number, cycles: number): () => void {
  const gain = ctx.createGain();
  gain.gain.setValueAtTime(0, at);
  for (let i = 0; i < cycles; i++) {
    const t = at + i * RING_EVERY_S;
    gain.gain.setValueAtTime(0, t);
    gain.gain.linearRampToValueAtTime(RING_GAIN, t + RAMP_S);
    gain.gain.setValueAtTime(RING_GAIN, t + RING_ON_S - RAMP_S);
    gain.gain.linearRampToValueAtTime(0, t + RING_ON_S);
  }
  gain.connect(ctx.destination);
  const tones = [440, 480].map((f) => {
    const o = ctx.createOscillator();
    o.frequency.value = f;
    // Each tone at half the gain, so together they peak at it.
    const half = ctx.createGain();
    half.gain.value = 0.5;
    o.connect(half).connect(gain);
    o.start(at);
    o.stop(at + cycles * RING_EVERY_S);
    return o;
  });
  return () => {
    for (const o of tones) o.stop();
    gain.disconnect();
  };
}
