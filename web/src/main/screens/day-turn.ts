// Day turn: listeners called when the local date changes, checked every
// 30 seconds while any listener is registered. And the pointer-still mark:
// after a click the document carries data-pointer="still" until the
// pointer moves, so hover styles do not flash under a finger or a still
// mouse.
export const DAY_CHECK_MS = 30_000;

const listeners = new Set<(day: string) => void>();
let timer: ReturnType<typeof setInterval> | null = null;
let seen = '';

export function localDayOf(d: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** Looks at the date now; tells the listeners when it turned. */
export function checkDay(now: Date = new Date()): void {
  const day = localDayOf(now);
  if (day === seen) return;
  seen = day;
  for (const f of [...listeners]) {
    try {
      f(day);
    } catch (err) {
      console.error('[nupi] day turn listener failed', err);
    }
  }
}

export function onDayTurn(f: (day: string) => void): () => void {
  if (listeners.size === 0) {
    seen = localDayOf(new Date());
    timer = setInterval(() => checkDay(), DAY_CHECK_MS);
  }
  listeners.add(f);
  return () => {
    listeners.delete(f);
    if (listeners.size === 0 && timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  };
}

export function markPointerStill(doc: Document = document): () => void {
  const root = doc.documentElement;
  const still = () => root.setAttribute('data-pointer', 'still');
  const moved = () => root.removeAttribute('data-pointer');
  doc.addEventListener('click', still, true);
  doc.addEventListener('pointermove', moved, true);
  return () => {
    doc.removeEventListener('click', still, true);
    doc.removeEventListener('pointermove', moved, true);
  };
}
