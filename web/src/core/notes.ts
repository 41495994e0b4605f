// Meeting notes: the line model, the local drafts that hold what was typed
// until the server has it, the owed notes sent late, the write request, and
// the merge of the server's lines with ours by their edit stamps.
import { ApiError, serialLane, statusOf, tokenForRecording } from './api';
import { page, textOf } from './page-links';
import { apiCall } from './paths';
import { readJson, writeJson } from './storage';
import { linkQueue, queueState } from './upload-queue';

// ---- line model --------------------------------------------------------------

export interface LineEdit {
  writer: string;
  seq: number;
  seen: Record<string, number>;
}

export interface Line {
  id?: string;
  at: number | null;
  text: string;
  bookmark?: boolean;
  edit?: LineEdit;
}

export type TimelineKind = 'thoughts' | 'plain';

export interface MergeState {
  lines: Line[];
  /** Ids deleted here or elsewhere; their lines do not come back. */
  retired: Set<string>;
  /** What had been seen of each retired id when it was retired. */
  retiredSeen: Map<string, Record<string, number>>;
}

export interface Draft {
  id: string;
  at: number;
  text: string;
  lines: Line[];
  owed?: boolean;
  user?: string;
}

export interface OwedNote {
  id: string;
  text: string;
  lines: Line[];
  user?: string;
}

export const NO_BOOKMARK_TIME = 'No written-audio time for this bookmark';
export const WRITE_LIMIT_MS = 20_000;
export const DRAFT_AGE_MS = 30 * 24 * 3600_000;
export const DRAFT_KEEP = 20;

