import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../tests/unit/fake-storage';
import { linkPage, unlinkPage } from '../core/page-links';
import { start, stopPlatform } from '../core/platform';
import type { Capture } from '../core/upload-queue';
import type { CaptureStatus } from './capture-commands';
import { RecordFlow, defaultDeps, liveSummary, type FlowDeps } from './record-flow';
import { draftOf, saveDraft } from '../core/notes';
import { loadQueue, resetQueue } from '../core/upload-queue';
import { guardRecorder, type RawRecorder } from './recorder';

// A recorder whose status answers come from a list (the last repeats).
function fakeRecorder(statuses: CaptureStatus[], stopAnswer: Partial<Capture> | string = { fileDurationSec: 30, wallClockSec: 30 }) {
  const calls: string[] = [];
  const limits: Array<Record<string, unknown>> = [];
  let i = 0;
  const r: RawRecorder = {
    start: vi.fn(async () => {
      calls.push('start');
      return { path: '/rec/m.ogg' };
    }),
    status: vi.fn(async () => statuses[Math.min(i++, statuses.length - 1)]!),
    orphans: vi.fn(async () => ({ files: [], inventory: [] })),
    limit: vi.fn(async (o: Record<string, unknown>) => void limits.push(o)),
    pause: vi.fn(async () => null),
    resume: vi.fn(async () => null),
    stop: vi.fn(async () => {
      calls.push('stop');
      if (typeof stopAnswer === 'string') throw stopAnswer;
      return { audio: '/rec/m.ogg', ...stopAnswer };
    }),
  };
  return { r, calls, limits };
}

function deps(recorder: RawRecorder) {
  const seen = { enqueued: [] as Array<[string, Capture]>, drafts: [] as unknown[], deleted: [] as string[], abandoned: [] as string[], live: [] as string[] };
  const d: FlowDeps = {
    recorder,
    newId: () => 'm-new',
    createMeeting: async () => {},
    deleteMeeting: async (id) => void seen.deleted.push(id),
    enqueue: (id, c, opts) => {
      seen.enqueued.push([id, c]);
      seen.drafts.push(opts.draft ?? null);
    },
    notesDraft: () => null,
    startLive: (id) => void seen.live.push(`start ${id}`),
    stopLive: () => void seen.live.push('stop'),
    abandonLive: async (id) => void seen.abandoned.push(id),
    stillNotice: () => {},
    opened: () => {},
    surface: () => 'linux',
    inCall: () => null,
    eventEndsAt: () => null,
    tellStill: async () => {},
  };
  return { d, seen };
}

let usage: Array<[string, Record<string, unknown>]>;
let reports: Array<[string, string]>;
let discard: ReturnType<typeof vi.fn<(c: unknown) => Promise<unknown>>>;

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal('localStorage', new FakeStorage());
  usage = [];
  reports = [];
  discard = vi.fn<(c: unknown) => Promise<unknown>>(async () => null);
  linkPage({ usage: (e, p) => void usage.push([e, p]), report: (a, e) => void reports.push([a, e instanceof Error ? e.message : String(e)]) });
  start({ apiBase: '', build: 'b1', surface: 'linux', analytics: { key: '' }, discard });
});

