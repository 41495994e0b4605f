// The recording upload queue: every finished meeting recording waits in
// local storage until the server holds its audio, one try at a time, with
// the server's answers sorted into done, wrong account, deleted, missing
// meeting and never possible. Local files go only once the server has them.
import { ApiError, isClientError, isForeign, isGone, isNoAudio, isNotFound, isPermanentRefusal, isUnauthorised, isUnprocessable, isUnreadable } from './api';
import { BusyGuard } from './busy-guard';
import { markRemoved } from './live-push';
import { page, textOf } from './page-links';
import { apiCall } from './paths';
import { platform } from './platform';
import { readJson, removeKey, writeJson } from './storage';

export const QUEUE_CAP = 500;
export const TRY_LIMIT_MS = 30 * 60_000;
export const PASS_STALE_MS = 35 * 60_000;
const LIMIT_STEP_MS = 24 * 3600_000;
const STALLED_AFTER_MS = 5 * 60_000;

export interface Capture {
  audio: string;
  mime?: string;
  fileDurationSec?: number;
  wallClockSec?: number;
  pausedSec?: number;
  sleptSec?: number;
  interruptions?: number;
  client?: Record<string, unknown>;
  [k: string]: unknown;
}

export interface QueueEntry {
  recordingId: string;
  aliases?: string[];
  capture: Capture;
  at: number;
  startedAt?: string;
  user?: string;
  notOwnedBy?: string[];
  attempts: number;
  lastError?: string;
  terminal?: boolean;
  audioGone?: boolean;
  unjoinable?: boolean;
  adopted?: boolean;
  revivedFrom?: number;
  draftKey?: string;
  notes?: string;
  notesTimeline?: unknown[];
  keepPrivate?: boolean;
  title?: string;
  sentBytes?: number;
  totalBytes?: number;
}

export type QueueState = 'noaudio' | 'refused' | 'uploading' | 'waiting';

/** Notes drafts live elsewhere; the queue only asks these questions. */
export interface DraftLinks {
  hasLines(key: string): boolean;
  text(key: string): string;
  lines(key: string): unknown[];
  store(key: string, draft: unknown): void;
  write(recordingId: string, key: string): Promise<void>;
  drop(keys: readonly string[]): void;
  keepOwed(key: string): void;
  owed(): boolean;
  sendOwed(): Promise<void>;
  prune(keys: readonly string[]): void;
}

const noDrafts: DraftLinks = {
  hasLines: () => false,
  text: () => '',
  lines: () => [],
  store: () => {},
  write: async () => {},
  drop: () => {},
  keepOwed: () => {},
  owed: () => false,
  sendOwed: async () => {},
  prune: () => {},
};

let drafts: DraftLinks = noDrafts;
/** Accounts whose tokens this device holds besides the session's. */
let heldAccounts: () => readonly string[] = () => [];

export function linkQueue(parts: { drafts?: DraftLinks; heldAccounts?: () => readonly string[] }): void {
  if (parts.drafts) drafts = parts.drafts;
  if (parts.heldAccounts) heldAccounts = parts.heldAccounts;
}

// ---- memory ------------------------------------------------------------------

let queue: QueueEntry[] | null = null;
let uploading: string | null = null;
const inFlight = new Set<string>();
let inventory: { at: number; names: Set<string> } | null = null;
const renames = new Map<string, string>();
const lengthListeners = new Set<(n: number) => void>();
const renameListeners = new Set<(from: string, to: string) => void>();
const progressListeners = new Set<(id: string, sent: number, total: number) => void>();
let passTimer: ReturnType<typeof setTimeout> | null = null;
const passGuard = new BusyGuard('upload_pass', PASS_STALE_MS);
let blockedTold = false;

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
export const isUuid = (id: string): boolean => UUID.test(id);

const nameOf = (path: string): string => path.slice(path.lastIndexOf('/') + 1);
const stemOf = (path: string): string => {
  const n = nameOf(path);
  const dot = n.lastIndexOf('.');
  return dot > 0 ? n.slice(0, dot) : n;
};
const isVideo = (e: QueueEntry): boolean => typeof e.capture.mime === 'string' && e.capture.mime.startsWith('video/');
const waitedSec = (e: QueueEntry): number => Math.max(0, Math.floor((page().now() - e.at) / 1000));
const matches = (e: QueueEntry, id: string): boolean => e.recordingId === id || (e.aliases ?? []).includes(id);

function readList(key: 'nupi.uploaded' | 'nupi.uploaded.ids' | 'nupi.refused.ids'): string[] {
  const v = readJson(key);
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}

function addToList(key: 'nupi.uploaded' | 'nupi.uploaded.ids' | 'nupi.refused.ids', item: string): void {
  const list = readList(key);
  if (list.includes(item)) return;
  list.push(item);
  writeJson(key, list);
}

