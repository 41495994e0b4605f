import { afterEach, describe, expect, it, vi } from 'vitest';
import { ASSIST_LOST, assistAt, assistUpkeep, type AssistDeps } from './assist';
import { crashUpkeep, NO_ANSWER, type CrashDeps } from './crash';

const RELEASE = '0.2.302-3f2a9d22';

function crash(over: Partial<CrashDeps> = {}, scan: unknown = { reports: [], warnings: [] }) {
  const sent: Array<{ kind: string; text: string; props: Record<string, unknown>; id: string; build: string }> = [];
  const acks: string[][] = [];
  const reports: Array<[string, string]> = [];
  let taken = true;
  const d: CrashDeps = {
    scan: async () => scan,
    ack: async (ids) => void acks.push(ids),
    send: async (kind, text, props, id, build) => {
      sent.push({ kind, text, props, id, build });
      return taken;
    },
    report: (k, e) => void reports.push([k, String(e)]),
    build: RELEASE,
    ...over,
  };
  return { d, sent, acks, reports, take: (v: boolean) => (taken = v) };
}

const one = { id: '0123456789abcdef-rest', detail: 'SIGSEGV in nupi', build: RELEASE };

afterEach(() => vi.useRealTimers());

describe('crash reports', () => {
  it('sends each summary as an error report and acknowledges what was taken', async () => {
    const t = crash({}, { reports: [one], warnings: [] });
    await crashUpkeep(t.d).pass();
    expect(t.sent).toEqual([
      {
        kind: 'desktop_crash',
        text: 'SIGSEGV in nupi\ncrash_id=0123456789abcdef-rest',
        props: { crashed_build: RELEASE, crash_id: one.id, handled: false },
        id: '0123456789abcdef',
        build: RELEASE,
      },
    ]);
    expect(t.acks).toEqual([[one.id]]);
  });

  it('one the server did not take is offered again at the next pass', async () => {
    const t = crash({}, { reports: [one], warnings: [] });
    const up = crashUpkeep(t.d);
    t.take(false);
    await up.pass();
    expect(t.acks).toEqual([]);
    t.take(true);
    await up.pass();
    expect(t.sent.length).toBe(2);
    expect(t.acks).toEqual([[one.id]]);
  });

  it('a development build sends and acknowledges nothing', async () => {
    for (const over of [{ build: 'dev' }, {}]) {
      const t = crash(over, { reports: [{ ...one, build: over.build ? RELEASE : 'dev' }], warnings: [] });
      await crashUpkeep(t.d).pass();
      expect(t.sent).toEqual([]);
      expect(t.acks).toEqual([]);
    }
  });

  it('a warning seen twice is reported once in a page run', async () => {
    const t = crash({}, { reports: [], warnings: ['cannot read /x', 'cannot read /y'] });
    const up = crashUpkeep(t.d);
    await up.pass();
    await up.pass();
    expect(t.reports).toEqual([
      ['desktop_crash_scan', 'cannot read /x'],
      ['desktop_crash_scan', 'cannot read /y'],
    ]);
  });

  it('a scan that does not answer ends after 20 s with its text', async () => {
    vi.useFakeTimers();
    const t = crash({ scan: () => new Promise(() => {}) });
    const p = crashUpkeep(t.d).pass();
    await vi.advanceTimersByTimeAsync(19_999);
    expect(t.reports).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await p;
    expect(t.reports).toEqual([['desktop_crash_scan', NO_ANSWER]]);
    expect(NO_ANSWER).toBe('Desktop crash reporting did not answer in 20 seconds; kept for retry');
  });
});

function assist(summaries: unknown[], over: Partial<AssistDeps> = {}) {
  const calls: Array<Record<string, unknown>> = [];
  const events: Array<[string, Record<string, unknown>]> = [];
  const reports: Array<[string, unknown]> = [];
  let who: { account: string; token: string } | null = { account: 'acct_a', token: 'tok_a' };
  const d: AssistDeps = {
    liveAssist: async (payload) => {
      calls.push(payload);
      return payload.take ? { summaries } : null;
    },
    signedIn: () => who,
    usageOn: () => true,
    usage: (e, p) => void events.push([e, p]),
    report: (k, e) => void reports.push([k, e]),
    ...over,
  };
  return { d, calls, events, reports, sign: (w: typeof who) => (who = w) };
}

describe('live-assist upkeep', () => {
  const s = (id: string, extra: Record<string, unknown> = {}) => ({ id, account: 'acct_a', failures: 0, script_probe_failures: 0, ended: 'stop', sent_bytes: 9, ...extra });

  it('counts each summary, reports the lossy ones, then acknowledges them all', async () => {
    const t = assist([s('1'), s('2', { failures: 3, script_probe_failures: 1 }), s('3', { ended: 'stop_cut' }), s('4', { failures: 2, script_probe_failures: 2 }), s('x', { account: 'acct_b' })]);
    await assistUpkeep(t.d).pass();
    expect(t.events.map((e) => e[1].id)).toEqual(['1', '2', '3', '4']);
    expect(t.events[0]).toEqual(['desktop_live_assist_session', s('1')]);
    expect(t.reports).toEqual([
      ['desktop_live_assist', ASSIST_LOST],
      ['desktop_live_assist', ASSIST_LOST],
    ]);
    expect(t.calls).toEqual([
      { config: null, take: true, account: 'acct_a' },
      { config: null, take: false, account: 'acct_a', ack: ['1', '2', '3', '4'] },
    ]);
  });

  it('summaries read before a sign-out or a switch are not acknowledged', async () => {
    for (const after of [null, { account: 'acct_b', token: 'tok_b' }, { account: 'acct_a', token: 'tok_new' }]) {
      const t = assist([s('1')]);
      t.d.liveAssist = async (payload) => {
        t.calls.push(payload);
        t.sign(after);
        return { summaries: [s('1')] };
      };
      await assistUpkeep(t.d).pass();
      expect(t.calls.length).toBe(1);
      expect(t.events).toEqual([]);
    }
  });

  it('does nothing without the usage queue or a session', async () => {
    const off = assist([s('1')], { usageOn: () => false });
    await assistUpkeep(off.d).pass();
    const out = assist([s('1')]);
    out.sign(null);
    await assistUpkeep(out.d).pass();
    expect([...off.calls, ...out.calls]).toEqual([]);
  });

  it('ends the session with a stop that carries no reason and a rising clock', async () => {
    const t = assist([]);
    const up = assistUpkeep(t.d);
    await up.endSession();
    await up.endSession();
    expect(t.calls.map((c) => Object.keys(c))).toEqual([
      ['config', 'take', 'at'],
      ['config', 'take', 'at'],
    ]);
    expect(Number(t.calls[1]?.at)).toBeGreaterThan(Number(t.calls[0]?.at));
    expect(assistAt(5)).toBeGreaterThan(Number(t.calls[1]?.at));
  });
});
