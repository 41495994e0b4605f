// Importing a meeting from a file the user picked: a sound or video file is
// uploaded like a recording, a transcript is filed as the meeting's text,
// an export archive becomes one meeting per transcript in it.
import { ApiError } from '../../core/api';
import { page, textOf } from '../../core/page-links';
import { platform } from '../../core/platform';
import { apiCall } from '../../core/paths';
import { flushUsage } from '../../core/usage';
import { invokeCommand } from '../../shell/event';
import { openArchive, importMeetingId, type OpenArchive } from './archive';
import type { Transcript } from './csv';
import { codeOf, EXPORT_EXTENSIONS, MEDIA_EXTENSIONS, readPicked, VIDEO_EXTENSIONS, type Picked } from './pick';

export const WORKERS = 4;

export interface ImportDeps {
  pick(lists: { extensions: string[]; videos: string[]; exports: string[] }): Promise<unknown>;
  discard(path: string): Promise<unknown>;
  /** One upload try through the native upload command. */
  upload(id: string, capture: Record<string, unknown>): Promise<unknown>;
  /** POST /v1/recordings; answers the server's record. */
  create(body: Record<string, unknown>): Promise<unknown>;
  remove(id: string): Promise<unknown>;
  fileTranscript(id: string, t: Transcript): Promise<unknown>;
  account(): string | null;
  newId(): string;
  now(): number;
  usage(event: string, props?: Record<string, unknown>): void;
  report(area: string, err: unknown, facts?: Record<string, unknown>): void;
  flush(): Promise<void>;
  build: string;
  surface: string;
}

export interface Counters {
  total: number;
  filed: number;
  already: number;
  deleted: number;
  refused: number;
  skipped: number;
}

export type ImportOutcome =
  | { kind: 'cancelled' }
  | { kind: 'meeting'; id: string }
  | { kind: 'archive'; counters: Counters; problems: Array<{ path: string; why: string }> };

const statusOf = (err: unknown): number | null => (err instanceof ApiError ? err.status : null);
const refusedStatus = (s: number | null): boolean => s === 400 || s === 413 || s === 422;

function factsOf(p: Picked): Record<string, unknown> {
  return { kind: p.kind, mime: p.mime, bytes: p.bytes, ext: p.name.slice(p.name.lastIndexOf('.') + 1).toLowerCase() };
}

/** An error already reported; the screen shows its message and nothing reports it again. */
export class ImportFailure extends Error {
  constructor(
    override readonly cause: unknown,
    readonly code: string | null,
  ) {
    super(textOf(cause));
  }
}

function fail(d: ImportDeps, step: string, err: unknown, facts: Record<string, unknown>): never {
  d.report(`import_${step}`, err, facts);
  throw new ImportFailure(err, codeOf(err));
}

async function createMeeting(d: ImportDeps, id: string, p: Picked, extra: Record<string, unknown> = {}): Promise<unknown> {
  return d.create({ id, startedAt: new Date(d.now()).toISOString(), notes: '', origin: 'import', sourceName: p.name, ...extra });
}

async function importMedia(d: ImportDeps, p: Extract<Picked, { kind: 'media' }>): Promise<string> {
  const facts = factsOf(p);
  const id = d.newId();
  try {
    await createMeeting(d, id, p, p.video ? { video: true } : {});
  } catch (err) {
    fail(d, 'create', err, facts);
  }
  const capture = {
    audio: p.audio,
    fileDurationSec: null,
    wallClockSec: null,
    pausedSec: 0,
    pauses: 0,
    lostSec: 0,
    interruptions: 0,
    mime: p.mime,
    client: { origin: 'import', surface: d.surface, build: d.build, sourceName: p.name, mime: p.mime, bytes: p.bytes, measured: false },
  };
  const discard = async (): Promise<void> => {
    if (p.temporary) await d.discard(p.audio).catch(() => {});
  };
  let answer: unknown;
  try {
    answer = await d.upload(id, capture);
  } catch (err) {
    const m = /^upload rejected: HTTP (\d{3})/.exec(textOf(err));
    if (p.video && m && [400, 413, 415, 422].includes(Number(m[1]))) {
      await d.remove(id).catch((e: unknown) => d.report('import_delete', e, facts));
      await discard();
    }
    fail(d, 'upload', err, facts);
  }
  await discard();
  const dup = (answer as { duplicateOf?: unknown } | null)?.duplicateOf;
  return typeof dup === 'string' && dup !== '' ? dup : id;
}

async function importText(d: ImportDeps, p: Extract<Picked, { kind: 'text' }>): Promise<string> {
  const facts = factsOf(p);
  const id = d.newId();
  try {
    await createMeeting(d, id, p);
  } catch (err) {
    fail(d, 'create', err, facts);
  }
  try {
    await d.fileTranscript(id, { name: p.name, text: p.text });
  } catch (err) {
    if (refusedStatus(statusOf(err))) await d.remove(id).catch((e: unknown) => d.report('import_delete', e, facts));
    fail(d, 'transcript', err, facts);
  }
  return id;
}

