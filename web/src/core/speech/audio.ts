// The page's microphone sound as the speech services take it: 16 kHz,
// 16-bit, mono, in chunks of 100 ms; and the level the screens show.
export const RATE = 16_000;
export const CHUNK = 1_600;

/** The level of a block: 4 × its RMS, at most 1. */
export function blockLevel(block: Float32Array): number {
  if (block.length === 0) return 0;
  let sum = 0;
  for (const v of block) sum += v * v;
  return Math.min(1, Math.sqrt(sum / block.length) * 4);
}

/** The level as shown, 0..1 on a 40 dB scale; 0 for silence. */
export function shownLevel(level: number): number {
  if (level <= 0) return 0;
  return Math.max(0, Math.min(1, (20 * Math.log10(level / 4) + 55) / 40));
}

/**
 * Averages the input samples falling into each 1/16,000 s. The position
 * carries over from block to block, so a stream cut anywhere gives the
 * same samples.
 */
export class Downsampler {
  private pos = 0;
  private sum = 0;
  private count = 0;

  constructor(private readonly inRate: number) {}

  push(block: Float32Array): Int16Array {
    const out: number[] = [];
    const step = RATE / this.inRate;
    for (const v of block) {
      const slot = Math.floor(this.pos * step + 1e-9);
      this.pos++;
      const next = Math.floor(this.pos * step + 1e-9);
      this.sum += v;
      this.count++;
      if (next > slot) {
        out.push(toInt16(this.sum / this.count));
        this.sum = 0;
        this.count = 0;
      }
    }
    return Int16Array.from(out);
  }
}

function toInt16(v: number): number {
  const c = Math.max(-1, Math.min(1, v));
  return c < 0 ? Math.round(c * 32768) : Math.round(c * 32767);
}

/** Cuts samples into chunks of 1,600; the rest waits for more. */
export class Chunker {
  private rest: Int16Array = new Int16Array(0);

  push(samples: Int16Array): Int16Array[] {
    const all = new Int16Array(this.rest.length + samples.length);
    all.set(this.rest);
    all.set(samples, this.rest.length);
    const out: Int16Array[] = [];
    let at = 0;
    for (; at + CHUNK <= all.length; at += CHUNK) out.push(all.slice(at, at + CHUNK));
    this.rest = all.slice(at);
    return out;
  }

  /** What is left, once the sound ends. */
  drain(): Int16Array {
    const r = this.rest;
    this.rest = new Int16Array(0);
    return r;
  }
}