/** 32-bit FNV-1a over the UTF-16 code units. */
export function fnv1a(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

/** The id a line without one gets from its place and content. */
export function lineId(line: Pick<Line, 'at' | 'text'>, index: number): string {
  return `t${index}_${fnv1a(JSON.stringify([line.at, line.text, index])).toString(36)}`;
}

/** The lines with an id each; ids already there stay, a collision gets "_1", "_2", … */
export function withIds(lines: readonly Line[]): Line[] {
  if (lines.every((l) => typeof l.id === 'string' && l.id !== '')) return [...lines];
  const taken = new Set<string>();
  for (const l of lines) if (typeof l.id === 'string' && l.id !== '') taken.add(l.id);
  return lines.map((l, i) => {
    if (typeof l.id === 'string' && l.id !== '') return l;
    const base = lineId(l, i);
    let id = base;
    for (let n = 1; taken.has(id); n++) id = `${base}_${n}`;
    taken.add(id);
    return { ...l, id };
  });
}

export function timelineKind(lines: readonly Line[]): TimelineKind {
  return lines.length > 0 && lines.every((l) => typeof l.id === 'string' && l.id !== '') ? 'thoughts' : 'plain';
}

const blank = (text: string | undefined): boolean => (text ?? '').trim() === '';

/** Text that is not blank, an edited line, or a bookmark at a moment. */
export function hasContent(text: string, lines: readonly Line[]): boolean {
  if (!blank(text)) return true;
  return lines.some((l) => l.edit !== undefined || (l.bookmark === true && typeof l.at === 'number'));
}

export function seenOf(line: Line): Record<string, number> {
  const e = line.edit;
  if (!e) return {};
  const out: Record<string, number> = { ...(e.seen ?? {}) };
  out[e.writer] = Math.max(e.seq, out[e.writer] ?? 0);
  return out;
}

export function joinSeen(a: Readonly<Record<string, number>>, b: Readonly<Record<string, number>>): Record<string, number> {
  const out: Record<string, number> = { ...a };
  for (const [w, n] of Object.entries(b)) if (!(n <= (out[w] ?? -Infinity))) out[w] = n;
  return out;
}

export function emptyMergeState(lines: readonly Line[] = []): MergeState {
  return { lines: [...lines], retired: new Set(), retiredSeen: new Map() };
}

const forkId = (e: LineEdit): string => `fork_${e.writer}_${e.seq}`;

/**
 * Merges the server's lines into ours by their edit stamps. Nothing typed
 * on either side is lost: concurrent edits keep one text as the line and
 * the other as a fork line.
 */
export function mergeLines(state: MergeState | readonly Line[], incoming: readonly Line[]): MergeState {
  const from = Array.isArray(state) ? emptyMergeState(state as readonly Line[]) : (state as MergeState);
  const lines = withIds(from.lines);
  const retired = new Set(from.retired);
  const retiredSeen = new Map(from.retiredSeen);
  const at = new Map<string, number>();
  lines.forEach((l, i) => at.set(l.id!, i));
  const removed = new Set<number>();
  const append = (l: Line): void => {
    if (at.has(l.id!)) return;
    at.set(l.id!, lines.length);
    lines.push(l);
  };
  for (const inc of withIds(incoming)) {
    const id = inc.id!;
    const li = at.get(id);
    const local = li === undefined || removed.has(li) ? undefined : lines[li];
    const isRetired = retired.has(id);
    const known = isRetired ? (retiredSeen.get(id) ?? {}) : local ? seenOf(local) : {};
    const e = inc.edit;
    if (e && (known[e.writer] ?? -Infinity) >= e.seq) continue;
    if (isRetired) {
      if (!e) continue;
      retiredSeen.set(id, joinSeen(known, seenOf(inc)));
      if (!blank(inc.text)) append({ id: forkId(e), at: null, text: inc.text, edit: e });
      continue;
    }
    const deletion = inc.bookmark !== true && blank(inc.text) && e !== undefined;
    if (!local) {
      if (deletion) {
        retired.add(id);
        retiredSeen.set(id, seenOf(inc));
      } else append({ ...inc });
      continue;
    }
    if (!e) continue;
    const le = local.edit;
    if (!le || le.writer === e.writer || (e.seen?.[le.writer] ?? -Infinity) >= le.seq) {
      const joined = joinSeen(e.seen ?? {}, known);
      if (deletion && local.bookmark !== true) {
        retired.add(id);
        retiredSeen.set(id, joinSeen(joined, seenOf(inc)));
        removed.add(li!);
      } else {
        lines[li!] = { ...local, text: inc.text, edit: { writer: e.writer, seq: e.seq, seen: joined } };
      }
      continue;
    }
    const joined = joinSeen(le.seen ?? {}, seenOf(inc));
    lines[li!] = { ...local, edit: { ...le, seen: joined } };
    if (!blank(inc.text)) append({ id: forkId(e), at: local.at, text: inc.text, edit: { writer: e.writer, seq: e.seq, seen: joined } });
  }
  return { lines: lines.filter((_, i) => !removed.has(i)), retired, retiredSeen };
}

const sameEdit = (a: LineEdit | undefined, b: LineEdit | undefined): boolean => {
  if (!a || !b) return a === b;
  if (a.writer !== b.writer || a.seq !== b.seq) return false;
  const ka = Object.keys(a.seen ?? {});
  const kb = Object.keys(b.seen ?? {});
  return ka.length === kb.length && ka.every((k) => (a.seen ?? {})[k] === (b.seen ?? {})[k]);
};

const sameLine = (a: Line, b: Line): boolean =>
  a.text === b.text && a.at === b.at && (a.bookmark === true) === (b.bookmark === true) && sameEdit(a.edit, b.edit);

/** Our edit, made on `base`, carried over onto what the server answered. */
export function rebaseLines(local: readonly Line[], baseLines: readonly Line[], server: readonly Line[]): Line[] {
  // Lines written without ids are named by the line-id rule, as the server names them.
  const base = withIds(baseLines);
  const serverLines = withIds(server);
  const out: Line[] = [];
  local.forEach((l, i) => {
    const b = l.id ? base.find((x) => x.id === l.id) : base[i];
    if (!b) {
      out.push(l);
      return;
    }
    const original = l.id ? b : baseLines[i]!;
    const be = b.edit;
    const s = (be ? serverLines.find((x) => x.edit?.writer === be.writer && x.edit?.seq === be.seq) : undefined) ?? (b.id ? serverLines.find((x) => x.id === b.id) : undefined);
    if (s) {
      if (sameLine(l, original)) out.push(s);
      else {
        const kept: Line = { ...l, id: s.id!, at: s.at };
        if (s.bookmark) kept.bookmark = true;
        else delete kept.bookmark;
        out.push(kept);
      }
    } else if (!sameLine(l, original)) out.push(l);
  });
  const ids = new Set(out.map((l) => l.id));
  for (const s of serverLines) if (!ids.has(s.id)) out.push(s);
  return out;
}

export function editLine(line: Line, text: string, writer: string, seq: number): Line {
  return { ...line, text, edit: { writer, seq, seen: seenOf(line) } };
}

export function bookmarkLine(at: number, id: string, writer: string = id, seq = 1): Line {
  if (typeof at !== 'number' || !Number.isFinite(at) || at < 0) throw new Error(NO_BOOKMARK_TIME);
  return { id, at: Math.floor(at), text: '', bookmark: true, edit: { writer, seq, seen: {} } };
}

/** The notes text of lines: their texts, bookmarks left out, one per line. */
export function notesText(lines: readonly Line[]): string {
  return lines
    .filter((l) => l.bookmark !== true)
    .map((l) => l.text)
    .join('\n');
}

/**
 * Edited plain text back into lines: the old lines that match from the top
 * and from the bottom stay as they were, every line between is new (at the
 * given time, or none for a blank line). Bookmarks stay after the line they
 * followed.
 */
export function linesFromText(timeline: readonly Line[], text: string, at: number | null): Line[] {
  const old = timeline.filter((l) => l.bookmark !== true);
  const typed = text.split(/\r?\n/);
  let top = 0;
  while (top < old.length && top < typed.length && old[top]!.text === typed[top]) top++;
  let bottom = 0;
  while (bottom < old.length - top && bottom < typed.length - top && old[old.length - 1 - bottom]!.text === typed[typed.length - 1 - bottom]) bottom++;
  const fresh: Line[] = typed.slice(top, typed.length - bottom).map((t) => ({ at: blank(t) ? null : at, text: t }));
  const middle = [...old.slice(0, top), ...fresh, ...old.slice(old.length - bottom)];
  // Bookmarks go back after the nearest earlier line that survived.
  const survived = new Set<Line>([...old.slice(0, top), ...old.slice(old.length - bottom)]);
  const after = new Map<Line | null, Line[]>();
  let anchor: Line | null = null;
  for (const l of timeline) {
    if (l.bookmark === true) {
      const list = after.get(anchor) ?? [];
      list.push(l);
      after.set(anchor, list);
    } else if (survived.has(l)) anchor = l;
  }
  const out: Line[] = [...(after.get(null) ?? [])];
  for (const l of middle) out.push(l, ...(after.get(l) ?? []));
  return withIds(out);
}

// ---- writer ids --------------------------------------------------------------

function randomWriter(): string {
  const bytes = new Uint8Array(9);
  globalThis.crypto.getRandomValues(bytes);
  return 'w' + Array.from(bytes, (b) => b.toString(36).padStart(2, '0')).join('');
}

let writer: string | null = null;
let seq = 0;

/** This page load's writer id: random per load, so two windows never share one. */
export function writerId(): string {
  writer ??= randomWriter();
  return writer;
}

/** The next sequence number of this page load's writer, from 1. */
export function nextSeq(): number {
  seq += 1;
  return seq;
}

// ---- drafts ------------------------------------------------------------------

function isLine(v: unknown): v is Line {
  if (v === null || typeof v !== 'object') return false;
  const l = v as Record<string, unknown>;
  return typeof l.text === 'string' && (l.at === null || l.at === undefined || typeof l.at === 'number');
}

const cleanLines = (v: unknown): Line[] => (Array.isArray(v) ? v.filter(isLine).map((l) => ({ ...l, at: l.at ?? null })) : []);

function readDrafts(): Draft[] {
  const v = readJson('nupi.notes');
  if (!Array.isArray(v)) return [];
  const out: Draft[] = [];
  for (const x of v) {
    if (x === null || typeof x !== 'object') continue;
    const d = x as Record<string, unknown>;
    if (typeof d.id !== 'string' || typeof d.text !== 'string') continue;
    const draft: Draft = { id: d.id, at: typeof d.at === 'number' ? d.at : 0, text: d.text, lines: cleanLines(d.lines) };
    if (d.owed === true) draft.owed = true;
    if (typeof d.user === 'string' && d.user !== '') draft.user = d.user;
    out.push(draft);
  }
  return out;
}

function writeDrafts(list: readonly Draft[]): boolean {
  const ok = writeJson('nupi.notes', list, true);
  if (!ok) page().report('notes_draft_store', new Error('the notes drafts would not hold'), { rows: list.length });
  return ok;
}

/** Replaces the draft of the id; a draft still owed stays owed (with its owner). */
export function saveDraft(id: string, text: string, lines: readonly Line[]): void {
  const list = readDrafts();
  const i = list.findIndex((d) => d.id === id);
  if (!hasContent(text, lines)) {
    if (i >= 0) {
      list.splice(i, 1);
      writeDrafts(list);
    }
    return;
  }
  const draft: Draft = { id, at: page().now(), text, lines: [...lines] };
  const had = i >= 0 ? list[i]! : null;
  if (had?.owed) draft.owed = true;
  if (had?.user) draft.user = had.user;
  if (i >= 0) list[i] = draft;
  else list.push(draft);
  writeDrafts(list);
}

export function draftOf(id: string): { text: string; timeline: Line[] } | null {
  const d = readDrafts().find((x) => x.id === id);
  return d ? { text: d.text, timeline: d.lines } : null;
}

export function oweNotes(id: string, text: string, lines: readonly Line[], user?: string | null): void {
  if (!hasContent(text, lines)) return;
  const list = readDrafts().filter((d) => d.id !== id);
  const draft: Draft = { id, at: page().now(), text, lines: [...lines], owed: true };
  if (user) draft.user = user;
  list.push(draft);
  writeDrafts(list);
}

export function owedNotes(): OwedNote[] {
  return readDrafts()
    .filter((d) => d.owed === true && hasContent(d.text, d.lines))
    .map((d) => (d.user ? { id: d.id, text: d.text, lines: d.lines, user: d.user } : { id: d.id, text: d.text, lines: d.lines }));
}

export function dropDrafts(...ids: string[]): void {
  const list = readDrafts();
  const kept = list.filter((d) => !ids.includes(d.id));
  if (kept.length !== list.length) writeDrafts(kept);
}

/**
 * Keeps owed drafts, drafts of queued meetings and drafts younger than 30
 * days; beyond 20 the oldest of the others go.
 */
export function pruneDrafts(keep: readonly string[], now: number = page().now()): void {
  const list = readDrafts();
  const queued = new Set(keep);
  const protectedDraft = (d: Draft): boolean => d.owed === true || queued.has(d.id);
  const kept = list.filter((d) => protectedDraft(d) || now - d.at < DRAFT_AGE_MS);
  const extra = kept.length - DRAFT_KEEP;
  if (extra > 0) {
    const doomed = new Set(
      kept
        .filter((d) => !protectedDraft(d))
        .sort((a, b) => a.at - b.at)
        .slice(0, extra),
    );
    writeDrafts(kept.filter((d) => !doomed.has(d)));
  } else if (kept.length !== list.length) writeDrafts(kept);
}

const ownerListeners = new Set<(from: string, to: string) => void>();

/** After an account merge: drafts and edits of one account now belong to another. */
export function moveNotesOwner(from: string, to: string): number {
  let moved = 0;
  const list = readDrafts();
  for (const d of list) {
    if (d.user === from) {
      d.user = to;
      moved++;
    }
  }
  if (moved > 0) writeDrafts(list);
  const edits = readJson('nupi.notes.edits');
  if (Array.isArray(edits)) {
    let changed = 0;
    for (const e of edits) {
      if (e !== null && typeof e === 'object' && (e as { user?: unknown }).user === from) {
        (e as { user: string }).user = to;
        changed++;
      }
    }
    if (changed > 0) writeJson('nupi.notes.edits', edits, true);
    moved += changed;
  }
  for (const f of [...ownerListeners]) {
    try {
      f(from, to);
    } catch (err) {
      page().report('notes_owner_listener', err);
    }
  }
  return moved;
}

export function onNotesOwnerMoved(f: (from: string, to: string) => void): () => void {
  ownerListeners.add(f);
  return () => ownerListeners.delete(f);
}

// ---- the write ---------------------------------------------------------------

export interface WriteAnswer {
  notes?: string;
  thoughtsTimeline?: Line[];
  notesTimeline?: Line[];
  [k: string]: unknown;
}

/**
 * PATCHes the meeting's notes with the token for writing to it; one write
 * per token and meeting at a time, each given up after 20 seconds.
 */
export function writeNotes(meetingId: string, text: string, lines: readonly Line[], kind: TimelineKind = 'thoughts', plainWriteId?: string, token?: string): Promise<WriteAnswer> {
  let use: string;
  try {
    use = token ?? tokenForRecording(meetingId, 'PATCH');
  } catch (err) {
    return Promise.reject(err);
  }
  const body: Record<string, unknown> = { notes: text };
  if (kind === 'thoughts') body.thoughtsTimeline = [...lines];
  else body.notesTimeline = lines.filter((l) => l.bookmark !== true);
  if (plainWriteId !== undefined) body.plainWriteId = plainWriteId;
  return serialLane(`${use}:${meetingId}`, body, async (json) => {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(new Error(`timed out: the notes were not written within ${WRITE_LIMIT_MS / 1000} s`)), WRITE_LIMIT_MS);
    try {
      return await apiCall<WriteAnswer, 'recording'>('recording', 'PATCH', { id: meetingId }, { json, token: use, signal: ctl.signal });
    } finally {
      clearTimeout(timer);
    }
  });
}