function isEntry(v: unknown): v is QueueEntry {
  if (v === null || typeof v !== 'object') return false;
  const e = v as { recordingId?: unknown; capture?: unknown };
  return typeof e.recordingId === 'string' && e.capture !== null && typeof e.capture === 'object' && typeof (e.capture as { audio?: unknown }).audio === 'string';
}

const UNDECODABLE = 'the server could not decode the recording: ';
const REVIVED = /HTTP (401|404|410|413|422)/;

// The native texts that carry a server's answer (its body may say anything).
const fromServer = (t: string): boolean => /^upload (failed|rejected): /.test(t);

/**
 * Failures of `upload_recording` that concern the entry's own file or its
 * copy on the server, and no other entry: a pass goes on with the next
 * entry after them. `never`: the native side will not send this file as it
 * stands (where it lies, or under its name), so the entry is refused at
 * once, for good, and the file kept. Most of these texts begin with the
 * file's path, which can hold anything: a text that matches here is judged
 * here alone, never by the HTTP statuses it may seem to carry.
 */
export const FILE_FAILURES: ReadonlyArray<{ shape: string; test: (t: string) => boolean; never: boolean }> = [
  { shape: 'no audio at {path}: {why}', test: isNoAudio, never: false },
  // Also "cannot read the pieces of {path}: {why}" and "cannot read {path}: unexpected end of file".
  { shape: 'cannot read {path}: {why}', test: isUnreadable, never: false },
  { shape: '{path} lies outside the folders of this app', test: (t) => !fromServer(t) && t.endsWith(' lies outside the folders of this app'), never: true },
  { shape: '{path} cannot be a recording: {why}', test: (t) => !fromServer(t) && t.includes(' cannot be a recording: '), never: true },
  // The server's 409s about this recording's own upload, worded without their status.
  { shape: 'upload failed: the {n} pieces are not all in place yet: {body}', test: (t) => /^upload failed: the \d+ pieces are not all in place yet: /.test(t), never: false },
  { shape: 'upload failed: the upload had to start over and did not finish: {body}', test: (t) => t.startsWith('upload failed: the upload had to start over and did not finish: '), never: false },
];

const fileFailure = (t: string): (typeof FILE_FAILURES)[number] | null => FILE_FAILURES.find((f) => f.test(t)) ?? null;

/** Reads the stored queue once per page. */
export function loadQueue(): QueueEntry[] {
  if (queue) return queue;
  const stored = readJson('nupi.pending');
  const list = Array.isArray(stored) ? stored.filter(isEntry) : [];
  let changed = Array.isArray(stored) ? list.length !== stored.length : stored !== undefined;
  const revived: number[] = [];
  for (const e of list) {
    if (!Array.isArray(e.aliases)) delete e.aliases;
    if (typeof e.attempts !== 'number') e.attempts = 0;
    const stem = stemOf(e.capture.audio).replace(/\.m4a$/, '');
    if (!e.adopted && (e.capture.client?.adopted === true || (stem === e.recordingId && !isUuid(e.recordingId)))) {
      e.adopted = true;
      changed = true;
    }
    const m =
      e.terminal && !e.audioGone && !e.unjoinable && !(e.lastError ?? '').startsWith(UNDECODABLE) && fileFailure(e.lastError ?? '') === null
        ? REVIVED.exec(e.lastError ?? '')
        : null;
    if (m && !(isVideo(e) && m[1] === '422')) {
      delete e.terminal;
      e.attempts = 0;
      e.revivedFrom = Number(m[1]);
      revived.push(e.revivedFrom);
      changed = true;
    }
  }
  const byName = new Map<string, QueueEntry>();
  const kept: QueueEntry[] = [];
  for (const e of list) {
    const name = nameOf(e.capture.audio);
    const had = byName.get(name);
    if (!had) {
      byName.set(name, e);
      kept.push(e);
      continue;
    }
    changed = true;
    const better = had.adopted ? had : e.adopted ? e : had.at <= e.at ? had : e;
    if (better !== had) {
      kept[kept.indexOf(had)] = e;
      byName.set(name, e);
    }
  }
  queue = kept;
  if (changed) saveQueue();
  if (revived.length > 0) {
    page().usage('upload_revived', { rows: revived.length, statuses: [...new Set(revived)].sort((a, b) => a - b).join(','), queued: kept.length });
  }
  drafts.prune(kept.flatMap((e) => [e.draftKey ?? e.recordingId, ...(e.aliases ?? [])]));
  return queue;
}

function strip(e: QueueEntry, lean: boolean): QueueEntry {
  const { sentBytes: _s, totalBytes: _t, ...rest } = e;
  if (lean) {
    delete rest.keepPrivate;
    delete rest.title;
  }
  return rest;
}

