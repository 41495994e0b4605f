import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { linkPage, unlinkPage } from './page-links';
import { start, stopPlatform } from './platform';
import { abandonLivePush, markRemoved, onControlAnswer, pushRun, resetLivePush, startLivePush, stopLivePush } from './live-push';

type Answer = Record<string, unknown> | Error | string;

function setUp(answers: Answer[] | ((n: number) => Answer)) {
  const calls: string[] = [];
  const usage: Array<[string, Record<string, unknown>]> = [];
  const reports: Array<[string, string]> = [];
  const abandon = vi.fn(async () => null);
  const push = vi.fn(async (id: string) => {
    calls.push(id);
    const a = typeof answers === 'function' ? answers(calls.length) : answers.shift();
    if (a === undefined) return { sent: 0, held: 0, before: 0, reach: 0 };
    if (a instanceof Error || typeof a === 'string') throw a;
    return a;
  });
  start({ apiBase: 'https://api.example', build: 'b1', surface: 'linux', analytics: { key: '' }, live: { push, abandon } });
  linkPage({
    usage: (e, p) => void usage.push([e, p]),
    report: (area, err) => void reports.push([area, err instanceof Error ? err.message : String(err)]),
    now: () => Date.now(),
  });
  return { calls, usage, reports, abandon, push };
}

describe('live push driver', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    resetLivePush();
  });
  afterEach(() => {
    stopLivePush();
    resetLivePush();
    unlinkPage();
    stopPlatform();
    vi.useRealTimers();
  });

  it('pushes again at once while the server is behind, and ends on "sent" 0', async () => {
    const f = setUp([
      { sent: 3, held: 3000, before: 0, reach: 1000 },
      { sent: 2, held: 3000, before: 1000, reach: 3000 },
      { sent: 0, held: 3000, before: 3000, reach: 3000 },
    ]);
    startLivePush('rec-1');
    await vi.advanceTimersByTimeAsync(10);
    expect(f.calls).toEqual(['rec-1', 'rec-1']);
    const parts = f.usage.filter(([e]) => e === 'live_upload_part').map(([, p]) => p.parts);
    expect(parts).toEqual([3, 5]);
    await vi.advanceTimersByTimeAsync(90_000);
    expect(f.calls.length).toBe(3);
  });

  it('a run never makes more than 60 calls', async () => {
    const f = setUp(() => ({ sent: 1, held: 10_000, before: 0, reach: 10 }));
    startLivePush('rec-1');
    await vi.advanceTimersByTimeAsync(10);
    expect(f.calls.length).toBe(60);
  });

  it('a failure ends the run and is reported once, unless the recording was removed first', async () => {
    const f = setUp(['HTTP 500 from the server', { sent: 0, held: 1, before: 0, reach: 0, failed: 'timed out' }]);
    startLivePush('rec-1');
    await vi.advanceTimersByTimeAsync(10);
    await vi.advanceTimersByTimeAsync(90_000);
    expect(f.calls.length).toBe(2);
    expect(f.reports).toEqual([['live_upload_push', 'HTTP 500 from the server']]);
    stopLivePush();
    const g = setUp(['could not connect: refused']);
    markRemoved(['rec-2']);
    startLivePush('rec-2');
    await vi.advanceTimersByTimeAsync(10);
    expect(g.reports).toEqual([]);
  });

  it('starting the same recording keeps its statistics; another one closes the first', async () => {
    const f = setUp(() => ({ sent: 1, held: 100, before: 0, reach: 100 }));
    startLivePush('rec-1');
    await vi.advanceTimersByTimeAsync(10);
    startLivePush('rec-1');
    await vi.advanceTimersByTimeAsync(10);
    expect(f.usage.filter(([e]) => e === 'live_upload_part').map(([, p]) => p.parts)).toEqual([1, 2]);
    startLivePush('rec-2');
    await vi.advanceTimersByTimeAsync(10);
    const finished = f.usage.filter(([e]) => e === 'live_upload_finished');
    expect(finished.length).toBe(1);
    expect(finished[0]![1]).toMatchObject({ recording_id: 'rec-1', sends: 2, parts: 2, cadence_sec: 90, cadence_where: 'webview', networks: null });
  });

  it('hands each control answer to the screen once, and only when taken', async () => {
    const stop = { kind: 'stop', at: '2026-01-01T10:00:00Z' };
    const f = setUp([
      { sent: 0, held: 1, before: 0, reach: 1, answer: stop },
      { sent: 0, held: 1, before: 0, reach: 1, answer: stop },
      { sent: 0, held: 1, before: 0, reach: 1, answer: { kind: 'other', at: 'x' } },
      { sent: 0, held: 1, before: 0, reach: 1, answer: stop },
    ]);
    const seen: unknown[] = [];
    let take = false;
    onControlAnswer((id, a) => {
      seen.push([id, a.kind]);
      return take;
    });
    startLivePush('rec-1');
    await vi.advanceTimersByTimeAsync(10);
    take = true;
    for (let i = 0; i < 3; i++) await vi.advanceTimersByTimeAsync(90_000);
    expect(f.calls.length).toBe(4);
    expect(seen).toEqual([
      ['rec-1', 'stop'],
      ['rec-1', 'stop'],
    ]);
  });

  it('a push still in flight when the recording stops sends "live_upload_late"', async () => {
    let release: (v: Record<string, unknown>) => void = () => {};
    const f = setUp([]);
    f.push.mockImplementationOnce(() => new Promise((r) => (release = r)));
    startLivePush('rec-1');
    await vi.advanceTimersByTimeAsync(10);
    stopLivePush();
    expect(f.usage.find(([e]) => e === 'live_upload_finished')?.[1]).toMatchObject({ unfinished: 1, ahead_is_floor: true });
    release({ sent: 1, held: 50, before: 0, reach: 50 });
    await vi.advanceTimersByTimeAsync(10);
    expect(f.usage.find(([e]) => e === 'live_upload_late')?.[1]).toMatchObject({ recording_id: 'rec-1', parts: 1, held_bytes: 50 });
    expect(f.usage.some(([e]) => e === 'live_upload_part')).toBe(false);
  });

  it('abandoning stops the cadence and deletes the server chunks; its failure is reported', async () => {
    const f = setUp(() => ({ sent: 0, held: 0, before: 0, reach: 0 }));
    startLivePush('rec-1');
    await vi.advanceTimersByTimeAsync(10);
    f.abandon.mockRejectedValueOnce('HTTP 500');
    await abandonLivePush('rec-1');
    expect(f.abandon).toHaveBeenCalledWith('rec-1');
    expect(f.reports).toEqual([['live_upload_abandon', 'HTTP 500']]);
    await vi.advanceTimersByTimeAsync(200_000);
    expect(f.calls.length).toBe(1);
    expect(await pushRun()).toBe(0);
  });
});