/** 408, 425 and 429 pass: the note waits for the next pass without a word. */
const TRANSIENT = new Set([408, 425, 429]);
const told = new Set<string>();

function httpStatus(err: unknown): number | null {
  if (err instanceof ApiError) return err.status;
  return statusOf(textOf(err));
}

export interface OwedLinks {
  /** Whether the meeting still waits in the upload queue. */
  isQueued(id: string): boolean;
}

let owedLinks: OwedLinks = { isQueued: () => false };

export function linkNotes(parts: Partial<OwedLinks>): void {
  owedLinks = { ...owedLinks, ...parts };
}

let sending: Promise<void> | null = null;

/** Writes every owed draft whose owner's token is held; run at every upload pass. */
export function sendOwedNotes(): Promise<void> {
  sending ??= sendOwed().finally(() => {
    sending = null;
  });
  return sending;
}

async function sendOwed(): Promise<void> {
  const links = page();
  for (const d of owedNotes()) {
    const token = links.tokenOf(d.user ?? null);
    if (token === null) continue;
    if (d.user) links.recordOwner(d.id, d.user);
    if (owedLinks.isQueued(d.id)) continue;
    const chars = d.text.length;
    try {
      await writeNotes(d.id, d.text, d.lines, 'thoughts', undefined, token);
      dropIfUnchanged(d);
      links.usage('notes_paid_late', { chars });
    } catch (err) {
      const status = httpStatus(err);
      if (status === 404 || status === 410) {
        dropIfUnchanged(d);
        continue;
      }
      if (status !== null && status >= 400 && status < 500 && !TRANSIENT.has(status) && status !== 401) {
        const key = `${d.id}|${status}`;
        if (!told.has(key)) {
          told.add(key);
          links.report('notes_owed_save', err, { chars, lines: d.lines.length });
        }
      }
    }
  }
}