export function saveQueue(): void {
  const q = (queue ?? []).filter((e) => typeof e.capture?.audio === 'string');
  if (q.length > QUEUE_CAP) q.splice(0, q.length - QUEUE_CAP);
  queue = q;
  if (q.length === 0) removeKey('nupi.pending');
  else if (!writeJson('nupi.pending', q.map((e) => strip(e, false)))) writeJson('nupi.pending', q.map((e) => strip(e, true)));
  tellLength();
}

function tellLength(): void {
  const n = (queue ?? []).length;
  for (const f of lengthListeners) {
    try {
      f(n);
    } catch (err) {
      page().report('pending_listener', err, { rows: n });
    }
  }
}

// ---- lookups -------------------------------------------------------------------

function find(id: string): QueueEntry | undefined {
  return loadQueue().find((e) => matches(e, id));
}

export function queueState(id: string): QueueState | null {
  const e = find(id);
  if (!e) return null;
  if (e.audioGone) return 'noaudio';
  if (e.terminal) return 'refused';
  if (uploading !== null && matches(e, uploading)) return 'uploading';
  return 'waiting';
}

export function uploadProgress(id: string): { sent: number; total: number } | null {
  const e = find(id);
  if (!e || e.totalBytes === undefined) return null;
  return { sent: Math.min(e.sentBytes ?? 0, e.totalBytes), total: e.totalBytes };
}

export function currentId(id: string): string | null {
  let at = id;
  for (let i = 0; i < 32 && renames.has(at); i++) at = renames.get(at)!;
  if (at !== id) return at;
  return find(id)?.recordingId ?? null;
}

export function setProgress(id: string, sent: unknown, total: unknown): void {
  if (typeof sent !== 'number' || !Number.isFinite(sent) || sent < 0) return;
  if (typeof total !== 'number' || !Number.isFinite(total) || total <= 0) return;
  const e = find(id);
  if (e) {
    e.sentBytes = sent;
    e.totalBytes = total;
  }
  for (const f of progressListeners) {
    try {
      f(id, Math.min(sent, total), total);
    } catch (err) {
      page().report('progress_listener', err);
    }
  }
}

export function onQueueLength(f: (n: number) => void): () => void {
  lengthListeners.add(f);
  return () => lengthListeners.delete(f);
}

export function onRename(f: (from: string, to: string) => void): () => void {
  renameListeners.add(f);
  return () => renameListeners.delete(f);
}

export function onProgress(f: (id: string, sent: number, total: number) => void): () => void {
  progressListeners.add(f);
  return () => progressListeners.delete(f);
}

export function stalledUploads(): Array<{ recordingId: string; startedAt?: string; at: number }> {
  const me = page().sessionUser();
  const now = page().now();
  return loadQueue()
    .filter(
      (e) =>
        (!e.user || e.user === me) &&
        !(me !== null && (e.notOwnedBy ?? []).includes(me)) &&
        !e.terminal &&
        !e.audioGone &&
        !e.unjoinable &&
        !(uploading !== null && matches(e, uploading)) &&
        e.attempts >= 1 &&
        !e.sentBytes &&
        now - e.at >= STALLED_AFTER_MS,
    )
    .sort((a, b) => a.at - b.at)
    .map((e) => (e.startedAt === undefined ? { recordingId: e.recordingId, at: e.at } : { recordingId: e.recordingId, startedAt: e.startedAt, at: e.at }));
}

export function oldestWaitingSec(): number | null {
  const waiting = loadQueue().filter((e) => !e.terminal);
  if (waiting.length === 0) return null;
  return Math.max(0, Math.floor((page().now() - Math.min(...waiting.map((e) => e.at))) / 1000));
}

export function markUploaded(path: string): void {
  addToList('nupi.uploaded', nameOf(path));
  addToList('nupi.uploaded.ids', stemOf(path));
}

export function markRefused(stem: string): void {
  addToList('nupi.refused.ids', stem);
}

export function pruneUploaded(namesOnDisk: readonly string[]): void {
  const names = readList('nupi.uploaded');
  const ids = readList('nupi.uploaded.ids');
  for (const n of names) {
    const s = stemOf(n);
    if (!ids.includes(s)) ids.push(s);
  }
  writeJson('nupi.uploaded.ids', ids);
  const disk = new Set(namesOnDisk);
  writeJson('nupi.uploaded', names.filter((n) => disk.has(n)));
}

export function setInventory(at: number, names: readonly string[]): void {
  inventory = { at, names: new Set(names) };
}

export function isQueuedOrDone(id: string): boolean {
  if (find(id)) return true;
  return readList('nupi.uploaded.ids').includes(id) || readList('nupi.refused.ids').includes(id) || readList('nupi.uploaded').some((n) => stemOf(n) === id);
}

