import { beforeEach, describe, expect, it } from 'vitest';
import { installBridge, type FakeBridge } from '../../../tests/unit/fake-bridge';
import { MeetingActs, MeetingViews, PillDriver, pillAct, type MeetingView, type PillDeps, type PillFrame } from './driver';

let b: FakeBridge;
let frames: PillFrame[];
let reports: string[];
let emitFails: boolean;
let timers: Array<() => void>;

function driver(extra: Partial<PillDeps> = {}): PillDriver {
  return new PillDriver({
    invoke: (c, a) => b.invoke(c, a),
    emitTo: async (label, name, payload) => {
      expect([label, name]).toEqual(['pill', 'nupi://pill-meeting']);
      if (emitFails) throw 'window not found: pill';
      frames.push(payload as PillFrame);
    },
    report: (area) => void reports.push(area),
    usage: () => {},
    spot: () => 'top',
    startedAt: 1_760_000_000_000,
    setTimeout: (f) => void timers.push(f),
    ...extra,
  });
}

const settle = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  b = installBridge();
  b.answer('pill_shown', { value: true });
  frames = [];
  reports = [];
  emitFails = false;
  timers = [];
});

describe('the pill driver', () => {
  it('a reloaded pill gets the current state with a higher revision, and a reloaded page starts above the old one', async () => {
    const d = driver();
    d.setDictation(true);
    await settle();
    await d.ready();
    expect(frames.map((f) => f.dictation)).toEqual([true, true]);
    expect(frames[1]!.revision).toBeGreaterThan(frames[0]!.revision);
    const again = driver({ startedAt: 1_760_000_000_001 });
    await again.ready();
    expect(frames[2]!.revision).toBeGreaterThan(frames[1]!.revision);
  });

  it.each([
    ['without a meeting the pill hides', false, { on: false, meeting: false, spot: 'top' }],
    ['a recorded meeting keeps it shown', true, { on: true, meeting: true, spot: 'top' }],
  ])('lost permission: %s', async (_, recording, asked) => {
    const d = driver();
    const views = new MeetingViews();
    if (recording) d.setMeeting(views.view({ phase: 'recording', id: 'm-1', paused: false, stalled: false }));
    d.setDictation(true);
    await settle();
    d.setDictation(false);
    await settle();
    expect(frames.at(-1)).toMatchObject({ dictation: false, meeting: recording ? { token: 1, mode: 'live' } : null, floatingDots: true });
    expect(b.named('pill_shown').at(-1)).toEqual(asked);
  });

  it('the meeting view follows the recording: same id same token, held and warning, gone while stopping', () => {
    const v = new MeetingViews();
    const r = (id: string | null, phase = 'recording', paused = false, stalled = false) => v.view({ phase: phase as never, id, paused, stalled });
    expect([r('m-1'), r('m-1', 'recording', true), r('m-1', 'recording', false, true), r('m-1', 'stopping'), r('m-2'), r(null)]).toEqual([
      { token: 1, mode: 'live' },
      { token: 1, mode: 'held' },
      { token: 1, mode: 'warning' },
      null,
      { token: 2, mode: 'live' },
      null,
    ]);
  });

  it.each([
    ['both halves heard', { mic: true, sys: true, micLive: true, sysLive: true, micSilent: false, sysSilent: false }, 'live'],
    ['no status yet', null, 'live'],
    ['the meeting sound silent', { mic: true, sys: true, micLive: true, sysLive: true, sysSilent: true }, 'warning'],
    ['the microphone not open', { mic: false, sys: true, sysLive: true }, 'warning'],
    ['the meeting sound gone quiet', { mic: true, sys: true, micLive: true, sysLive: false }, 'warning'],
  ])('a status with %s', (_n, sources, mode) => {
    const v = new MeetingViews();
    expect(v.view({ phase: 'recording', id: 'm-1', paused: false, stalled: false, sources })).toEqual({ token: 1, mode });
    // Paused wins over a warning; a starting recording has no halves to judge.
    expect(v.view({ phase: 'recording', id: 'm-1', paused: true, stalled: false, sources })!.mode).toBe('held');
    expect(v.view({ phase: 'starting', id: 'm-1', paused: false, stalled: false, sources })!.mode).toBe('live');
  });

  it('an unchanged view sends nothing', async () => {
    const d = driver();
    const v = new MeetingViews();
    d.setMeeting(v.view({ phase: 'recording', id: 'm-1', paused: false, stalled: false }));
    d.setMeeting(v.view({ phase: 'recording', id: 'm-1', paused: false, stalled: false }));
    await settle();
    expect(frames).toHaveLength(1);
    expect(b.named('pill_shown')).toHaveLength(1);
  });

  it('a failed frame is reported once per spell and tried again until a newer frame is made', async () => {
    emitFails = true;
    const d = driver();
    d.setDictation(true);
    await settle();
    expect(reports).toEqual(['meeting_pill_frame']);
    timers.shift()!();
    await settle();
    expect(reports).toEqual(['meeting_pill_frame']);
    // A newer frame: the waiting retry gives up, the new one carries the state.
    const waiting = timers.shift()!;
    emitFails = false;
    await d.ready();
    waiting();
    await settle();
    expect(frames).toHaveLength(1);
    expect(timers).toEqual([]);
  });
});

