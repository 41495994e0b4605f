import { describe, expect, it } from 'vitest';
import { ApiError } from '../../core/api';
import { runImport, ImportFailure, type ImportDeps } from './flow';
import { NO_NAME } from './pick';

/** A server that keeps meetings and transcripts the way the product's does. */
function world(pickAnswer: unknown, over: Partial<ImportDeps> = {}) {
  const meetings = new Map<string, Record<string, unknown>>();
  const texts = new Map<string, string>();
  const log: string[] = [];
  const events: Array<[string, Record<string, unknown> | undefined]> = [];
  const reports: string[] = [];
  let ids = 0;
  const d: ImportDeps = {
    pick: async () => pickAnswer,
    discard: async (path) => void log.push(`discard ${path}`),
    upload: async (id) => {
      log.push(`upload ${id}`);
      return { bytes: 10, status: 'uploaded' };
    },
    create: async (body) => {
      const id = String(body.id);
      log.push(`create ${id}`);
      if (meetings.has(id)) return { id, status: 'exists' };
      meetings.set(id, body);
      return { id, status: 'created' };
    },
    remove: async (id) => {
      log.push(`delete ${id}`);
      meetings.delete(id);
    },
    fileTranscript: async (id, t) => {
      log.push(`transcript ${id}`);
      if (texts.has(id)) throw new ApiError('a text is already filed', 409);
      texts.set(id, t.text);
    },
    account: () => 'acct_1',
    newId: () => `m${++ids}`,
    now: () => Date.UTC(2026, 0, 5, 9),
    usage: (e, p) => void events.push([e, p]),
    report: (area) => void reports.push(area),
    flush: async () => void log.push('flush'),
    build: '0.2.302-3f2a9d22',
    surface: 'linux',
    ...over,
  };
  return { d, meetings, texts, log, events, reports };
}

const exportBytes = (name: string, body: string | Uint8Array): Uint8Array => {
  const head = new TextEncoder().encode(`${JSON.stringify(name)}\n`);
  const tail = typeof body === 'string' ? new TextEncoder().encode(body) : body;
  const out = new Uint8Array(head.length + tail.length);
  out.set(head);
  out.set(tail, head.length);
  return out;
};

async function failure(p: Promise<unknown>): Promise<ImportFailure> {
  try {
    await p;
  } catch (e) {
    if (e instanceof ImportFailure) return e;
    throw e;
  }
  throw new Error('the import did not fail');
}

describe('the pick', () => {
  it.each([
    ['bytes without a line feed', new TextEncoder().encode('no name here'), NO_NAME, null],
    ['an export of 0 bytes', exportBytes('a.txt', ''), 'empty', 'empty'],
    ['a media file of 0 bytes', { path: '/imports/a.mp3', name: 'a.mp3', bytes: 0, video: false, temporary: true }, 'empty', 'empty'],
    ['an unknown extension', { path: '/home/u/a.xyz', name: 'a.xyz', bytes: 5, video: false, temporary: false }, 'badtype', 'badtype'],
    ['a native refusal', null, 'toobig', 'toobig'],
  ])('%s', async (_what, answer, text, code) => {
    const w = world(answer, answer === null ? { pick: () => Promise.reject('toobig') } : {});
    const f = await failure(runImport(w.d));
    expect(f.message).toBe(text);
    expect(f.code).toBe(code);
    expect(w.meetings.size).toBe(0);
  });

  it('a cancelled pick counts and ends', async () => {
    const w = world(null);
    expect(await runImport(w.d)).toEqual({ kind: 'cancelled' });
    expect(w.events.map((e) => e[0])).toEqual(['import_picker_opened', 'import_picker_cancelled']);
  });
});

describe('media', () => {
  const audio = { path: '/imports/talk.m4a', name: 'talk.m4a', bytes: 1234, video: false, temporary: true };
  const video = { path: '/home/u/v.mov', name: 'v.mov', bytes: 99, video: true, temporary: false };

  it('uploads once with the import record and discards the temporary copy', async () => {
    let capture: Record<string, unknown> = {};
    const w = world(audio, {
      upload: async (_id, c) => {
        capture = c;
        return { bytes: 1234 };
      },
    });
    expect(await runImport(w.d)).toEqual({ kind: 'meeting', id: 'm1' });
    expect(w.meetings.get('m1')).toMatchObject({ origin: 'import', sourceName: 'talk.m4a', notes: '', startedAt: '2026-01-05T09:00:00.000Z' });
    expect(w.meetings.get('m1')).not.toHaveProperty('video');
    expect(capture).toEqual({
      audio: '/imports/talk.m4a', fileDurationSec: null, wallClockSec: null, pausedSec: 0, pauses: 0, lostSec: 0, interruptions: 0, mime: 'audio/mp4',
      client: { origin: 'import', surface: 'linux', build: '0.2.302-3f2a9d22', sourceName: 'talk.m4a', mime: 'audio/mp4', bytes: 1234, measured: false },
    });
    expect(w.log).toEqual(['create m1', 'discard /imports/talk.m4a', 'flush']);
  });

  it('a file the server already holds ends on that meeting', async () => {
    const w = world(audio, { upload: async () => ({ bytes: 0, duplicateOf: 'older' }) });
    expect(await runImport(w.d)).toEqual({ kind: 'meeting', id: 'older' });
    expect(w.log).toContain('discard /imports/talk.m4a');
  });

  it('a refused video deletes its meeting; a refused sound keeps it', async () => {
    const refused = () => Promise.reject('upload rejected: HTTP 415 Unsupported Media Type: no video here');
    const v = world(video, { upload: refused });
    expect((await failure(runImport(v.d))).message).toMatch(/^upload rejected: HTTP 415/);
    expect(v.meetings.size).toBe(0);
    expect(v.meetings.get('m1')).toBeUndefined();
    expect(v.reports).toEqual(['import_upload']);
    // Not temporary: the user's own file is never discarded.
    expect(v.log.some((l) => l.startsWith('discard'))).toBe(false);

    const a = world(audio, { upload: refused });
    await failure(runImport(a.d));
    expect(a.meetings.has('m1')).toBe(true);
    expect(a.log.some((l) => l.startsWith('discard'))).toBe(false);
  });
});