/**
 * Whether a file was uploaded (its name stands in "nupi.uploaded") or
 * refused (its stem in "nupi.refused.ids"). A file that only shares its
 * stem with an uploaded id is a new recording under a name already used.
 */
export function isFileDone(path: string): boolean {
  return readList('nupi.uploaded').includes(nameOf(path)) || readList('nupi.refused.ids').includes(stemOf(path));
}

/** Queue rows for a file path (for the orphan adoption). */
export function entriesForPath(path: string): QueueEntry[] {
  return loadQueue().filter((e) => e.capture.audio === path);
}

export function isUploading(id: string): boolean {
  return inFlight.has(id) || (uploading !== null && uploading === id);
}

function knownMissing(e: QueueEntry): boolean {
  return !isVideo(e) && typeof e.capture.audio === 'string' && inventory !== null && inventory.at > e.at && !inventory.names.has(nameOf(e.capture.audio));
}

// ---- putting in ------------------------------------------------------------------

export interface EnqueueOptions {
  draft?: unknown;
  keepPrivate?: boolean;
  owner?: string | null;
  startedAt?: string | null;
  title?: string | null;
}

export function enqueueRecording(id: string, capture: Capture, opts: EnqueueOptions = {}): void {
  const q = loadQueue();
  const hasDraft = opts.draft !== undefined && opts.draft !== null && opts.draft !== '';
  const had = q.find((e) => e.recordingId === id);
  if (had) {
    had.capture = capture;
    if (opts.keepPrivate !== undefined) had.keepPrivate = opts.keepPrivate;
    if (opts.title) had.title = opts.title;
    if (hasDraft) had.draftKey = id;
  } else {
    const links = page();
    const given = opts.owner ?? links.ownerOf(id) ?? links.sessionUser();
    const user = given ? links.followMerges(given) : null;
    if (user) links.recordOwner(id, user);
    const lost = (capture.wallClockSec ?? 0) + (capture.pausedSec ?? 0) + (capture.sleptSec ?? 0);
    const e: QueueEntry = {
      recordingId: id,
      capture,
      at: links.now(),
      attempts: 0,
      startedAt: opts.startedAt ?? new Date(links.now() - lost * 1000).toISOString(),
    };
    if (user) e.user = user;
    if (hasDraft) e.draftKey = id;
    if (opts.keepPrivate) e.keepPrivate = true;
    if (opts.title) e.title = opts.title;
    q.push(e);
  }
  saveQueue();
  if (hasDraft) drafts.store(id, opts.draft);
  void runPass();
}

/** A file found on disk: a row of its own, queued at the file's time. */
export function adoptEntry(e: QueueEntry): void {
  loadQueue().push({ ...e, adopted: true });
  saveQueue();
}

/** Points the oldest row of a path at it and drops the others (orphan adoption). */
export function repointRows(path: string, rows: QueueEntry[]): void {
  const sorted = [...rows].sort((a, b) => (a.adopted === b.adopted ? a.at - b.at : a.adopted ? 1 : -1));
  const keep = sorted[0];
  if (!keep) return;
  keep.capture = { ...keep.capture, audio: path };
  if (keep.audioGone) {
    delete keep.audioGone;
    delete keep.terminal;
    keep.attempts = 0;
  }
  queue = loadQueue().filter((e) => e === keep || !rows.includes(e));
  saveQueue();
}

/** Rows that lost their audio come back when the inventory lists the file again. */
export function restoreFromInventory(names: readonly string[]): number {
  const set = new Set(names);
  let n = 0;
  for (const e of loadQueue()) {
    if (e.audioGone && set.has(nameOf(e.capture.audio))) {
      delete e.audioGone;
      delete e.terminal;
      e.attempts = 0;
      n++;
    }
  }
  if (n > 0) saveQueue();
  return n;
}

// ---- time limits -------------------------------------------------------------

interface Limit {
  startedAt: number;
  fail: (err: Error) => void;
}
const limits = new Set<Limit>();

export function checkLimits(): void {
  const now = page().now();
  for (const l of [...limits]) {
    const waited = now - l.startedAt;
    if (waited >= TRY_LIMIT_MS) {
      limits.delete(l);
      l.fail(new Error(`upload failed: no answer in ${Math.floor(waited / 1000)} s — the attempt has not answered`));
    }
  }
}

