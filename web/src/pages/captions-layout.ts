// Caption line layout and the serial frame sender, shared by the captions
// page and the main page's live captions.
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