describe('pill actions', () => {
  it.each<[string, Record<string, unknown>, { reports?: Array<[string, string]>; usage?: string[]; opened?: number; pillOpen?: number }]>([
    ['a failed restart is reported with its own text', { act: 'restart_failed', why: 'helper gone' }, { reports: [['dictation_pill_restart_failed', 'helper gone']] }],
    ['a failed record without a reason has the default text', { act: 'record_failed' }, { reports: [['dictation_pill_record_failed', 'The pill could not send Record']] }],
    ['a failed meeting action has the default text', { act: 'meeting_failed', why: '' }, { reports: [['dictation_pill_meeting_failed', 'Pill action failed']] }],
    ['editing styles opens the main window at the dictation settings, no press counted', { act: 'styles_edit' }, { opened: 1, pillOpen: 1 }],
    ['dictations opens the settings and counts a press', { act: 'dictations' }, { opened: 1, usage: ['dictation_pill_press dictations de mic-a'] }],
    ['any other act counts a press', { act: 'mic_menu' }, { usage: ['dictation_pill_press mic_menu de mic-a'] }],
    ['the voice assistant acts are left to it', { act: 'hey_yes' }, {}],
    ['a payload without an act is nothing', { why: 'x' }, {}],
  ])('%s', (_, payload, want) => {
    const got = { reports: [] as Array<[string, string]>, usage: [] as string[], opened: 0 };
    pillAct(payload, {
      invoke: (c, a) => b.invoke(c, a),
      report: (area, err) => void got.reports.push([area, (err as Error).message]),
      usage: (name, p) => void got.usage.push([name, p.act, p.lang, p.mic].join(' ')),
      openDictationSettings: () => void got.opened++,
      language: () => 'de',
      mic: () => 'mic-a',
    });
    expect(got).toEqual({ reports: want.reports ?? [], usage: want.usage ?? [], opened: want.opened ?? 0 });
    expect(b.named('pill_open')).toHaveLength(want.pillOpen ?? 0);
  });
});

describe('the pill’s meeting half', () => {
  const acts = (over: { view?: MeetingView | null; stopping?: boolean; signedIn?: boolean; toRecord?: () => Promise<void> } = {}) => {
    const seen: string[] = [];
    const a = new MeetingActs({
      invoke: (cmd, args) => b.invoke(cmd, args),
      report: (area) => void seen.push(`report ${area}`),
      usage: (name) => void seen.push(name),
      current: () => ({ view: over.view === undefined ? { token: 3, mode: 'live' } : over.view, stopping: over.stopping ?? false }),
      signedIn: () => over.signedIn ?? true,
      toRecord: over.toRecord ?? (async () => void seen.push('toRecord')),
    });
    return { a, seen };
  };

  it('counts a shown meeting once per token', () => {
    const { a, seen } = acts();
    a.shown({ token: 3, spot: 'top' });
    a.shown({ token: 3, spot: 'top' });
    a.shown({ token: 4, spot: 'top' });
    expect(seen).toEqual(['pill_meeting_shown', 'pill_meeting_shown']);
  });

  it.each([
    ['the current token', {}, { token: 3, spot: 'left' }, true],
    ['an older token', {}, { token: 2, spot: 'left' }, false],
    ['while stopping', { stopping: true }, { token: 3, spot: 'left' }, false],
    ['signed out', { signedIn: false }, { token: 3, spot: 'left' }, false],
    ['no recording', { view: null }, { token: 3, spot: 'left' }, false],
    ['a spot that is none', {}, { token: 3, spot: 'middle' }, false],
  ])('open with %s', async (_n, over, payload, taken) => {
    const { a, seen } = acts(over);
    expect(await a.open(payload)).toBe(taken);
    expect(seen).toEqual(taken ? ['toRecord'] : []);
    expect(b.named('pill_open')).toHaveLength(taken ? 1 : 0);
  });

  it('a failed open is reported', async () => {
    b.answer('pill_open', { error: 'no main window' });
    const { a, seen } = acts();
    expect(await a.open({ token: 3, spot: 'top' })).toBe(false);
    expect(seen).toEqual(['toRecord', 'report pill_meeting_open']);
  });
});