function limited<T>(work: Promise<T>): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const l: Limit = {
      startedAt: page().now(),
      fail: (err) => {
        if (timer !== null) clearTimeout(timer);
        reject(err);
      },
    };
    const arm = (): void => {
      const left = Math.max(0, TRY_LIMIT_MS - (page().now() - l.startedAt));
      timer = setTimeout(
        () => {
          checkLimits();
          if (limits.has(l)) arm();
        },
        Math.min(left, LIMIT_STEP_MS),
      );
    };
    limits.add(l);
    arm();
    work.then(
      (v) => {
        if (!limits.delete(l)) return;
        if (timer !== null) clearTimeout(timer);
        resolve(v);
      },
      (err: unknown) => {
        if (!limits.delete(l)) return;
        if (timer !== null) clearTimeout(timer);
        reject(err);
      },
    );
  });
}

// ---- scheduling ------------------------------------------------------------------

export function backoffMs(attempts: number): number {
  if (attempts === 1) return 5_000;
  if (attempts === 2) return 15_000;
  if (attempts === 3) return 45_000;
  return 120_000;
}

export function schedulePass(minDelay = 0): void {
  if (passTimer !== null) return;
  const next = loadQueue().find((e) => !e.terminal && !inFlight.has(e.recordingId));
  let delay: number;
  if (next) delay = Math.max(minDelay, backoffMs(next.attempts));
  else if (drafts.owed()) delay = Math.max(minDelay, 120_000);
  else return;
  passTimer = setTimeout(() => {
    passTimer = null;
    void runPass();
  }, delay);
}

function cancelTimer(): void {
  if (passTimer !== null) clearTimeout(passTimer);
  passTimer = null;
}

// ---- server answers ------------------------------------------------------------

interface Landed {
  bytes: number;
  status: 'uploaded' | 'failed';
  error?: string;
  assembled?: number;
}

const LANDED_STATUSES = new Set(['transcribing', 'summarising', 'done', 'failed']);

export function landedOf(record: unknown, allowAssembled: boolean): Landed | null {
  if (record === null || typeof record !== 'object') return null;
  const r = record as Record<string, unknown>;
  const bytes = typeof r.audioBytes === 'number' ? r.audioBytes : 0;
  if (!(bytes > 0) || typeof r.status !== 'string' || !LANDED_STATUSES.has(r.status)) return null;
  const fragment = r.fragment;
  const assembled = fragment === 'assembled';
  if (!(fragment === undefined || fragment === null || fragment === 'repaired' || (assembled && allowAssembled))) return null;
  const out: Landed =
    r.status === 'failed' && r.retryable === false ? { bytes, status: 'failed', error: typeof r.error === 'string' ? r.error : '' } : { bytes, status: 'uploaded' };
  if (assembled) out.assembled = typeof r.durationSec === 'number' ? r.durationSec : 0;
  return out;
}

function abandoned(e: QueueEntry, reason: string): void {
  const q = loadQueue();
  page().usage('upload_abandoned', {
    reason,
    status: e.lastError && fileFailure(e.lastError) === null ? Number(/HTTP (\d{3})/.exec(e.lastError)?.[1] ?? 0) : 0,
    revived_from: e.revivedFrom ?? null,
    attempts: e.attempts,
    waited_sec: waitedSec(e),
    adopted: e.adopted ? 1 : 0,
    terminal: q.filter((x) => x.terminal).length,
    waiting: q.filter((x) => !x.terminal).length,
  });
  delete e.revivedFrom;
}

/** The server holds the audio, or holds what it could not decode. */
async function complete(e: QueueEntry, answer: { status?: unknown; error?: unknown; assembled?: unknown }, keepFile = false): Promise<void> {
  if (typeof answer.status === 'string' && answer.status !== 'uploaded') {
    // The server could not decode the file: it stays on this device and the
    // row stays, shown as refused, until the user deletes it.
    e.terminal = true;
    e.lastError = UNDECODABLE + answer.status + (typeof answer.error === 'string' && answer.error !== '' ? `: ${answer.error}` : '');
    abandoned(e, 'undecodable');
    saveQueue();
    return;
  }
  const links = page();
  if (e.revivedFrom !== undefined) {
    links.usage('upload_revived_sent', { revived_from: e.revivedFrom, attempts: e.attempts, waited_sec: waitedSec(e), adopted: e.adopted ? 1 : 0 });
  }
  markUploaded(e.capture.audio);
  const ids = [e.recordingId, ...(e.aliases ?? [])];
  const name = nameOf(e.capture.audio);
  queue = loadQueue().filter((x) => !(ids.includes(x.recordingId) || nameOf(x.capture.audio) === name));
  saveQueue();
  const key = e.draftKey ?? e.recordingId;
  if (drafts.hasLines(key)) {
    try {
      await drafts.write(e.recordingId, key);
      drafts.drop(ids);
    } catch {
      // The draft stays, now owed: dropping it first would lose what was typed.
      drafts.keepOwed(key);
      drafts.drop(ids.filter((x) => x !== key));
      schedulePass();
    }
  } else drafts.drop(ids);
  markRemoved(ids);
  if (answer.assembled !== undefined || keepFile) return;
  try {
    await platform().discard?.(e.capture);
  } catch (err) {
    links.report('discard_after_upload', err, { recording_id: e.recordingId });
  }
}

