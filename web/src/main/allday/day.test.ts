import { describe, expect, it } from 'vitest';
import { ACCOUNT_CHANGED, AllDay, ROW_NOT_STORED, dayKeyOf, type AllDayDeps, type NoteLine } from './day';

const DAY = Date.UTC(2026, 2, 3, 8); // the day's start, epoch ms
const min = (n: number): number => DAY + n * 60_000;

function meeting(id: string, startMin: number, lengthMin: number, extra: Record<string, unknown> = {}) {
  return { id, path: `/data/allday/meetings/${id}.ogg`, startedAt: min(startMin), fileDurationSec: lengthMin * 60, wallClockSec: lengthMin * 60, pieces: lengthMin / 5, rate: 48000, route: 'speakers', closedBy: 'silence', ...extra };
}

/** The engine's side: closed meetings stay until acknowledged. */
function engine(closed: Array<ReturnType<typeof meeting>>, running = true) {
  const state = { running, closed: [...closed], acks: [] as string[], starts: [] as Array<Record<string, unknown>>, stops: [] as Array<Record<string, unknown>> };
  const summary = () => ({ running: state.running, startedAt: DAY, closed: state.closed, log: [], logSeq: 0, logId: 'L1' });
  return {
    state,
    allDay: <AllDayDeps['allDay']>{
      start: async (p: Record<string, unknown>) => {
        state.starts.push(p);
        state.running = true;
        return { running: true, startedAt: DAY, closed: [] };
      },
      stop: async (p: Record<string, unknown>) => {
        state.stops.push(p);
        state.running = false;
        return summary();
      },
      live: async () => ({ running: state.running, level: 0.2, writtenSec: 60, startedAt: DAY }),
      status: async () => summary(),
      ack: async (p: Record<string, unknown>) => {
        state.acks.push(String(p.id));
        state.closed = state.closed.filter((m) => m.id !== p.id);
        return null;
      },
    },
  };
}

function page(e: ReturnType<typeof engine>, over: Partial<AllDayDeps> = {}) {
  const stored = new Map<string, unknown>();
  const queue: Array<{ id: string; capture: Record<string, unknown>; opts: Record<string, unknown> }> = [];
  const created: Array<Record<string, unknown>> = [];
  const events: string[] = [];
  const reports: Array<[string, string]> = [];
  const lines = new Map<string, NoteLine[]>();
  let account: string | null = 'acct_a';
  let storable = true;
  const d: AllDayDeps = {
    allDay: e.allDay,
    enqueue: (id, capture, opts) => {
      if (!storable) return false;
      queue.push({ id, capture, opts });
      return true;
    },
    createMeeting: async (body) => void created.push(body),
    account: () => account,
    notes: { lines: (k) => lines.get(k) ?? [], hasTimedLines: (k) => (lines.get(k) ?? []).length > 0 },
    store: { read: (k) => stored.get(k) ?? null, write: (k, v) => (stored.set(k, structuredClone(v)), true), remove: (k) => void stored.delete(k) },
    limitHours: () => 9,
    devices: () => ({ micUid: 'mic-1', outputUid: null }),
    heldFiles: () => false,
    usage: (ev) => void events.push(ev),
    report: (k, err) => void reports.push([k, err instanceof Error ? err.message : String(err)]),
    now: () => min(600),
    build: '0.2.302-3f2a9d22',
    ...over,
  };
  return {
    d,
    day: new AllDay(d),
    stored,
    queue,
    created,
    events,
    reports,
    lines,
    switchTo: (a: string | null) => (account = a),
    storable: (v: boolean) => (storable = v),
  };
}