type Filed = 'filed' | 'already' | 'deleted' | 'refused';

async function fileOne(d: ImportDeps, account: string, p: Picked, t: Transcript): Promise<Filed> {
  const id = await importMeetingId(account, t.text);
  let created = false;
  try {
    const answer = (await createMeeting(d, id, { ...p, name: t.name })) as { status?: unknown } | null;
    created = answer?.status === 'created';
  } catch (err) {
    if (statusOf(err) === 410) return 'deleted';
    throw err;
  }
  try {
    await d.fileTranscript(id, t);
    // A meeting made by an earlier import that stopped before its text
    // went in gets the text now.
    return 'filed';
  } catch (err) {
    const s = statusOf(err);
    if (s === 409) return 'already';
    if (s === 410) return 'deleted';
    if (refusedStatus(s)) {
      // Only a meeting this import made is taken away again.
      if (created) await d.remove(id).catch((e: unknown) => d.report('import_delete', e, { kind: 'archive' }));
      return 'refused';
    }
    throw err;
  }
}

async function importArchive(
  d: ImportDeps,
  p: Extract<Picked, { kind: 'archive' }>,
  progress: (done: number, total: number) => void,
): Promise<Extract<ImportOutcome, { kind: 'archive' }>> {
  const facts = factsOf(p);
  const account = d.account();
  if (!account) fail(d, 'archive', new Error('not signed in'), facts);
  let archive: OpenArchive;
  try {
    archive = await openArchive(p.name, p.archive);
  } catch (err) {
    fail(d, 'archive', err, facts);
  }
  const counters: Counters = { total: archive.total, filed: 0, already: 0, deleted: 0, refused: 0, skipped: archive.skipped };
  let done = 0;
  let stopped: unknown = null;
  progress(0, archive.total);
  const worker = async (): Promise<void> => {
    while (stopped === null) {
      const t = await archive.next();
      if (!t || stopped !== null) return;
      try {
        counters[await fileOne(d, account, p, t)]++;
      } catch (err) {
        if (stopped === null) stopped = err;
        return;
      }
      done++;
      progress(done, archive.total);
    }
  };
  await Promise.all(Array.from({ length: Math.min(WORKERS, archive.total) }, worker));
  // Entries that turned out unreadable are not counted as transcripts.
  counters.total = archive.total;
  if (stopped !== null) fail(d, 'archive', stopped, { ...facts, ...counters });
  d.usage('import_archive_succeeded', { ...counters });
  return { kind: 'archive', counters, problems: archive.problems };
}

/** One import from the pick to its end; throws ImportFailure (already reported). */
export async function runImport(d: ImportDeps, progress: (done: number, total: number) => void = () => {}): Promise<ImportOutcome> {
  d.usage('import_picker_opened');
  let picked: Picked | null;
  try {
    picked = readPicked(await d.pick({ extensions: MEDIA_EXTENSIONS, videos: VIDEO_EXTENSIONS, exports: EXPORT_EXTENSIONS }));
  } catch (err) {
    const code = codeOf(err);
    if (code) {
      d.usage('import_refused', { code });
      throw new ImportFailure(err, code);
    }
    fail(d, 'pick', err, {});
  }
  if (!picked) {
    d.usage('import_picker_cancelled');
    return { kind: 'cancelled' };
  }
  try {
    if (picked.kind === 'media') return { kind: 'meeting', id: await importMedia(d, picked) };
    if (picked.kind === 'text') return { kind: 'meeting', id: await importText(d, picked) };
    return await importArchive(d, picked, progress);
  } finally {
    await d.flush().catch(() => {});
  }
}

/** The import as the main page runs it. */
export function importDeps(): ImportDeps {
  const p = platform();
  return {
    pick: (lists) => invokeCommand('pick_import', lists),
    discard: (path) => invokeCommand('discard_import', { path }),
    upload: (id, capture) => (p.upload ? p.upload(id, capture) : Promise.reject(new Error('no upload on this page'))),
    create: (body) => apiCall('recordings', 'POST', {}, { json: body }),
    remove: (id) => apiCall('recording', 'DELETE', { id }),
    fileTranscript: (id, t) => apiCall('recordingTranscript', 'POST', { id }, { json: { text: t.text, name: t.name } }),
    account: () => page().sessionUser(),
    newId: () => crypto.randomUUID(),
    now: () => page().now(),
    usage: (event, props = {}) => page().usage(event, props),
    report: (area, err, facts) => page().report(area, err, facts),
    flush: () => flushUsage(),
    build: p.build,
    surface: p.surface,
  };
}