function deletedElsewhere(e: QueueEntry, text: string): void {
  const keepAudio = text.includes('keep-audio setting');
  page().usage('upload_meeting_deleted_elsewhere', { audio_removed: keepAudio ? 1 : 0, attempts: e.attempts, waited_sec: waitedSec(e), adopted: e.adopted ? 1 : 0 });
  if (keepAudio) drafts.keepOwed(e.draftKey ?? e.recordingId);
  void deleteQueued(e.recordingId, keepAudio);
  if (drafts.owed()) schedulePass();
}

function ownerToken(e: QueueEntry): string | null {
  return page().tokenOf(e.user ?? null);
}

async function rebuild(e: QueueEntry): Promise<string> {
  const links = page();
  const was = e.recordingId;
  const now = isUuid(was) ? was : crypto.randomUUID();
  if (e.user) links.recordOwner(now, e.user);
  const key = e.draftKey ?? e.recordingId;
  const body: Record<string, unknown> = {
    id: now,
    startedAt: e.startedAt ?? new Date(e.at).toISOString(),
    notes: drafts.text(key) || (e.notes ?? ''),
    startedAtSource: 'derived',
    surface: platform().surface,
  };
  if (isVideo(e)) Object.assign(body, { origin: 'import', video: true, sourceName: e.capture.client?.sourceName ?? null });
  const lines = drafts.lines(key);
  if (lines.length > 0) body.thoughtsTimeline = lines;
  if (e.keepPrivate) body.keepPrivate = true;
  if (e.title) body.title = e.title;
  const token = ownerToken(e);
  await apiCall('recordings', 'POST', {}, token === null ? { json: body } : { json: body, token });
  if (lines.length > 0) await drafts.write(now, key).catch(() => {});
  links.usage('upload_meeting_rebuilt', { was, now, renamed: now === was ? 0 : 1, attempts: e.attempts, waited_sec: waitedSec(e) });
  delete e.sentBytes;
  delete e.totalBytes;
  if (now !== was) {
    e.aliases = [...(e.aliases ?? []), was];
    e.recordingId = now;
    inFlight.add(now);
    uploading = now;
    saveQueue();
    if (!loadQueue().includes(e)) {
      await apiCall('recording', 'DELETE', { id: now }).catch((err: unknown) => links.report('rebuild_unwanted', err));
      return now;
    }
    renames.set(was, now);
    while (renames.size > 32) renames.delete(renames.keys().next().value!);
    for (const f of renameListeners) {
      try {
        f(was, now);
      } catch (err) {
        links.report('rename_listener', err);
      }
    }
  }
  uploading = now;
  return now;
}

type Upload = (id: string, capture: Capture) => Promise<unknown>;

function upload(id: string, e: QueueEntry): Promise<Record<string, unknown>> {
  const up = platform().upload as Upload | undefined;
  if (!up) return Promise.reject(new Error('this page cannot upload recordings'));
  return limited(up(id, e.capture)).then((a) => (a !== null && typeof a === 'object' ? (a as Record<string, unknown>) : {}));
}

class RebuildFailed extends Error {}

