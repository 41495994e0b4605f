// Notes typed on the meeting screen: each save is kept in local storage
// until the server acknowledged it, written one after the other per
// meeting, and retried when the network or the page comes back.
import type { Line, TimelineKind } from '../core/notes';

export interface NotesEdit {
  id: string;
  format: TimelineKind;
  /** An earlier plain edit to be written first. */
  upgrade?: { text: string; lines: Line[] };
  text: string;
  lines: Line[];
  at: number;
  user?: string;
}

export const RETRY_AFTER_LOAD_MS = 5000;

const notYet = (what: string): never => {
  throw new Error(`${what}: not yet`);
};

/** Stores the meeting's edit and starts writing it; resolves with the server's lines once written. */
export function saveEdit(id: string, text: string, lines: readonly Line[], format: TimelineKind = 'thoughts', upgrade?: NotesEdit['upgrade']): Promise<Line[] | null> {
  return Promise.reject(new Error(`saveEdit ${id} ${text} ${lines.length} ${format} ${typeof upgrade}: not yet`));
}

/** The stored, not yet acknowledged edit of a meeting. */
export function pendingEdit(id: string): NotesEdit | null {
  return notYet(`pendingEdit ${id}`);
}

/** Writes every stored edit of the signed-in user. */
export function flushEdits(): Promise<void> {
  return Promise.reject(new Error('flushEdits: not yet'));
}

/** Retries on online, on visible and 5 s after load; the answer stops it. */
export function startNotesEdits(): () => void {
  return notYet('startNotesEdits');
}

export function resetNotesEdits(): void {
  // filled in with the module
}
