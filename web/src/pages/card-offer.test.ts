import { describe, expect, it } from 'vitest';
import { Countdown, heightReporter, readCardSubject } from './card-offer';

describe('call card subject', () => {
  it.each([
    [null, null],
    [{ id: 'o1', title: 'Weekly sync', app: 'Zoom' }, { id: 'o1', title: 'Weekly sync', app: 'Zoom' }],
    [{ id: 'o2' }, { id: 'o2', title: '', app: '' }],
    [{ id: 'o3', title: 7, app: null }, { id: 'o3', title: '', app: '' }],
    [undefined, undefined],
    ['o1', undefined],
    [{ id: '' }, undefined],
    [{ id: 4, title: 'x' }, undefined],
    [[], undefined],
  ])('reads %j', (raw, want) => {
    expect(readCardSubject(raw)).toEqual(want);
  });
});

describe('call card countdown', () => {
  // [time, paused] ticks → elapsed after each, and the tick that ends it.
  it.each([
    ['runs with time', [[100, false], [250, false], [10_000, false]], [100, 250, 10_000], 2],
    ['a paused tick only moves the reference', [[100, false], [5_000, true], [5_100, false]], [100, 100, 200], -1],
    ['paused from the start', [[3_000, true], [9_000, true], [9_050, false]], [0, 0, 50], -1],
    ['stops at its end', [[9_900, false], [10_400, false], [20_000, false]], [9_900, 10_000, 10_000], 1],
    ['a clock going back adds nothing', [[500, false], [400, false], [600, false]], [500, 500, 700], -1],
  ] as const)('%s', (_, ticks, elapsed, endsAt) => {
    const c = new Countdown(0);
    const seen: number[] = [];
    let ended = -1;
    ticks.forEach(([t, paused], i) => {
      if (c.tick(t, paused)) ended = i;
      seen.push(c.elapsed);
    });
    expect(seen).toEqual(elapsed);
    expect(ended).toBe(endsAt);
    expect(c.share).toBe(Math.min(1, elapsed.at(-1)! / 10_000));
  });
});

type Answer = string | Error;

/** A reporter over scripted `card_height` answers; records calls, acceptances and failures. */
function rig(answers: Answer[], current: { id: string | null }) {
  const calls: Record<string, unknown>[] = [];
  const accepted: [string, number][] = [];
  const failures: string[] = [];
  let frames = 0;
  const report = heightReporter({
    invoke: async (cmd, args) => {
      expect(cmd).toBe('card_height');
      calls.push(args);
      const a = answers.shift();
      if (a === undefined) throw new Error('no answer left');
      if (a instanceof Error) throw a;
      return a;
    },
    frame: (cb) => {
      frames++;
      queueMicrotask(cb);
    },
    current: () => current.id,
    accepted: (id, h) => void accepted.push([id, h]),
    fail: (e) => void failures.push(e instanceof Error ? e.message : String(e)),
  });
  return { report, calls, accepted, failures, frames: () => frames };
}

describe('call card height reports', () => {
  it.each([
    ['visible at once', ['visible'], [{ id: 'a', height: 120 }], [['a', 120]], 0],
    ['waits two frames, then tells it was painted', ['awaiting_paint', 'visible'], [{ id: 'a', height: 120 }, { id: 'a', height: 120, painted: true }], [['a', 120]], 2],
    ['obsolete accepts nothing', ['obsolete'], [{ id: 'a', height: 120 }], [], 0],
    ['obsolete after the paint wait', ['awaiting_paint', 'obsolete'], [{ id: 'a', height: 120 }, { id: 'a', height: 120, painted: true }], [], 2],
  ] as const)('%s', async (_, answers, calls, accepted, frames) => {
    const r = rig([...answers], { id: 'a' });
    await r.report('a', 120);
    expect(r.calls).toEqual(calls);
    expect(r.accepted).toEqual(accepted);
    expect(r.frames()).toBe(frames);
    expect(r.failures).toEqual([]);
  });

  it('skips a card no longer shown, a height that is not positive, and the accepted height', async () => {
    const current = { id: 'a' as string | null };
    const r = rig(['visible', 'visible'], current);
    await Promise.all([r.report('a', 120), r.report('a', 120), r.report('a', 0), r.report('a', NaN), r.report('b', 90)]);
    expect(r.calls).toEqual([{ id: 'a', height: 120 }]);
    await r.report('a', 140);
    expect(r.accepted).toEqual([['a', 120], ['a', 140]]);
    current.id = null;
    await r.report('a', 160);
    expect(r.calls).toHaveLength(2);
  });

  it('runs one after another: a report waits for the one before', async () => {
    const order: string[] = [];
    let release: (v: string) => void = () => {};
    const report = heightReporter({
      invoke: (_cmd, args) => {
        order.push(`ask ${String(args.height)}`);
        return args.height === 100 ? new Promise((r) => (release = r)) : Promise.resolve('visible');
      },
      frame: (cb) => cb(),
      current: () => 'a',
      accepted: (_id, h) => void order.push(`accepted ${h}`),
      fail: () => {},
    });
    const first = report('a', 100);
    const second = report('a', 110);
    await Promise.resolve();
    await Promise.resolve();
    expect(order).toEqual(['ask 100']);
    release('visible');
    await Promise.all([first, second]);
    expect(order).toEqual(['ask 100', 'accepted 100', 'ask 110', 'accepted 110']);
  });

  it('a card replaced while its answer was on the way is not accepted', async () => {
    const current = { id: 'a' as string | null };
    const report = heightReporter({
      invoke: async () => {
        current.id = 'b';
        return 'visible';
      },
      frame: (cb) => cb(),
      current: () => current.id,
      accepted: () => {
        throw new Error('accepted a card no longer shown');
      },
      fail: (e) => {
        throw e;
      },
    });
    await report('a', 100);
  });

  it.each([
    ['a refused call', [new Error('no call card window')], 'no call card window'],
    ['an answer it cannot read', ['shown'], 'card_height answered "shown"'],
  ])('%s is a failure, and the next report still goes', async (_, answers, text) => {
    const r = rig([...answers, 'visible'], { id: 'a' });
    await r.report('a', 100);
    expect(r.failures).toEqual([text]);
    await r.report('a', 100);
    expect(r.accepted).toEqual([['a', 100]]);
  });
});