afterEach(() => {
  unlinkPage();
  stopPlatform();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const rec = (sec: number, extra: Partial<CaptureStatus> = {}): CaptureStatus => ({ recording: true, writtenSec: sec, elapsedSec: sec, level: 0.5, meetingId: 'm-new', path: '/rec/m.ogg', ...extra });

describe('record flow', () => {
  it('the live summary of a status', () => {
    expect(liveSummary({ recording: false })).toBeNull();
    expect(liveSummary({ recording: true, split: true })).toBeNull();
    expect(liveSummary({ recording: false, pendingStop: true, elapsedSec: 5 }, 10_000)).toEqual({ startedAt: new Date(5000).toISOString(), writtenSec: 5, pendingStop: true });
    expect(liveSummary({ recording: true, meetingId: 'x', writtenSec: -1, startedAt: 'T' })).toEqual({ meetingId: 'x', startedAt: 'T', writtenSec: 0, pendingStop: false });
  });

  it('a stop from outside by the limit stops once as "auto_cap" and queues the file', async () => {
    const { r } = fakeRecorder([{ recording: false }, rec(3), rec(4), { recording: false, pendingStop: true, stoppedBy: 'limit' }]);
    const { d, seen } = deps(r);
    const flow = new RecordFlow(d);
    await flow.open();
    await vi.advanceTimersByTimeAsync(2000);
    expect(r.stop).toHaveBeenCalledTimes(1);
    expect(usage.find(([e]) => e === 'recording_stopped')?.[1]).toMatchObject({ reason: 'auto_cap' });
    expect(seen.enqueued.map(([id]) => id)).toEqual(['m-new']);
    expect(seen.live).toEqual(['start m-new', 'stop']);
    expect(flow.state.phase).toBe('done');
  });

  it('Cancel of 12 s of audio that the status still showed as Cancel keeps and queues it', async () => {
    const { r } = fakeRecorder([{ recording: false }, rec(8)], { fileDurationSec: 12, wallClockSec: 12 });
    const { d, seen } = deps(r);
    const flow = new RecordFlow(d);
    await flow.open();
    await vi.advanceTimersByTimeAsync(300);
    expect(flow.state.cancelIsStop).toBe(false);
    await flow.cancel();
    expect(seen.enqueued.map(([id]) => id)).toEqual(['m-new']);
    expect(discard).not.toHaveBeenCalled();
    expect(seen.deleted).toEqual([]);
    expect(reports.map(([a]) => a)).toEqual(['discard_refused']);
  });

  it('Cancel at 3 s deletes the file, the live chunks and the meeting, and queues nothing', async () => {
    const { r } = fakeRecorder([{ recording: false }, rec(3)], { fileDurationSec: 3, wallClockSec: 3 });
    const { d, seen } = deps(r);
    const flow = new RecordFlow(d);
    await flow.open();
    await vi.advanceTimersByTimeAsync(300);
    await flow.cancel();
    expect(discard).toHaveBeenCalledWith(expect.objectContaining({ audio: '/rec/m.ogg' }));
    expect(seen.abandoned).toEqual(['m-new']);
    expect(seen.deleted).toEqual(['m-new']);
    expect(seen.enqueued).toEqual([]);
    expect(flow.state.phase).toBe('cancelled');
  });

  it('a cancel whose stop brought no capture keeps the meeting for the adoption', async () => {
    const { r } = fakeRecorder([{ recording: false }, rec(3)], 'stop failed: the mixer did not answer');
    const { d, seen } = deps(r);
    const flow = new RecordFlow(d);
    await flow.open();
    await vi.advanceTimersByTimeAsync(300);
    await flow.cancel();
    expect(reports.map(([a]) => a)).toEqual(['discard_unmeasured']);
    expect(seen.deleted).toEqual([]);
  });

  it('at 10 s written Cancel becomes Stop and stays so', async () => {
    const { r } = fakeRecorder([{ recording: false }, rec(9), rec(10), rec(7)]);
    const { d } = deps(r);
    const flow = new RecordFlow(d);
    await flow.open();
    const seen: boolean[] = [];
    flow.onChange((s) => seen.push(s.cancelIsStop));
    await vi.advanceTimersByTimeAsync(1000);
    expect(seen.slice(0, 3)).toEqual([false, true, true]);
  });

  it('attaches to a running recording instead of starting one', async () => {
    const { r, calls } = fakeRecorder([rec(65, { meetingId: 'm-running' })]);
    const { d, seen } = deps(r);
    const flow = new RecordFlow(d);
    await flow.open();
    expect(calls).toEqual([]);
    expect(flow.state).toMatchObject({ phase: 'recording', id: 'm-running', writtenSec: 65, cancelIsStop: true });
    expect(seen.live).toEqual(['start m-running']);
  });

  it('each change of the stop floor sends the limit with stopSec = floor + 60; a refused order is sent again', async () => {
    localStorage.setItem('recordingLimit', '2');
    const { r, limits } = fakeRecorder([{ recording: false }, rec(1), rec(2), rec(6700), rec(6701)]);
    (r.limit as ReturnType<typeof vi.fn>).mockRejectedValueOnce('set_capture_limit is not available yet in this build');
    const { d } = deps(r);
    const flow = new RecordFlow(d);
    await flow.open();
    await vi.advanceTimersByTimeAsync(1200);
    expect(limits.map((o) => o.stopSec)).toEqual([7260, 7360, 7361]);
    expect(limits[0]).toMatchObject({ warnSec: 6600, accountSec: 7200, warnTitle: 'The recording stops soon' });
    expect(reports).toEqual([['capture_limit', 'set_capture_limit is not available yet in this build']]);
    expect(flow.state.question?.trigger).toBe('cap');
  });

  it('a failed start shows its text and Retry; a failed stop keeps Retry, which stops again', async () => {
    const { r } = fakeRecorder([{ recording: false }, rec(20)], 'nothing is recording');
    (r.start as ReturnType<typeof vi.fn>).mockRejectedValueOnce('permission denied: linux-mic-muted');
    const { d } = deps(r);
    const flow = new RecordFlow(d);
    await flow.open();
    expect(flow.state).toMatchObject({ phase: 'failed', error: 'The microphone is muted. Unmute it in the sound settings and Nupi records you too.', errorDetails: null });
    expect(reports).toEqual([['record_permission', 'permission denied: linux-mic-muted']]);
    await flow.retry();
    await vi.advanceTimersByTimeAsync(300);
    expect(flow.state.phase).toBe('recording');
    await flow.stop();
    expect(flow.state).toMatchObject({ phase: 'stopFailed', error: 'nothing is recording' });
    await flow.retry();
    expect(r.stop).toHaveBeenCalledTimes(2);
  });

  it('an unclassified start failure shows its native text as the details line, and a retry clears it', async () => {
    const { r } = fakeRecorder([{ recording: false }, rec(20)]);
    (r.start as ReturnType<typeof vi.fn>).mockRejectedValueOnce('a meter on mic-7 did not open within a second');
    const { d } = deps(r);
    const flow = new RecordFlow(d);
    await flow.open();
    expect(flow.state).toMatchObject({
      phase: 'failed',
      error: 'Could not start recording — Close anything else that is listening, then try again.',
      errorDetails: 'a meter on mic-7 did not open within a second',
    });
    await flow.retry();
    await vi.advanceTimersByTimeAsync(300);
    expect(flow.state).toMatchObject({ phase: 'recording', error: null, errorDetails: null });
  });

  it('a stop pressed while the start is still opening ends the start quietly and says "not recording"', async () => {
    const { r } = fakeRecorder([{ recording: false }]);
    let fail: (e: unknown) => void = () => {};
    (r.start as ReturnType<typeof vi.fn>).mockImplementationOnce(() => new Promise((_, rej) => (fail = rej)));
    const { d } = deps(r);
    const flow = new RecordFlow({ ...d, recorder: guardRecorder(r) });
    const opening = flow.open();
    await vi.advanceTimersByTimeAsync(0);
    expect(flow.state.phase).toBe('starting');
    const stopping = flow.stop();
    fail('permission denied: linux-no-mic');
    await opening;
    await stopping;
    expect(flow.state).toMatchObject({ phase: 'stopFailed', error: 'not recording' });
    expect(reports.map(([a]) => a)).toEqual(['record_stop']);
  });

  it('lost audio of 2 s or more is reported', async () => {
    const { r } = fakeRecorder([{ recording: false }, rec(30)], { fileDurationSec: 27, wallClockSec: 30 });
    const { d } = deps(r);
    const flow = new RecordFlow(d);
    await flow.open();
    await flow.stop();
    expect(reports).toEqual([['capture_lost', '3 s of audio lost']]);
  });
});

describe('the still watcher hears the calendar and the call', () => {
  // A recording whose written time follows the (virtual) clock: the near
  // side talks all along, the meeting side (system sound) stays quiet.
  function clockRecorder(t0: number): RawRecorder {
    const sec = (): number => Math.floor((Date.now() - t0) / 1000);
    let first = true;
    return {
      start: vi.fn(async () => ({ path: '/rec/m.ogg' })),
      status: vi.fn(async () => {
        if (first) {
          first = false;
          return { recording: false };
        }
        return rec(sec(), { level: 0.3, micLevel: 0.3, sources: { mic: true, sys: true } });
      }),
      orphans: vi.fn(async () => ({ files: [], inventory: [] })),
      limit: vi.fn(async () => null),
      pause: vi.fn(async () => null),
      resume: vi.fn(async () => null),
      stop: vi.fn(async () => ({ audio: '/rec/m.ogg', fileDurationSec: 1, wallClockSec: 1 })),
    };
  }

  it.each<[string, { endsAfterSec?: number; callUntilSec?: number }, Array<[string, number]>]>([
    ['an event that ended ten minutes ago asks "over" once', { endsAfterSec: 300 }, [['over', 900]]],
    ['an event that ended before the start asks once ten minutes after its end', { endsAfterSec: -240 }, [['over', 360]]],
    ['no calendar event and no call ask nothing', {}, []],
    ['a call that ended asks "call_ended" thirty seconds later', { callUntilSec: 400 }, [['call_ended', 430]]],
  ])('%s', async (_, c, asked) => {
    const t0 = Date.parse('2026-03-02T10:00:00Z');
    vi.setSystemTime(t0);
    const { d } = deps(clockRecorder(t0));
    const seenEnds: number[] = [];
    d.eventEndsAt = (startedAtMs) => {
      seenEnds.push(startedAtMs);
      return c.endsAfterSec === undefined ? null : startedAtMs + c.endsAfterSec * 1000;
    };
    d.inCall = () => (c.callUntilSec === undefined ? null : Date.now() - t0 < c.callUntilSec * 1000);
    const flow = new RecordFlow(d);
    await flow.open();
    await vi.advanceTimersByTimeAsync(20 * 60_000);
    const got = usage.filter(([e]) => e === 'still_asked').map(([, p]) => [p.trigger, p.sec]);
    expect(got.map(([t]) => t)).toEqual(asked.map(([t]) => t));
    got.forEach(([, sec], i) => expect(Math.abs((sec as number) - asked[i]![1])).toBeLessThanOrEqual(1));
    // The watcher asks about the recording's own start.
    expect(new Set(seenEnds)).toEqual(new Set([t0]));
    await flow.stop();
  });
});

describe('the notes of a recording', () => {
  it('the notes written under the recording go with its file to the upload queue; none go with none', async () => {
    for (const [written, sent] of [
      [{ text: 'Ask about the budget', lines: [{ at: 12, text: 'Ask about the budget' }] }, { text: 'Ask about the budget', lines: [{ at: 12, text: 'Ask about the budget' }] }],
      [null, null],
    ] as const) {
      const { r } = fakeRecorder([{ recording: false }, rec(20)], { fileDurationSec: 20, wallClockSec: 20 });
      const { d, seen } = deps(r);
      d.notesDraft = (id) => (id === 'm-new' && written ? { text: written.text, lines: [...written.lines] } : null);
      const flow = new RecordFlow(d);
      await flow.open();
      await vi.advanceTimersByTimeAsync(300);
      await flow.stop();
      expect(seen.drafts).toEqual([sent]);
    }
  });

  it('the page\'s own hook reads the stored draft, and the queue row then carries it', async () => {
    resetQueue();
    const { r } = fakeRecorder([{ recording: false }, rec(20)], { fileDurationSec: 20, wallClockSec: 20 });
    const real = defaultDeps(r);
    expect(real.notesDraft('m-new')).toBeNull();
    saveDraft('m-new', 'Decide the venue', [{ at: 5, text: 'Decide the venue' }]);
    saveDraft('m-other', 'Not this one', []);
    expect(real.notesDraft('m-new')).toEqual({ text: 'Decide the venue', lines: [{ at: 5, text: 'Decide the venue' }] });
    const { d } = deps(r);
    const flow = new RecordFlow({ ...d, notesDraft: real.notesDraft, enqueue: real.enqueue });
    await flow.open();
    await vi.advanceTimersByTimeAsync(300);
    await flow.stop();
    expect(loadQueue().find((e) => e.recordingId === 'm-new')).toMatchObject({ draftKey: 'm-new' });
    expect(draftOf('m-new')?.text).toBe('Decide the venue');
  });
});