describe('transcripts', () => {
  it('files a text export as the meeting text; a 422 deletes the meeting', async () => {
    const ok = world(exportBytes('Call.vtt', 'WEBVTT\n\n00:01 hi'));
    expect(await runImport(ok.d)).toEqual({ kind: 'meeting', id: 'm1' });
    expect(ok.texts.get('m1')).toBe('WEBVTT\n\n00:01 hi');

    const bad = world(exportBytes('Call.txt', 'words'), { fileTranscript: () => Promise.reject(new ApiError('not a transcript', 422)) });
    await failure(runImport(bad.d));
    expect(bad.meetings.size).toBe(0);
    expect(bad.reports).toEqual(['import_transcript']);
  });
});

describe('archives', () => {
  const csv = (rows: number): Uint8Array => exportBytes('export.csv', `title,transcript\n${Array.from({ length: rows }, (_, i) => `t${i},said ${i}`).join('\n')}\n`);

  it('files every transcript, and a second import counts every meeting "already"', async () => {
    const w = world(csv(6));
    const seen: Array<[number, number]> = [];
    const first = await runImport(w.d, (done, total) => seen.push([done, total]));
    expect(first).toMatchObject({ kind: 'archive', counters: { total: 6, filed: 6, already: 0, deleted: 0, refused: 0 } });
    expect(seen[0]).toEqual([0, 6]);
    expect(seen.at(-1)).toEqual([6, 6]);
    const again = await runImport(w.d);
    expect(again).toMatchObject({ counters: { total: 6, filed: 0, already: 6 } });
    expect(w.meetings.size).toBe(6);
    expect(w.events.filter((e) => e[0] === 'import_archive_succeeded').length).toBe(2);
  });

  it('a meeting left without its text by a stopped import gets it the next time', async () => {
    const w = world(csv(2));
    let calls = 0;
    w.d.fileTranscript = async (id, t) => {
      if (++calls === 1) throw new ApiError('busy elsewhere', 500);
      w.texts.set(id, t.text);
    };
    await failure(runImport(w.d));
    const again = await runImport(w.d);
    expect(again).toMatchObject({ counters: { filed: 2, already: 0 } });
  });

  it('deleted and refused meetings; a refused one this import did not make stays', async () => {
    const w = world(csv(3));
    let n = 0;
    w.d.create = async (body) => {
      n++;
      if (n === 1) throw new ApiError('gone', 410);
      w.meetings.set(String(body.id), body);
      return { status: n === 2 ? 'created' : 'exists' };
    };
    w.d.fileTranscript = () => Promise.reject(new ApiError('too long', 413));
    const r = await runImport(w.d);
    expect(r).toMatchObject({ counters: { deleted: 1, refused: 2 } });
    // The meeting made now is deleted, the one that was there before is not.
    expect(w.meetings.size).toBe(1);
  });

  it('a 500 on the third transcript stops all four workers and fails the import', async () => {
    const w = world(csv(40));
    let n = 0;
    w.d.fileTranscript = async (id, t) => {
      await new Promise((r) => setTimeout(r, 1));
      if (++n === 3) throw new ApiError('server fault', 500);
      w.texts.set(id, t.text);
    };
    const f = await failure(runImport(w.d));
    expect(f.message).toBe('server fault');
    expect(w.reports).toEqual(['import_archive']);
    // The workers that were mid-flight finish theirs; none takes another.
    expect(n).toBeLessThanOrEqual(6);
    expect(w.events.some((e) => e[0] === 'import_archive_succeeded')).toBe(false);
    expect(w.log.at(-1)).toBe('flush');
  });

  it('an archive without transcripts fails with "noexports"', async () => {
    const w = world(exportBytes('export.csv', 'title,notes\na,b\n'));
    expect((await failure(runImport(w.d))).code).toBe('noexports');
  });
});
