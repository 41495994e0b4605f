import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LineCalls, LineRetry, type Invite } from './line';

/** A fake line's invitation: records what the logic did with it. */
function invite(callId: string | null, kind: string | null = null, log: string[] = []): Invite & { log: string[] } {
  return { callId, kind, from: '+491701234567', name: 'Ana', log, answer: async () => void log.push(`answer ${callId}`), hangUp: () => void log.push(`hangUp ${callId}`) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('invitations on the line', () => {
  const rig = (recording = false) => {
    const usage: Array<Record<string, unknown>> = [];
    const rang: Invite[] = [];
    const line = new LineCalls({ recording: () => recording, usage: (_n, p) => void usage.push(p), report: () => {}, ring: (i) => void rang.push(i) });
    return { line, usage, rang };
  };

  it('refuses and hangs up one without a call id, during a recording or during another call', () => {
    const a = rig();
    const none = invite(null);
    a.line.invite(none);
    const ours = invite('c0', 'incoming');
    a.line.invite(ours);
    const busy = invite('c2');
    a.line.invite(busy);
    expect([none.log, ours.log, busy.log]).toEqual([['hangUp null'], [], ['hangUp c2']]);
    expect(a.rang).toEqual([ours]);
    const b = rig(true);
    const rec = invite('c3', 'incoming');
    b.line.invite(rec);
    expect(rec.log).toEqual(['hangUp c3']);
    expect([...a.usage, ...b.usage].map((u) => u.why ?? u.action)).toEqual(['not_nupi', 'rang', 'busy', 'recording']);
  });

  it('holds one that came before the placing answered, and answers it when the id matches', async () => {
    const { line } = rig();
    line.ready();
    const early = invite('c1');
    line.invite(early);
    expect(early.log).toEqual([]);
    line.placed('c1');
    await Promise.resolve();
    expect([early.log, line.active]).toEqual([['answer c1'], early]);
  });

  it('refuses a held one of another call, and one after the answer window', () => {
    const { line, usage } = rig();
    line.ready();
    const other = invite('c9');
    line.invite(other);
    line.placed('c1');
    expect(other.log).toEqual(['hangUp c9']);
    line.ready();
    line.placed('c2');
    vi.advanceTimersByTime(30_001);
    const late = invite('c2');
    line.invite(late);
    expect(late.log).toEqual(['hangUp c2']);
    expect(usage.map((u) => u.why)).toEqual(['not_ours', 'not_armed']);
  });
});

describe('signing the line in again', () => {
  it('waits 2 s, 4 s, 8 s … up to 5 minutes, and never during a call', async () => {
    vi.setSystemTime(0);
    const at: number[] = [];
    let inCall = false;
    const usage: Array<Record<string, unknown>> = [];
    const r = new LineRetry({
      signIn: async () => {
        at.push(Date.now());
        if (at.length < 11) throw new Error('login failed');
      },
      callActive: () => inCall,
      wanted: () => true,
      usage: (_n, p) => void usage.push(p),
    });
    r.lost('SOCKET_ERROR');
    r.lost('SOCKET_ERROR');
    await vi.advanceTimersByTimeAsync(14_000);
    expect(at).toEqual([2_000, 6_000, 14_000]);
    // The next try, due at 30 s, finds a call and waits a minute.
    inCall = true;
    await vi.advanceTimersByTimeAsync(75_999);
    expect(at).toHaveLength(3);
    inCall = false;
    await vi.advanceTimersByTimeAsync(2_000_000);
    expect(at).toEqual([2_000, 6_000, 14_000, 90_000, 122_000, 186_000, 314_000, 570_000, 870_000, 1_170_000, 1_470_000]);
    expect(usage).toEqual([{ action: 'line_lost', why: 'SOCKET_ERROR' }, { action: 'line_recovered', tries: 10 }]);
    expect(r.tries).toBe(0);
  });
});
