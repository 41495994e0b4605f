import { describe, expect, it } from 'vitest';
import { StillWatch, accountOrder, floorOrder, type Action, type Reading } from './still-watch';

interface Run {
  from?: number;
  to: number;
  step?: number;
  heard?: (sec: number) => boolean;
  inCall?: (sec: number) => boolean | null;
  eventEndsAtMs?: number | null;
  keepAt?: number[];
}

// Feeds readings every `step` seconds (wall clock in step) and keeps the
// actions that are not "none", with the second they came at.
function simulate(w: StillWatch, run: Run): Array<[number, Action]> {
  const out: Array<[number, Action]> = [];
  const step = run.step ?? 5;
  for (let sec = run.from ?? 0; sec <= run.to; sec += step) {
    if (run.keepAt?.includes(sec)) out.push([sec, w.keep(sec)]);
    const r: Reading = {
      sec,
      nowMs: sec * 1000,
      heard: run.heard ? run.heard(sec) : true,
      paused: false,
      eventEndsAtMs: run.eventEndsAtMs ?? null,
      inCall: run.inCall ? run.inCall(sec) : null,
    };
    const a = w.read(r);
    if (a.kind !== 'none') out.push([sec, a]);
  }
  return out;
}

const H = 3600;

describe('still-recording watcher', () => {
  const cases: Array<{ name: string; cap: number | null; run: Run; want: Array<[number, Action]> }> = [
    {
      name: 'a 3-hour meeting with steady sound asks nothing until 4 hours, then "long"',
      cap: 12,
      run: { to: 4 * H + 10 },
      want: [[4 * H, { kind: 'ask', trigger: 'long', n: 1 }]],
    },
    {
      name: 'with a 2-hour cap the question comes at 1 h 50 and the recording stops at 2 h',
      cap: 2,
      run: { to: 2 * H + 60 },
      want: [
        [6600, { kind: 'ask', trigger: 'cap', n: 1 }],
        [7200, { kind: 'stop', why: 'cap', trigger: 'cap', askedSec: 6600 }],
      ],
    },
    {
      name: 'silence from minute 10 asks at minute 25 and stops at minute 55',
      cap: 12,
      run: { to: 60 * 60, heard: (s) => s <= 600 },
      want: [
        [1500, { kind: 'ask', trigger: 'silence', n: 1 }],
        [3300, { kind: 'stop', why: 'silence', trigger: 'silence', askedSec: 1500 }],
      ],
    },
    {
      name: 'sound after an unanswered question asks it again instead of stopping',
      cap: 12,
      run: { to: 3400, heard: (s) => s <= 600 || s === 2000 },
      want: [
        [1500, { kind: 'ask', trigger: 'silence', n: 1 }],
        [3300, { kind: 'ask', trigger: 'silence', n: 2 }],
      ],
    },
    {
      name: 'readings 40 s apart count as heard',
      cap: 12,
      run: { to: 3 * H, step: 40, heard: () => false },
      want: [],
    },
    {
      name: 'a call that ended 30 s ago asks "call_ended"',
      cap: 12,
      run: { to: 700, inCall: (s) => s < 600 },
      want: [[630, { kind: 'ask', trigger: 'call_ended', n: 1, sinceSec: 30 }]],
    },
    {
      name: 'an unknown call state neither arms nor ends the call check',
      cap: 12,
      run: { to: 700, inCall: (s) => (s < 600 ? null : false) },
      want: [],
    },
    {
      name: 'the event ended 10 min ago and the meeting side was silent for 2 min: "over", once',
      cap: 12,
      run: { from: 0, to: 1500, heard: (s) => s <= 1000, eventEndsAtMs: 300_000 },
      want: [[1120, { kind: 'ask', trigger: 'over', n: 1 }]],
    },
    {
      name: 'no cap: no cap question ever',
      cap: null,
      run: { to: 3 * H, step: 60 },
      want: [],
    },
  ];

  it.each(cases)('$name', ({ cap, run, want }) => {
    expect(simulate(new StillWatch(cap), run)).toEqual(want);
  });

  it('"keep" at 1 h 45 with a 2-hour cap moves the cap to 4 hours and withdraws', () => {
    const w = new StillWatch(2);
    simulate(w, { to: 6300 - 5 });
    expect(w.keep(6300)).toEqual({ kind: 'withdraw' });
    expect(w.capSec()).toBe(4 * H);
    expect(w.stopFloorSec(6300)).toBe(4 * H);
    const later = simulate(w, { from: 6305, to: 4 * H - 601 });
    expect(later).toEqual([]);
    expect(w.read({ sec: 4 * H - 600, nowMs: (4 * H - 600) * 1000, heard: true, paused: false, eventEndsAtMs: null, inCall: null })).toEqual({
      kind: 'ask',
      trigger: 'cap',
      n: 1,
    });
  });

  it('a "keep" quiets the silence question for an hour, and a call ending within that hour', () => {
    const w = new StillWatch(12);
    const got = simulate(w, { to: 5000, heard: () => false, inCall: (s) => s < 1200, keepAt: [1000] });
    expect(got[0]).toEqual([900, { kind: 'ask', trigger: 'silence', n: 1 }]);
    expect(got[1]).toEqual([1000, { kind: 'withdraw' }]);
    expect(got[2]).toEqual([4600, { kind: 'ask', trigger: 'silence', n: 2 }]);
    expect(got.length).toBe(3);
  });

  it('starting mid-recording puts the first long question past the start in 2-hour steps', () => {
    const w = new StillWatch(null, 5 * H);
    expect(simulate(w, { from: 5 * H, to: 6 * H + 10, step: 10 })).toEqual([[6 * H, { kind: 'ask', trigger: 'long', n: 1 }]]);
  });

  it('paused and stopped watchers answer nothing; quiet seconds and the floor', () => {
    const w = new StillWatch(2);
    expect(w.read({ sec: 7000, nowMs: 0, heard: false, paused: true, eventEndsAtMs: null, inCall: null })).toEqual({ kind: 'none' });
    expect(w.quietSec(100)).toBe(100);
    expect(w.stopFloorSec(100)).toBe(7200);
    expect(w.stopFloorSec(7000)).toBe(7600);
    w.setCap(null);
    expect(w.stopFloorSec(100)).toBeNull();
    w.end();
    expect(w.read({ sec: 99_999, nowMs: 0, heard: false, paused: false, eventEndsAtMs: null, inCall: null })).toEqual({ kind: 'none' });
  });

  const texts = { warnTitle: 'W', warnBody: 'B', accountWarnBody: 'A', remindTitle: 'R', remindBody: 'RB' };
  it.each([
    [7200, 100, { stopSec: 7260, warnSec: 6600 }],
    [7600, 7500, { stopSec: 7660, warnSec: 7500 }],
    [null, 100, { stopSec: null, warnSec: null }],
  ] as const)('the limit order for floor %s at %s s', (floor, elapsed, want) => {
    expect(floorOrder(floor, elapsed, 2, texts)).toMatchObject({ ...want, accountSec: 7200, warnTitle: 'W' });
  });

  it('the account order and the reminder-only order', () => {
    expect(accountOrder(4, texts)).toMatchObject({ accountOnly: true, stopSec: null, warnSec: null, warnBody: '', accountSec: 14_400 });
    expect(accountOrder(4, texts, true)).toEqual({ remindOnly: true, remindTitle: 'R', remindBody: 'RB' });
  });
});
