// Caption line layout and the serial frame sender, shared by the captions
// page and the main page's live captions.
import { prefixedKey } from '../core/keys';
import { readText, writeChecked } from '../core/storage';

export interface CaptionWord {
  text: string;
  provisional: boolean;
  breakBefore: boolean;
  you: boolean;
}

const LINE = 42;

/**
 * Breaks words into lines of about 42 characters that stay put while the
 * text grows: the earlier line starts are kept until a break for length
 * falls where none was, after which they no longer hold and are dropped.
 */
export function layoutLines(words: readonly CaptionWord[], starts: readonly number[] = []): { lines: CaptionWord[][]; starts: number[] } {
  const lines: CaptionWord[][] = [];
  const out: number[] = [];
  let kept = new Set(starts);
  let len = 0;
  words.forEach((w, i) => {
    const current = lines.at(-1);
    const forLength = current !== undefined && current.length > 0 && len + w.text.length + 1 > LINE;
    if (current === undefined || w.breakBefore || kept.has(i) || forLength) {
      if (forLength && !w.breakBefore && !kept.has(i)) kept = new Set();
      lines.push([]);
      out.push(i);
      len = w.breakBefore ? 2 : 0;
    }
    lines[lines.length - 1]!.push(w);
    len += w.text.length + 1;
  });
  return { lines, starts: out };
}

/** Tail words that changed after being shown: the old tail without its last five, position by position. */
export function rewriteCount(oldTail: string, newText: string): number {
  const next = newText.split(/\s+/).filter(Boolean);
  if (next.length === 0) return 0;
  const old = oldTail.split(/\s+/).filter(Boolean).slice(0, -5);
  let n = 0;
  old.forEach((w, i) => {
    if (next[i] !== w) n++;
  });
  return n;
}

type Waiting<F> = { frame: F | null; start: boolean; resolve: (v: void) => void; reject: (e: unknown) => void; done: Promise<void> };

/**
 * One send at a time. While one runs, a new frame takes the place of the
 * last waiting one and shares its outcome; a null frame (the strip's end)
 * is never merged away and waits its own turn.
 */
export function serialSender<F>(send: (frame: F | null, start: boolean) => Promise<void>): (frame: F | null, start: boolean) => Promise<void> {
  const queue: Waiting<F>[] = [];
  let running = false;
  const pump = async (): Promise<void> => {
    if (running) return;
    running = true;
    while (queue.length > 0) {
      const w = queue.shift()!;
      try {
        await send(w.frame, w.start);
        w.resolve();
      } catch (e) {
        w.reject(e);
      }
    }
    running = false;
  };
  return (frame, start) => {
    const last = queue.at(-1);
    if (running && frame !== null && last && last.frame !== null) {
      last.frame = frame;
      last.start = last.start || start;
      return last.done;
    }
    let resolve!: (v: void) => void;
    let reject!: (e: unknown) => void;
    const done = new Promise<void>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    queue.push({ frame, start, resolve, reject, done });
    void pump();
    return done;
  };
}

export interface CaptionPiece {
  cursor: number;
  text: string;
  speaker: string | null;
}

export interface CaptionTail {
  text: string;
  speaker: string | null;
  segment: unknown;
  epoch: unknown;
}

export type CaptionMessage =
  | { t: 'owner'; speaker: string | null }
  | { t: 'settled'; rows: readonly CaptionPiece[]; tail?: CaptionTail | null }
  | { t?: string; tail?: CaptionTail | null };

const splitWords = (s: string): string[] => s.split(/\s+/).filter(Boolean);

/** The live captions of one recording: settled pieces, the moving tail, and how often shown words changed. */
export class CaptionModel {
  pieces: CaptionPiece[] = [];
  tail: CaptionTail | null = null;
  owner: string | null = null;
  cursor = -Infinity;
  rewrites = 0;

  apply(msg: CaptionMessage): void {
    if (msg.t === 'owner') {
      this.owner = (msg as { speaker: string | null }).speaker ?? null;
      return;
    }
    const next = ('tail' in msg ? msg.tail : null) ?? null;
    if (msg.t === 'settled') {
      const fresh = ((msg as { rows?: readonly CaptionPiece[] }).rows ?? []).filter((r) => r.cursor > this.cursor);
      // The tail the user saw became these rows: what differs counts as rewritten.
      if (this.tail && (next === null || next.segment !== this.tail.segment)) {
        this.rewrites += rewriteCount(this.tail.text, fresh.map((r) => r.text).join(' '));
      }
      if (fresh.length > 0) {
        this.pieces.push(...fresh);
        this.cursor = fresh.at(-1)!.cursor;
      }
      this.tail = next;
      return;
    }
    if (this.tail && next && this.tail.epoch === next.epoch && this.tail.segment === next.segment) {
      this.rewrites += rewriteCount(this.tail.text, next.text);
    }
    this.tail = next;
  }

  /** Caption words of the pieces from `from` on and of the tail; the tail's last five are provisional. */
  words(from = 0): CaptionWord[] {
    let speaker: string | null = null;
    for (let i = Math.min(from, this.pieces.length) - 1; i >= 0 && speaker === null; i--) speaker = this.pieces[i]!.speaker;
    const out: CaptionWord[] = [];
    const add = (text: string, who: string | null, tail: boolean): void => {
      const list = splitWords(text);
      const turn = who !== null && who !== speaker;
      if (who !== null) speaker = who;
      list.forEach((w, i) =>
        out.push({
          text: w,
          provisional: tail && i >= list.length - 5,
          breakBefore: turn && i === 0,
          you: turn && i === 0 && who === this.owner,
        }),
      );
    };
    for (const p of this.pieces.slice(Math.max(0, from))) add(p.text, p.speaker, false);
    if (this.tail) add(this.tail.text, this.tail.speaker, true);
    return out;
  }
}

export type CaptionKind = 'desktop' | 'phone';
export const CAPTION_MIN = 16;
export const CAPTION_MAX = 48;
const CAPTION_DEFAULT: Record<CaptionKind, number> = { desktop: 20, phone: 28 };

/** The stored caption size of this kind, or its default when absent or out of 16..48. */
export function captionSize(kind: CaptionKind): number {
  const raw = readText(prefixedKey('nupi.captions.size.', kind));
  const n = raw === null || raw.trim() === '' ? NaN : Number(raw);
  return Number.isFinite(n) && n >= CAPTION_MIN && n <= CAPTION_MAX ? n : CAPTION_DEFAULT[kind];
}

/** Stores the size, held within 16..48; false when the storage refused it. */
export function keepCaptionSize(kind: CaptionKind, size: number): boolean {
  if (!Number.isFinite(size)) return false;
  const n = Math.min(CAPTION_MAX, Math.max(CAPTION_MIN, Math.round(size)));
  return writeChecked(prefixedKey('nupi.captions.size.', kind), String(n));
}

/** Two or three lines: "3" means three, anything else two. */
export function captionLines(): 2 | 3 {
  return readText('nupi.captions.lines') === '3' ? 3 : 2;
}

export function keepCaptionLines(n: 2 | 3): boolean {
  return writeChecked('nupi.captions.lines', String(n));
}
