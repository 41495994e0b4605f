import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../tests/unit/fake-storage';
import { fakeAccounts, json, scriptFetch, type FakeAccounts } from '../../tests/unit/api-fakes';
import { resetApi } from './api';
import { resetLivePush } from './live-push';
import { linkPage, unlinkPage } from './page-links';
import { start, stopPlatform } from './platform';
import {
  FILE_FAILURES,
  QUEUE_CAP,
  currentId,
  enqueueRecording,
  loadQueue,
  onRename,
  passArmed,
  queueState,
  setProgress,
  stalledUploads,
  uploadProgress,
  resetQueue,
  runPass,
  type Capture,
  type QueueEntry,
} from './upload-queue';

const UUID_A = '11111111-1111-4111-8111-111111111111';
const UUID_B = '22222222-2222-4222-8222-222222222222';
const BASE = 'https://api.example';

let store: FakeStorage;
let acc: FakeAccounts;
type Upload = (id: string, capture: unknown) => Promise<unknown>;
let upload: ReturnType<typeof vi.fn<Upload>>;
let discard: ReturnType<typeof vi.fn<(capture: unknown) => Promise<unknown>>>;

const capture = (name: string, extra: Partial<Capture> = {}): Capture => ({ audio: `/rec/${name}.ogg`, mime: 'audio/ogg', fileDurationSec: 60, wallClockSec: 60, ...extra });

function seed(entries: Array<Partial<QueueEntry> & { recordingId: string }>): void {
  store.setItem('nupi.pending', JSON.stringify(entries.map((e) => ({ capture: capture(e.recordingId), at: Date.now() - 1000, attempts: 0, user: 'u-me', ...e }))));
}

const stored = (): QueueEntry[] => JSON.parse(store.getItem('nupi.pending') ?? '[]') as QueueEntry[];

function reload(): void {
  resetQueue();
  loadQueue();
}

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2026-03-01T10:00:00Z') });
  store = new FakeStorage();
  vi.stubGlobal('localStorage', store);
  acc = fakeAccounts();
  upload = vi.fn<Upload>(async () => ({ bytes: 100, status: 'uploaded' }));
  discard = vi.fn<(capture: unknown) => Promise<unknown>>(async () => null);
  start({ apiBase: BASE, build: 'b1', surface: 'linux', analytics: { key: '' }, upload, discard });
  linkPage({
    usage: (e, p) => void acc.usage.push([e, p]),
    report: (a, e) => void acc.reports.push([a, e]),
    sessionUser: () => acc.user,
    tokenOf: (a) => (a === null || a === undefined || a === acc.user ? acc.token : (acc.held.get(a) ?? null)),
    dropToken: (t) => {
      for (const [a, held] of [...acc.held]) if (held === t) acc.held.delete(a);
    },
    now: () => Date.now(),
  });
  resetQueue();
  resetLivePush();
});