describe('the all-day flow', () => {
  it('starts with the hours as seconds (no extra minute) and the saved devices', async () => {
    const e = engine([], false);
    const p = page(e);
    await p.day.open('acct_a');
    expect(e.state.starts).toEqual([{ limitSec: 9 * 3600, micUid: 'mic-1', outputUid: null }]);
    expect(p.events).toEqual(['all_day_started']);
  });

  it('an account change between the press and the start fails the press', async () => {
    const e = engine([], false);
    const p = page(e);
    p.switchTo('acct_b');
    await expect(p.day.open('acct_a')).rejects.toThrow(ACCOUNT_CHANGED);
    expect(e.state.starts).toEqual([]);
  });

  it('a running day is attached to, not started again', async () => {
    const e = engine([]);
    const p = page(e);
    await p.day.open('acct_b');
    expect(e.state.starts).toEqual([]);
  });

  it('places closed meetings in order: queued, acknowledged, created with the notes of their span', async () => {
    const e = engine([meeting('m1', 10, 30), meeting('m2', 60, 20, { path: '/data/allday/meetings/m2.m4a' })]);
    const p = page(e);
    p.lines.set(dayKeyOf(DAY), [
      { at: min(5), text: 'before any meeting' },
      { at: min(15), text: 'in the first' },
      { at: min(65), text: 'in the second' },
    ]);
    p.stored.set(`nupi.allday.name:${DAY}`, 'Planning day');
    await p.day.open('acct_a');
    expect(p.queue.map((q) => q.id)).toEqual(['m1', 'm2']);
    expect(p.queue[0]).toEqual({
      id: 'm1',
      capture: {
        audio: '/data/allday/meetings/m1.ogg', fileDurationSec: 1800, wallClockSec: 1800, pausedSec: 0, pauses: 0, interruptions: 0, mime: 'audio/ogg',
        client: { build: '0.2.302-3f2a9d22', allDay: true, pieces: 6, sampleRate: 48000, route: 'speakers' },
      },
      opts: { owner: 'acct_a', startedAt: new Date(min(10)).toISOString(), title: 'Planning day', notes: 'in the first' },
    });
    expect(p.queue[1]?.capture.mime).toBe('audio/mp4');
    expect(e.state.acks).toEqual(['m1', 'm2']);
    await Promise.resolve();
    expect(p.created).toEqual([
      { id: 'm1', startedAt: new Date(min(10)).toISOString(), notes: 'in the first', origin: 'recorded', title: 'Planning day' },
      { id: 'm2', startedAt: new Date(min(60)).toISOString(), notes: 'in the second', origin: 'recorded', title: 'Planning day' },
    ]);
    expect(p.events.filter((x) => x === 'all_day_meeting_closed').length).toBe(2);
  });

  it('a row that did not reach storage is not acknowledged and is placed again', async () => {
    const e = engine([meeting('m1', 10, 30)]);
    const p = page(e);
    p.storable(false);
    await p.day.pass();
    expect(e.state.acks).toEqual([]);
    expect(p.reports).toEqual([['all_day_place', ROW_NOT_STORED]]);
    p.storable(true);
    await p.day.pass();
    expect(e.state.acks).toEqual(['m1']);
  });

  it('two passes asked at once run in turn; the second sees the first one\'s acknowledgements', async () => {
    const e = engine([meeting('m1', 10, 30)]);
    const p = page(e);
    await Promise.all([p.day.pass(), p.day.pass()]);
    expect(e.state.acks).toEqual(['m1']);
    expect(p.queue.map((q) => q.id)).toEqual(['m1']);
  });

  it('a stop places the meeting that was still open and answers its id', async () => {
    const e = engine([]);
    const p = page(e);
    await p.day.open('acct_a');
    // The stop closes the open meeting: it comes back in the stop answer.
    e.state.closed.push(meeting('last', 100, 10));
    p.lines.set(dayKeyOf(DAY), [{ at: min(120), text: 'after the close' }]);
    expect(await p.day.stop()).toEqual(['last']);
    expect(e.state.stops).toEqual([{ keepHeld: true }]);
    expect(e.state.acks).toEqual(['last']);
    // The stopped day's last meeting takes the lines no meeting covered.
    expect(p.queue[0]?.opts.notes).toBe('after the close');
    expect(p.events).toContain('all_day_ended');
  });

  it('notes of a day without meetings go to the next day\'s first meeting', async () => {
    const e = engine([], false);
    const p = page(e);
    await p.day.open('acct_a');
    p.lines.set(dayKeyOf(DAY), [{ at: min(30), text: 'thought of the day' }]);
    expect(await p.day.stop()).toEqual([]);
    expect(p.stored.get('nupi.allday.carry')).toEqual({ owner: 'acct_a', lines: [{ at: min(30), text: 'thought of the day' }] });
    // The next day: its first meeting carries them.
    const next = engine([meeting('n1', 10, 10)]);
    const q = page(next);
    for (const [k, v] of p.stored) q.stored.set(k, v);
    await q.day.pass();
    expect(q.queue[0]?.opts.notes).toBe('thought of the day');
    expect(q.stored.has('nupi.allday.carry')).toBe(false);
  });

  it('log entries become events once, faults reports; a gap is counted', async () => {
    const e = engine([]);
    const p = page(e);
    e.allDay.status = async () => ({
      running: true,
      startedAt: DAY,
      closed: [],
      logId: 'L1',
      log: [
        { n: 1, kind: 'switch' },
        { n: 3, kind: 'fault', text: 'piece 4 did not close' },
      ],
      unjournaled: ['day.json could not be written'],
    });
    await p.day.pass();
    await p.day.pass();
    expect(p.events.filter((x) => x.startsWith('all_day_') && x !== 'all_day_progress')).toEqual(['all_day_switch', 'all_day_log_gap']);
    expect(p.reports).toEqual([
      ['all_day_fault', 'piece 4 did not close'],
      ['all_day_journal', 'day.json could not be written'],
    ]);
  });
});
