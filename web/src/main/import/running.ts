// The imports in progress, for the meeting list: each started from the
// list's import entry, its progress as (done, total), and the words of its
// end. View-free: the list draws them.
import { fillPlaceholders, uiText, type UiKey } from '../../i18n/index';
import { ImportFailure, runImport, type ImportDeps, type ImportOutcome } from './flow';

export interface RunningImport {
  id: number;
  done: number;
  total: number;
}

export interface ImportEnd {
  /** What the list says; null for a cancelled pick. */
  text: string | null;
  /** A failure, shown in the alert style. */
  failed: boolean;
  /** The meeting to open. */
  open: string | null;
}

const CODE_KEYS: Record<string, UiKey> = {
  empty: 'importEmpty',
  badtype: 'importBadType',
  toobig: 'importTooBig',
  nosound: 'importNoSound',
  notzip: 'importNotZip',
  noexports: 'importNoExports',
};

/** The words of an import's failure: its code's message, else the native text. */
export function importFailureText(err: unknown): string {
  const code = err instanceof ImportFailure ? err.code : null;
  const text = err instanceof Error ? err.message : String(err);
  if (code && CODE_KEYS[code]) return uiText(CODE_KEYS[code]);
  if (/video-import-unavailable/.test(text) || code === 'video-import-unavailable') return uiText('importVideoUnavailable');
  // Until every step has its own words, the native text says what happened.
  return text.trim() !== '' ? text : uiText('importFailed');
}

export function importEnd(out: ImportOutcome): ImportEnd {
  if (out.kind === 'cancelled') return { text: null, failed: false, open: null };
  if (out.kind === 'meeting') return { text: null, failed: false, open: out.id };
  return { text: fillPlaceholders(uiText('importDone'), { n: out.counters.filed }), failed: false, open: null };
}

let next = 1;
let running: RunningImport[] = [];
const listeners = new Set<(r: readonly RunningImport[]) => void>();
const tell = (): void => {
  for (const f of [...listeners]) f(running);
};

export function runningImports(): readonly RunningImport[] {
  return running;
}

export function onRunningImports(f: (r: readonly RunningImport[]) => void): () => void {
  listeners.add(f);
  return () => listeners.delete(f);
}

/** One import from the list's entry; its row lives while it runs. */
export async function startImport(deps: ImportDeps): Promise<ImportEnd> {
  const mine: RunningImport = { id: next++, done: 0, total: 0 };
  running = [...running, mine];
  tell();
  try {
    return importEnd(
      await runImport(deps, (done, total) => {
        running = running.map((r) => (r.id === mine.id ? { ...r, done, total } : r));
        tell();
      }),
    );
  } catch (err) {
    return { text: importFailureText(err), failed: true, open: null };
  } finally {
    running = running.filter((r) => r.id !== mine.id);
    tell();
  }
}

/** The words of a row in progress. */
export function runningText(r: RunningImport): string {
  return r.total > 0 ? fillPlaceholders(uiText('importProgress'), { n: r.done, m: r.total }) : uiText('importing');
}

/** For tests. */
export function resetImports(): void {
  running = [];
  listeners.clear();
}