afterEach(() => {
  resetQueue();
  unlinkPage();
  resetApi();
  stopPlatform();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const usageNames = (): string[] => acc.usage.map(([e]) => e);

describe('upload queue', () => {
  it('keeps the newest 500 of 501 rows', () => {
    seed(Array.from({ length: QUEUE_CAP + 1 }, (_, i) => ({ recordingId: `r-${i}` })));
    reload();
    enqueueRecording('r-new', capture('r-new'));
    const ids = stored().map((e) => e.recordingId);
    expect(ids.length).toBe(QUEUE_CAP);
    expect(ids[0]).toBe('r-2');
    expect(ids.at(-1)).toBe('r-new');
  });

  it('a stop uploads, marks the file uploaded, empties the queue and deletes the local files', async () => {
    enqueueRecording(UUID_A, capture(UUID_A));
    await vi.advanceTimersByTimeAsync(0);
    expect(upload).toHaveBeenCalledWith(UUID_A, expect.objectContaining({ audio: `/rec/${UUID_A}.ogg` }));
    expect(discard).toHaveBeenCalledTimes(1);
    expect(store.getItem('nupi.pending')).toBeNull();
    expect(JSON.parse(store.getItem('nupi.uploaded')!)).toEqual([`${UUID_A}.ogg`]);
    expect(JSON.parse(store.getItem('nupi.uploaded.ids')!)).toEqual([UUID_A]);
    expect(queueState(UUID_A)).toBeNull();
  });

  it('backs off 120, 5, 15, 45 and 120 s between tries', async () => {
    seed([{ recordingId: UUID_A }]);
    reload();
    upload.mockRejectedValue('HTTP 503 from the server');
    scriptFetch(Array.from({ length: 10 }, () => json(404, { error: 'not found' })));
    const tries: number[] = [];
    upload.mockImplementation(async () => {
      tries.push(Date.now());
      throw 'HTTP 503 from the server';
    });
    const t0 = Date.now();
    // an entry with attempts 0 that is not tried at once waits 120 s
    const { schedulePass } = await import('./upload-queue');
    schedulePass();
    for (let i = 0; i < 5; i++) await vi.advanceTimersByTimeAsync(130_000);
    const gaps = tries.map((t, i) => (t - (i === 0 ? t0 : tries[i - 1]!)) / 1000);
    expect(gaps.slice(0, 5)).toEqual([120, 5, 15, 45, 120]);
  });

  it('"HTTP 404" rebuilds the meeting under the same UUID and uploads again in the same try', async () => {
    upload.mockRejectedValueOnce('upload rejected: HTTP 404: no such recording');
    const f = scriptFetch([json(201, { id: UUID_A })]);
    enqueueRecording(UUID_A, capture(UUID_A));
    await vi.advanceTimersByTimeAsync(0);
    expect(upload.mock.calls.map((c) => c[0])).toEqual([UUID_A, UUID_A]);
    expect(f.seen.map((r) => `${r.method} ${r.url}`)).toEqual([`POST ${BASE}/v1/recordings`]);
    expect(JSON.parse(f.seen[0]!.body as string)).toMatchObject({ id: UUID_A, startedAtSource: 'derived', surface: 'linux' });
    expect(usageNames()).toContain('upload_meeting_rebuilt');
    expect(store.getItem('nupi.pending')).toBeNull();
  });

  it('an entry whose id is not a UUID is rebuilt under a new UUID, keeping the old id as an alias', async () => {
    seed([{ recordingId: 'old-file', adopted: true }]);
    reload();
    let release: () => void = () => {};
    upload.mockRejectedValueOnce('upload rejected: HTTP 404: gone missing').mockImplementationOnce(
      () => new Promise((r) => (release = () => r({ bytes: 1, status: 'uploaded' }))),
    );
    vi.spyOn(crypto, 'randomUUID').mockReturnValue(UUID_B);
    scriptFetch([json(201, {})]);
    const renamed: Array<[string, string]> = [];
    onRename((a, b) => renamed.push([a, b]));
    const run = runPass();
    await vi.advanceTimersByTimeAsync(0);
    expect(renamed).toEqual([['old-file', UUID_B]]);
    expect(stored()[0]).toMatchObject({ recordingId: UUID_B, aliases: ['old-file'] });
    expect(queueState('old-file')).toBe('uploading');
    expect(currentId('old-file')).toBe(UUID_B);
    release();
    await run;
    expect(upload.mock.calls.map((c) => c[0])).toEqual(['old-file', UUID_B]);
  });

  it('"HTTP 409 belongs to another account" clears the owner; the next pass holds it while no held account fits', async () => {
    upload.mockRejectedValueOnce('upload rejected: HTTP 409: the recording belongs to another account');
    enqueueRecording(UUID_A, capture(UUID_A));
    await vi.advanceTimersByTimeAsync(0);
    expect(stored()[0]).toMatchObject({ notOwnedBy: ['u-me'] });
    expect(stored()[0]!.user).toBeUndefined();
    expect(usageNames()).toContain('upload_foreign');
    upload.mockClear();
    await runPass();
    expect(upload).not.toHaveBeenCalled();
    expect(queueState(UUID_A)).toBe('waiting');
  });

  it.each([
    ['HTTP 413', 'upload rejected: HTTP 413: too large', true, 413],
    ['HTTP 403', 'upload rejected: HTTP 403: forbidden', true, undefined],
  ])('a terminal refusal with %s is revived after a reload only when it may pass', async (_n, error, terminal, revivedFrom) => {
    seed([{ recordingId: UUID_A, terminal: true, lastError: error, attempts: 3 }]);
    reload();
    const e = loadQueue()[0]!;
    expect(e.terminal === true).toBe(revivedFrom === undefined && terminal);
    expect(e.revivedFrom).toBe(revivedFrom);
    if (revivedFrom !== undefined) {
      expect(e.attempts).toBe(0);
      expect(acc.usage).toContainEqual(['upload_revived', { rows: 1, statuses: '413', queued: 1 }]);
    }
  });

  it('a network failure ends the pass; the other entries wait', async () => {
    seed([{ recordingId: UUID_A }, { recordingId: UUID_B }]);
    reload();
    upload.mockRejectedValue('could not connect: connection refused');
    scriptFetch([new TypeError('Failed to fetch')]);
    await runPass();
    expect(upload.mock.calls.map((c) => c[0])).toEqual([UUID_A]);
    expect(acc.usage.find(([e]) => e === 'upload_queue_drained')?.[1]).toMatchObject({ sent: 0, failed: 1, stopped_early: 1, remaining: 2 });
    expect(passArmed()).toBe(true);
  });

  it('a refusal of one entry goes on with the next', async () => {
    seed([{ recordingId: UUID_A }, { recordingId: UUID_B }]);
    reload();
    upload.mockRejectedValueOnce('upload rejected: HTTP 403: forbidden');
    await runPass();
    expect(upload.mock.calls.map((c) => c[0])).toEqual([UUID_A, UUID_B]);
    expect(stored()).toMatchObject([{ recordingId: UUID_A, terminal: true }]);
    expect(acc.usage.find(([e]) => e === 'upload_abandoned')?.[1]).toMatchObject({ reason: 'refused', status: 403 });
  });

  it('a hung try fails at 30 minutes with the exact text and the row can be tried again', async () => {
    upload.mockImplementationOnce(() => new Promise(() => {}));
    scriptFetch([new TypeError('Failed to fetch')]);
    enqueueRecording(UUID_A, capture(UUID_A));
    await vi.advanceTimersByTimeAsync(30 * 60_000);
    expect(stored()[0]!.lastError).toBe('upload failed: no answer in 1800 s — the attempt has not answered');
    expect(queueState(UUID_A)).toBe('waiting');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(upload).toHaveBeenCalledTimes(2);
    expect(store.getItem('nupi.pending')).toBeNull();
  });

  it('an answer the server could not decode keeps the file: terminal, never discarded, never revived', async () => {
    upload.mockResolvedValueOnce({ bytes: 100, status: 'undecodable', error: 'no opus stream' });
    enqueueRecording(UUID_A, capture(UUID_A));
    await vi.advanceTimersByTimeAsync(0);
    expect(discard).not.toHaveBeenCalled();
    expect(stored()[0]).toMatchObject({ terminal: true, lastError: 'the server could not decode the recording: undecodable: no opus stream' });
    expect(stored()[0]!.audioGone).toBeUndefined();
    expect(acc.usage.find(([e]) => e === 'upload_abandoned')?.[1]).toMatchObject({ reason: 'undecodable' });
    expect(queueState(UUID_A)).toBe('refused');
    reload();
    upload.mockClear();
    await runPass();
    expect(upload).not.toHaveBeenCalled();
    expect(store.getItem('nupi.uploaded')).toBeNull();
  });

  it('a transport failure whose audio already landed completes as uploaded', async () => {
    upload.mockRejectedValueOnce('timed out: after 180 s');
    scriptFetch([json(200, { id: UUID_A, audioBytes: 5000, status: 'transcribing' })]);
    enqueueRecording(UUID_A, capture(UUID_A));
    await vi.advanceTimersByTimeAsync(0);
    expect(acc.usage.find(([e]) => e === 'upload_landed_unseen')?.[1]).toMatchObject({ kind: 'transport', bytes: 5000 });
    expect(discard).toHaveBeenCalledTimes(1);
    expect(store.getItem('nupi.pending')).toBeNull();
  });

  it('"HTTP 410" drops the entry as deleted elsewhere', async () => {
    upload.mockRejectedValueOnce('upload rejected: HTTP 410: deleted');
    enqueueRecording(UUID_A, capture(UUID_A));
    await vi.advanceTimersByTimeAsync(0);
    expect(usageNames()).toContain('upload_meeting_deleted_elsewhere');
    expect(store.getItem('nupi.pending')).toBeNull();
    expect(JSON.parse(store.getItem('nupi.refused.ids')!)).toEqual([UUID_A]);
    expect(discard).toHaveBeenCalledTimes(1);
  });
  it('takes only sound progress figures and never shows more sent than the total', () => {
    seed([{ recordingId: UUID_A }]);
    reload();
    setProgress(UUID_A, -1, 10);
    setProgress(UUID_A, 5, 0);
    setProgress(UUID_A, Number.NaN, 10);
    expect(uploadProgress(UUID_A)).toBeNull();
    setProgress(UUID_A, 15, 10);
    expect(uploadProgress(UUID_A)).toEqual({ sent: 10, total: 10 });
    expect(store.getItem('nupi.pending')).not.toContain('sentBytes');
  });

  it('shows as stalled only tried rows of this account queued 5 minutes ago with nothing sent', () => {
    const old = Date.now() - 6 * 60_000;
    seed([
      { recordingId: 'r-stalled', attempts: 1, at: old },
      { recordingId: 'r-fresh', attempts: 1, at: Date.now() - 60_000 },
      { recordingId: 'r-untried', attempts: 0, at: old },
      { recordingId: 'r-other', attempts: 2, at: old, user: 'u-other' },
      { recordingId: 'r-refused', attempts: 2, at: old, terminal: true, lastError: 'upload rejected: HTTP 403: no' },
    ]);
    reload();
    expect(stalledUploads().map((e) => e.recordingId)).toEqual(['r-stalled']);
  });

  describe('failures that concern one file alone', () => {
    const outside = '/home/u/Downloads/HTTP 410/x.ogg';
    // Every shape of the table, as the native upload words it; a path may
    // hold anything, "HTTP 410" and "HTTP 401" too.
    const cases: Array<[string, string, boolean]> = [
      ['a missing file', 'no audio at /rec/a.ogg: No such file or directory', false],
      ['an unreadable file', 'cannot read /rec/a.ogg: Permission denied', false],
      ['a file cut short', 'cannot read /rec/a.ogg: unexpected end of file', false],
      ['unreadable pieces', 'cannot read the pieces of /rec/a.ogg: Permission denied', false],
      ['pieces the server lacks', 'upload failed: the 3 pieces are not all in place yet: piece 2 missing', false],
      ['an upload the server made start over twice', 'upload failed: the upload had to start over and did not finish: upload superseded', false],
      ['a file outside the folders', `${outside} lies outside the folders of this app`, true],
      ['a path climbing out', '/home/u/.local/share/nupi/recordings/../../../../HTTP 401/y.ogg lies outside the folders of this app', true],
      ['a name no recording has', "/rec/.a b.ogg cannot be a recording: its name before the extension must hold only letters, digits, '.', '_' and '-'", true],
    ];

    it('the table holds a row for every case here', () => {
      for (const f of FILE_FAILURES) expect(cases.some(([, t]) => f.test(t)), f.shape).toBe(true);
    });

    it.each(cases)('%s: the pass goes on with the next entry', async (_n, text, never) => {
      seed([{ recordingId: UUID_A }, { recordingId: UUID_B }]);
      reload();
      upload.mockRejectedValueOnce(text);
      await runPass();
      expect(upload.mock.calls.map((c) => c[0])).toEqual([UUID_A, UUID_B]);
      expect(stored()).toHaveLength(1);
      expect(stored()[0]).toMatchObject({ recordingId: UUID_A, lastError: text, attempts: 1 });
      expect(stored()[0]!.terminal === true).toBe(never);
      expect(queueState(UUID_A)).toBe(never ? 'refused' : 'waiting');
      // B was uploaded and its file discarded; A's file is never touched.
      expect(discard.mock.calls.map((c) => (c[0] as Capture).audio)).toEqual([`/rec/${UUID_B}.ogg`]);
      expect(usageNames()).not.toContain('upload_meeting_deleted_elsewhere');
      expect(acc.usage.find(([e]) => e === 'upload_queue_drained')?.[1]).toMatchObject({ sent: 1, failed: 1, stopped_early: 0 });
      if (never) expect(acc.usage.find(([e]) => e === 'upload_abandoned')?.[1]).toMatchObject({ reason: 'refused', status: 0 });
    });

    it('a refused file stays refused after a reload and is never tried again', async () => {
      const text = `${outside} lies outside the folders of this app`;
      seed([{ recordingId: UUID_A, capture: capture(UUID_A, { audio: outside }) }]);
      reload();
      upload.mockRejectedValue(text);
      await runPass();
      expect(stored()[0]).toMatchObject({ terminal: true, lastError: text });
      reload();
      expect(loadQueue()[0]).toMatchObject({ terminal: true, attempts: 1 });
      expect(loadQueue()[0]!.revivedFrom).toBeUndefined();
      expect(usageNames()).not.toContain('upload_revived');
      await runPass();
      await vi.advanceTimersByTimeAsync(10 * 60_000);
      expect(upload).toHaveBeenCalledTimes(1);
      expect(discard).not.toHaveBeenCalled();
      expect(passArmed()).toBe(false);
    });

    it('a refused file whose audio the server already holds completes, and its file is left alone', async () => {
      upload.mockRejectedValueOnce(`${outside} lies outside the folders of this app`);
      scriptFetch([json(200, { id: UUID_A, audioBytes: 5000, status: 'done' })]);
      enqueueRecording(UUID_A, capture(UUID_A, { audio: outside }));
      await vi.advanceTimersByTimeAsync(0);
      expect(store.getItem('nupi.pending')).toBeNull();
      expect(discard).not.toHaveBeenCalled();
      expect(acc.reports.map(([a]) => a)).not.toContain('discard_after_upload');
    });
  });

  it.each<[string, () => void]>([
    ['a network failure', () => upload.mockRejectedValueOnce('upload failed: could not connect: connection refused (after 3 attempts)')],
    ['a 5xx', () => upload.mockRejectedValueOnce('upload failed: HTTP 503 Service Unavailable: down (after 3 attempts)')],
    ["the session's 401", () => upload.mockRejectedValueOnce('upload rejected: HTTP 401 Unauthorized: token expired')],
    ['a failed rebuild', () => {
      upload.mockRejectedValueOnce('upload rejected: HTTP 404 Not Found: no such recording');
      scriptFetch([json(500, { error: 'database down' })]);
    }],
  ])('%s still ends the pass early', async (_n, fail) => {
    seed([{ recordingId: UUID_A }, { recordingId: UUID_B }]);
    reload();
    fail();
    await runPass();
    expect(upload.mock.calls.map((c) => c[0])).toEqual([UUID_A]);
    expect(acc.usage.find(([e]) => e === 'upload_queue_drained')?.[1]).toMatchObject({ sent: 0, failed: 1, stopped_early: 1, remaining: 2 });
    expect(stored()[0]!.terminal).toBeUndefined();
  });
});