/** One try of one entry. */
export async function tryUpload(id: string): Promise<void> {
  const e = loadQueue().find((x) => x.recordingId === id);
  if (!e) throw new Error(`nothing pending for ${id}`);
  const used = new Set([id]);
  inFlight.add(id);
  e.attempts += 1;
  uploading = id;
  saveQueue();
  const links = page();
  const still = (): boolean => loadQueue().includes(e) && ownerToken(e) !== null;
  try {
    if (isVideo(e)) {
      try {
        await apiCall('recordings', 'POST', {}, {
          json: { id, startedAt: e.startedAt ?? new Date(e.at).toISOString(), notes: '', origin: 'import', video: true, sourceName: e.capture.client?.sourceName ?? null, surface: platform().surface },
        });
      } catch (err) {
        if (err instanceof ApiError && (err.status === 408 || err.status === 429)) throw new Error(`video meeting creation deferred (status ${err.status})`);
        if (err instanceof ApiError && err.status >= 400 && err.status < 500) throw new Error(`upload rejected: HTTP ${err.status}: ${err.message}`);
        throw err;
      }
      if (!still()) throw new Error('video upload no longer requested');
    }
    let first: string;
    try {
      const answer = await upload(id, e);
      await complete(e, answer);
      return;
    } catch (err) {
      first = textOf(err);
    }
    let file = fileFailure(first);
    if (file === null && isGone(first)) {
      deletedElsewhere(e, first);
      throw new Error(first);
    }
    if ((file !== null || !isClientError(first)) && still()) {
      const missing = isNoAudio(first) && knownMissing(e);
      let landed: Landed | null = null;
      try {
        landed = landedOf(await apiCall('recording', 'GET', { id: e.recordingId }), missing);
      } catch {
        landed = null;
      }
      if (landed) {
        links.usage('upload_landed_unseen', {
          kind: isNoAudio(first) ? 'no_audio' : isUnreadable(first) ? 'unreadable' : 'transport',
          attempts: e.attempts,
          waited_sec: waitedSec(e),
          bytes: landed.bytes,
          undecodable: landed.status === 'failed' ? 1 : 0,
          adopted: e.adopted ? 1 : 0,
        });
        // A file the native side will not send is not its to delete either.
        await complete(e, landed.status === 'failed' ? { status: 'failed', error: landed.error } : landed.assembled !== undefined ? { assembled: true } : {}, file?.never === true);
        if (landed.assembled !== undefined) {
          const short = (e.capture.fileDurationSec ?? 0) - landed.assembled;
          links.usage('upload_assembled_released', { short_sec: Math.round(short * 100) / 100 });
        }
        return;
      }
    }
    let rebuildError: string | null = null;
    if (file === null && isNotFound(first) && still()) {
      let now: string | null = null;
      try {
        now = await rebuild(e);
        used.add(now);
      } catch (err) {
        const t = textOf(err);
        if (err instanceof ApiError && err.status === 410) {
          deletedElsewhere(e, first);
          throw new Error(first);
        }
        rebuildError = t;
      }
      if (now !== null) {
        if (!loadQueue().includes(e)) return;
        try {
          const answer = await upload(now, e);
          await complete(e, answer);
          return;
        } catch (err) {
          first = textOf(err);
          file = fileFailure(first);
        }
      }
    }
    e.lastError = rebuildError === null ? first : `${first} / the meeting could not be rebuilt: ${rebuildError}`;
    if (file?.never) {
      e.terminal = true;
      abandoned(e, 'refused');
    } else if (file !== null) {
      if (isNoAudio(first) && knownMissing(e)) {
        e.terminal = true;
        e.audioGone = true;
        abandoned(e, 'no_audio');
      }
    } else if (!isVideo(e) && isForeign(first)) {
      const by = e.user ?? links.sessionUser();
      if (by) e.notOwnedBy = [...new Set([...(e.notOwnedBy ?? []), by])];
      delete e.user;
      saveQueue();
      links.usage('upload_foreign', { attempts: e.attempts, waited_sec: waitedSec(e), refused_by: by });
    } else if (!isVideo(e) && isUnprocessable(first)) {
      e.unjoinable = true;
      saveQueue();
      refuse(e);
    } else if (isNoAudio(first) && knownMissing(e)) {
      e.terminal = true;
      e.audioGone = true;
      abandoned(e, 'no_audio');
    } else if (isPermanentRefusal(first) || (isVideo(e) && isUnprocessable(first))) {
      e.terminal = true;
      abandoned(e, 'refused');
    }
    saveQueue();
    if (rebuildError !== null) throw new RebuildFailed(rebuildError);
    throw new Error(first);
  } finally {
    if (uploading !== null && used.has(uploading)) uploading = null;
    for (const u of used) inFlight.delete(u);
    if (uploading === e.recordingId) uploading = null;
    inFlight.delete(e.recordingId);
  }
}

function refuse(e: QueueEntry): void {
  e.terminal = true;
  abandoned(e, 'refused');
  saveQueue();
}

// ---- owner search --------------------------------------------------------------

type Owner = 'held' | 'send';

async function findOwner(e: QueueEntry): Promise<Owner> {
  const links = page();
  const me = links.sessionUser();
  const accounts = [me, ...heldAccounts().filter((a) => a !== me)].filter((a): a is string => a !== null && !(e.notOwnedBy ?? []).includes(a));
  let found: string | null = null;
  let record: unknown = null;
  for (const a of accounts) {
    const token = links.tokenOf(a);
    if (!token) continue;
    try {
      const r = (await apiCall('recording', 'GET', { id: e.recordingId }, { token })) as { sharedBy?: unknown };
      if (r && r.sharedBy) continue;
      found = a;
      record = r;
      break;
    } catch (err) {
      if (err instanceof ApiError && err.status === 404) continue;
      if (err instanceof ApiError && err.status === 401 && a !== me) {
        links.dropToken(token);
        continue;
      }
      return 'held';
    }
  }
  if (!loadQueue().includes(e) || e.user) return 'held';
  if (found === null) {
    if (me === null || (e.notOwnedBy ?? []).includes(me)) return 'held';
    e.user = me;
    saveQueue();
    return 'send';
  }
  e.user = found;
  saveQueue();
  const landed = landedOf(record, false);
  links.usage('upload_owner_found', { session: found === me ? 1 : 0, landed: landed ? 1 : 0, refused_by: (e.notOwnedBy ?? []).join(','), waited_sec: waitedSec(e) });
  if (landed) {
    await complete(e, landed.status === 'failed' ? { status: 'failed', error: landed.error } : {});
    return 'held';
  }
  return 'send';
}

