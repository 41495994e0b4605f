import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../../tests/unit/fake-storage';
import { chooseExample, HeyTip, type ExampleMeeting, type TipDeps } from './tip';

const ME = { name: 'Mira Stone', email: 'mira@example.test' };
const KEY = 'nupi.heyDiscover.u1';

interface Rig {
  tip: HeyTip;
  sent: unknown[];
  usage: Array<[string, Record<string, unknown>]>;
  s: { allowed: boolean; used: boolean | null; user: string | null; meetings: ExampleMeeting[] };
}

function rig(): Rig {
  const r = { sent: [], usage: [], s: { allowed: true, used: false, user: 'u1', meetings: [{ title: 'Budget', speakers: [{ name: 'Ana Lee' }] }] } } as unknown as Rig;
  const deps: TipDeps = {
    user: () => r.s.user,
    allowed: () => r.s.allowed,
    usedAssistant: () => r.s.used,
    me: () => ME,
    meetings: async () => r.s.meetings,
    keyLabel: () => 'Ctrl + Super',
    emit: async (name, p) => void (name === 'nupi://pill-tip' && r.sent.push(p)),
    usage: (name, props) => void r.usage.push([name, props]),
    report: () => {},
  };
  r.tip = new HeyTip(deps);
  return r;
}

const stored = () => JSON.parse(localStorage.getItem(KEY) ?? 'null');
const day = (t: number) => new Date(t).toISOString().slice(0, 10);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 2, 2, 10, 0, 0));
  vi.stubGlobal('localStorage', new FakeStorage());
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('the tip', () => {
  it('shows a second after a pasted dictation, once a day, three times at most', async () => {
    const r = rig();
    for (let d = 0; d < 5; d++) {
      r.tip.pasted();
      await vi.advanceTimersByTimeAsync(999);
      const before = r.sent.length;
      await vi.advanceTimersByTimeAsync(1);
      if (r.sent.length > before) r.tip.shown();
      r.tip.pasted();
      await vi.advanceTimersByTimeAsync(1_000);
      vi.setSystemTime(Date.now() + 86_400_000);
    }
    expect(r.sent).toEqual(Array(3).fill({ say: 'Try: what did Ana say about Budget?', key: 'Ctrl + Super' }));
    expect(stored()).toMatchObject({ shown: 3, gone: 'max', sinceTip: 5 });
    expect(r.usage.map(([n, p]) => [n, p.count, p.topic])).toEqual([['hey_tip_shown', 1, true], ['hey_tip_shown', 2, true], ['hey_tip_shown', 3, true]]);
  });

  it.each<[string, (r: Rig) => void]>([
    ['dictation off or not permitted', (r) => void (r.s.allowed = false)],
    ['the profile not known yet', (r) => void (r.s.used = null)],
    ['the assistant used already', (r) => void (r.s.used = true)],
    ['dismissed', (r) => r.tip.gone('x')],
    ['learned', (r) => r.tip.learned()],
    ['shown today', () => localStorage.setItem(KEY, JSON.stringify({ shown: 1, gone: null, day: day(Date.now()), sinceTip: 0, sinceLine: null }))],
    ['signed out', (r) => void (r.s.user = null)],
  ])('does not show when %s', async (_name, set) => {
    const r = rig();
    set(r);
    r.tip.pasted();
    await vi.advanceTimersByTimeAsync(2_000);
    expect(r.sent).toEqual([]);
  });

  it('keeps its conditions until the second is over', async () => {
    const r = rig();
    r.tip.pasted();
    await vi.advanceTimersByTimeAsync(500);
    r.s.allowed = false;
    await vi.advanceTimersByTimeAsync(600);
    expect(r.sent).toEqual([]);
  });

  it('logs every going, and only "x" ends it', () => {
    const r = rig();
    r.tip.gone('timeout');
    expect(stored()).toBeNull();
    r.tip.gone('x');
    expect(stored()).toMatchObject({ gone: 'x' });
    expect(r.usage).toEqual([['hey_tip_gone', { why: 'timeout', count: 0 }], ['hey_tip_gone', { why: 'x', count: 0 }]]);
  });

  it('reads a damaged record as a fresh one', () => {
    localStorage.setItem(KEY, '{"shown":"many","gone":"forever","day":3}');
    expect(rig().tip.read('u1')).toEqual({ shown: 0, gone: null, day: null, sinceTip: null, sinceLine: null });
  });
});

describe('the example', () => {
  const m = (title: string | null, ...speakers: Array<string | [string, true]>): ExampleMeeting => ({
    title,
    speakers: speakers.map((s) => (Array.isArray(s) ? { name: s[0], tentative: true } : { name: s })),
  });
  it.each<[string, ExampleMeeting[], unknown]>([
    ['the first other speaker of the newest meeting', [m('Budget', 'Mira Stone', 'Ana Lee'), m('Other', 'Bo')], { say: 'hdSayWith', name: 'Ana', topic: 'Budget' }],
    ['tentative names are skipped', [m('Budget', ['Ana Lee', true], 'Bo Ek')], { say: 'hdSayWith', name: 'Bo', topic: 'Budget' }],
    ['addresses are skipped', [m('Budget', 'ana@x.test', 'MIRA@example.test'), m('Plan', 'Cy')], { say: 'hdSayWith', name: 'Cy', topic: 'Plan' }],
    ['the user by first name is skipped', [m('Budget', 'mira'), m('Plan', 'Dee')], { say: 'hdSayWith', name: 'Dee', topic: 'Plan' }],
    ['a long title gives the plain example', [m('x'.repeat(41), 'Ana')], { say: 'hdSayName' }],
    ['a title of 40 characters is kept', [m('y'.repeat(40), 'Ana')], { say: 'hdSayWith', name: 'Ana', topic: 'y'.repeat(40) }],
    ['no title', [m(null, 'Ana')], { say: 'hdSayName' }],
    ['nobody else', [m('Budget', 'Mira'), m('Plan')], { say: 'hdSayName' }],
    ['no meetings', [], { say: 'hdSayName' }],
  ])('%s', (_name, meetings, want) => expect(chooseExample(meetings, ME)).toEqual(want));
});
