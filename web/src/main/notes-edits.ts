// Notes typed on the meeting screen: each save is kept in local storage
// until the server acknowledged it, written one after the other per
// meeting, and retried when the network or the page comes back.
import { ApiError, serialLane, statusOf } from '../core/api';
import { rebaseLines, writeNotes, type Line, type TimelineKind, type WriteAnswer } from '../core/notes';
import { page, textOf } from '../core/page-links';
import { readJson, writeJson } from '../core/storage';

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

const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const linesOf = (v: unknown): Line[] => (Array.isArray(v) ? (v.filter((l) => isObj(l) && typeof l.text === 'string') as unknown as Line[]) : []);

function readEdits(): NotesEdit[] {
  const v = readJson('nupi.notes.edits');
  if (!Array.isArray(v)) return [];
  const out: NotesEdit[] = [];
  for (const x of v) {
    if (!isObj(x) || typeof x.id !== 'string' || typeof x.text !== 'string') continue;
    const e: NotesEdit = { id: x.id, format: x.format === 'plain' ? 'plain' : 'thoughts', text: x.text, lines: linesOf(x.lines), at: typeof x.at === 'number' ? x.at : 0 };
    if (isObj(x.upgrade) && typeof x.upgrade.text === 'string') e.upgrade = { text: x.upgrade.text, lines: linesOf(x.upgrade.lines) };
    if (typeof x.user === 'string' && x.user !== '') e.user = x.user;
    out.push(e);
  }
  return out;
}

function writeEdits(list: readonly NotesEdit[]): boolean {
  const ok = writeJson('nupi.notes.edits', list, true);
  if (!ok) page().report('notes_edit_store', new Error('the notes edits would not hold'), { rows: list.length });
  return ok;
}

function put(entry: NotesEdit): void {
  const list = readEdits();
  const i = list.findIndex((e) => e.id === entry.id);
  if (i >= 0) list[i] = entry;
  else list.push(entry);
  writeEdits(list);
}

function remove(id: string, unlessNewerThan?: NotesEdit): void {
  const list = readEdits();
  const i = list.findIndex((e) => e.id === id);
  if (i < 0) return;
  if (unlessNewerThan && !same(list[i]!, unlessNewerThan)) return;
  list.splice(i, 1);
  writeEdits(list);
}

const same = (a: NotesEdit, b: NotesEdit): boolean => a.at === b.at && a.text === b.text && JSON.stringify(a.lines) === JSON.stringify(b.lines);

const serverLines = (ans: WriteAnswer, fallback: readonly Line[]): Line[] =>
  Array.isArray(ans.thoughtsTimeline) ? ans.thoughtsTimeline : Array.isArray(ans.notesTimeline) ? ans.notesTimeline : [...fallback];

function plainWriteId(): string {
  return `pw-${globalThis.crypto.randomUUID()}`;
}

const told = new Set<string>();

function httpStatus(err: unknown): number | null {
  return err instanceof ApiError ? err.status : statusOf(textOf(err));
}

/** One meeting's stored edit, written; null when nothing was written. */
function flushOne(id: string): Promise<Line[] | null> {
  return serialLane(`notes-edit:${id}`, id, async () => {
    let entry = readEdits().find((e) => e.id === id);
    const user = page().sessionUser();
    // Edits of another account wait until that account is signed in again.
    if (!entry || (entry.user !== undefined && entry.user !== user)) return null;
    try {
      if (entry.format === 'plain' && entry.upgrade) {
        const up = entry.upgrade;
        const ans = await writeNotes(id, up.text, up.lines, 'plain', plainWriteId());
        const now = readEdits().find((e) => e.id === id) ?? entry;
        const next: NotesEdit = { ...now, format: 'thoughts', lines: rebaseLines(now.lines, up.lines, serverLines(ans, up.lines)) };
        delete next.upgrade;
        put(next);
        entry = next;
      }
      const sent = entry;
      const ans = await writeNotes(id, sent.text, sent.lines, 'thoughts');
      const server = serverLines(ans, sent.lines);
      const now = readEdits().find((e) => e.id === id);
      if (now && !same(now, sent)) {
        // Typed on while the write was under way: carry the newer edit over
        // onto what the server now holds; its own save follows.
        put({ ...now, lines: rebaseLines(now.lines, sent.lines, server) });
      } else remove(id, sent);
      told.delete(id);
      return server;
    } catch (err) {
      const status = httpStatus(err);
      if (status === 404 || status === 410) {
        remove(id);
        return null;
      }
      const key = `${id}|${status ?? 'x'}`;
      if (!told.has(key)) {
        told.add(key);
        page().report('notes_edit_save', err, { chars: entry.text.length });
      }
      return null;
    }
  });
}

/** Stores the meeting's edit and starts writing it; resolves with the server's lines once written. */
export function saveEdit(id: string, text: string, lines: readonly Line[], format: TimelineKind = 'thoughts', upgrade?: NotesEdit['upgrade']): Promise<Line[] | null> {
  const entry: NotesEdit = { id, format, text, lines: [...lines], at: page().now() };
  const had = readEdits().find((e) => e.id === id);
  // An earlier plain edit not yet written stays the first thing to write.
  const up = upgrade ?? had?.upgrade;
  if (format === 'plain' && up) entry.upgrade = up;
  const user = page().sessionUser();
  if (user) entry.user = user;
  put(entry);
  return flushOne(id);
}

/** The stored, not yet acknowledged edit of a meeting. */
export function pendingEdit(id: string): NotesEdit | null {
  return readEdits().find((e) => e.id === id) ?? null;
}

/** Writes every stored edit of the signed-in user. */
export async function flushEdits(): Promise<void> {
  const user = page().sessionUser();
  const ids = readEdits()
    .filter((e) => e.user === undefined || e.user === user)
    .map((e) => e.id);
  await Promise.all(ids.map((id) => flushOne(id)));
}

/** Retries on online, on visible and 5 s after load; the answer stops it. */
export function startNotesEdits(): () => void {
  const g = globalThis as { addEventListener?: (t: string, f: () => void) => void; removeEventListener?: (t: string, f: () => void) => void; document?: Document };
  const retry = (): void => void flushEdits().catch((err: unknown) => page().report('notes_edit_save', err));
  const visible = (): void => {
    if (g.document?.visibilityState === 'visible') retry();
  };
  g.addEventListener?.('online', retry);
  g.document?.addEventListener('visibilitychange', visible);
  const timer = setTimeout(retry, RETRY_AFTER_LOAD_MS);
  return () => {
    clearTimeout(timer);
    g.removeEventListener?.('online', retry);
    g.document?.removeEventListener('visibilitychange', visible);
  };
}

export function resetNotesEdits(): void {
  told.clear();
}