// A draft typed on while its write was under way is newer than what was
// written: it stays owed for the next pass.
function dropIfUnchanged(sent: OwedNote): void {
  const now = readDrafts().find((x) => x.id === sent.id);
  if (!now) return;
  if (now.text === sent.text && JSON.stringify(now.lines) === JSON.stringify(sent.lines)) dropDrafts(sent.id);
}

// ---- what the upload queue asks of the drafts ----------------------------------

function draftFrom(v: unknown): { text: string; lines: Line[] } {
  if (typeof v === 'string') return { text: v, lines: [] };
  if (v !== null && typeof v === 'object') {
    const d = v as Record<string, unknown>;
    const lines = cleanLines(d.lines ?? d.timeline);
    return { text: typeof d.text === 'string' ? d.text : notesText(lines), lines };
  }
  return { text: '', lines: [] };
}

export const queueDrafts = {
  hasLines(key: string): boolean {
    const d = readDrafts().find((x) => x.id === key);
    return d !== undefined && hasContent(d.text, d.lines);
  },
  text(key: string): string {
    return readDrafts().find((x) => x.id === key)?.text ?? '';
  },
  lines(key: string): Line[] {
    return readDrafts().find((x) => x.id === key)?.lines ?? [];
  },
  store(key: string, draft: unknown): void {
    const d = draftFrom(draft);
    saveDraft(key, d.text, d.lines);
  },
  async write(recordingId: string, key: string): Promise<void> {
    const d = readDrafts().find((x) => x.id === key);
    if (!d) return;
    await writeNotes(recordingId, d.text, d.lines);
  },
  drop(keys: readonly string[]): void {
    dropDrafts(...keys);
  },
  keepOwed(key: string): void {
    const d = readDrafts().find((x) => x.id === key);
    if (!d) return;
    const links = page();
    oweNotes(key, d.text, d.lines, d.user ?? links.ownerOf(key) ?? links.sessionUser());
  },
  owed(): boolean {
    return owedNotes().length > 0;
  },
  sendOwed: sendOwedNotes,
  prune(keys: readonly string[]): void {
    pruneDrafts(keys);
  },
};

/** Hands the drafts to the upload queue and lets owed notes wait for queued meetings. */
export function linkNotesToQueue(): void {
  linkQueue({ drafts: queueDrafts });
  linkNotes({ isQueued: (id) => queueState(id) !== null });
}

export function resetNotes(): void {
  writer = null;
  seq = 0;
  told.clear();
  ownerListeners.clear();
  owedLinks = { isQueued: () => false };
  sending = null;
}