// ---- the pass --------------------------------------------------------------------

let passRunning: Promise<void> | null = null;

export function runPass(): Promise<void> {
  const run = pass();
  passRunning = run;
  return run.finally(() => {
    if (passRunning === run) passRunning = null;
  });
}

async function pass(): Promise<void> {
  const links = page();
  const q = loadQueue();
  checkLimits();
  cancelTimer();
  void drafts.sendOwed().catch((err: unknown) => links.report('notes_owed', err));
  if (q.length === 0) {
    schedulePass(passGuard.held() ? 120_000 : 0);
    return;
  }
  const token = passGuard.take();
  if (token === null) {
    if (!blockedTold) links.usage('upload_queue_drained', { blocked: 1 });
    blockedTold = true;
    schedulePass(120_000);
    return;
  }
  blockedTold = false;
  let sent = 0;
  let failed = 0;
  let skipped = 0;
  let stoppedEarly = false;
  try {
    for (const e of [...q]) {
      passGuard.alive(token);
      const me = links.sessionUser();
      if (!loadQueue().includes(e) || e.terminal || inFlight.has(e.recordingId)) {
        skipped++;
        continue;
      }
      if (e.user && e.user !== me && links.tokenOf(e.user) === null) {
        skipped++;
        continue;
      }
      if (!e.user && me !== null) {
        let owner: Owner;
        try {
          owner = await limited(findOwner(e));
        } catch {
          owner = 'held';
          schedulePass();
        }
        if (owner === 'held') {
          skipped++;
          continue;
        }
      }
      if (links.tokenOf(e.user ?? null) === null) {
        skipped++;
        continue;
      }
      if (e.user) links.recordOwner(e.recordingId, e.user);
      if (e.unjoinable) {
        refuse(e);
        continue;
      }
      try {
        await tryUpload(e.recordingId);
        sent++;
        links.usage('upload_recovered', { attempts: e.attempts, waited_sec: waitedSec(e) });
      } catch (err) {
        const text = textOf(err);
        links.report('upload_pending', err, { recording_id: e.recordingId, attempts: e.attempts, waited_sec: waitedSec(e) });
        failed++;
        // What concerns this entry alone must not hold back the ones behind it.
        if (!(err instanceof RebuildFailed) && fileFailure(text) !== null) continue;
        if (e.user && e.user !== me && isUnauthorised(text)) {
          const t = links.tokenOf(e.user);
          if (t) links.dropToken(t);
          continue;
        }
        const ownOnly = !(err instanceof RebuildFailed) && isClientError(text) && !isUnauthorised(text);
        if (ownOnly) continue;
        stoppedEarly = true;
        break;
      }
    }
  } finally {
    passGuard.free(token);
    cancelTimer();
    schedulePass();
    tellLength();
  }
  const after = loadQueue();
  links.usage('upload_queue_drained', {
    sent,
    failed,
    blocked: 0,
    skipped,
    remaining: after.length,
    terminal: after.filter((e) => e.terminal).length,
    oldest_waiting_sec: oldestWaitingSec(),
    stopped_early: stoppedEarly ? 1 : 0,
  });
}

// ---- deleting --------------------------------------------------------------------

export async function deleteQueued(id: string, keepDrafts = false): Promise<void> {
  const e = find(id);
  if (!e) return;
  markUploaded(e.capture.audio);
  markRefused(stemOf(e.capture.audio));
  const ids = [e.recordingId, ...(e.aliases ?? [])];
  queue = loadQueue().filter((x) => !ids.some((i) => matches(x, i)));
  saveQueue();
  if (!keepDrafts) drafts.drop(ids);
  markRemoved(ids);
  try {
    await platform().discard?.(e.capture);
  } catch (err) {
    page().report('discard_after_delete', err, { recording_id: e.recordingId });
  }
}

/** For tests: forget the memory (not the storage). */
export function resetQueue(): void {
  cancelTimer();
  queue = null;
  uploading = null;
  inFlight.clear();
  inventory = null;
  renames.clear();
  lengthListeners.clear();
  renameListeners.clear();
  progressListeners.clear();
  limits.clear();
  blockedTold = false;
  drafts = noDrafts;
  heldAccounts = () => [];
}

/** For tests: whether a pass timer is armed. */
export function passArmed(): boolean {
  return passTimer !== null;
}
