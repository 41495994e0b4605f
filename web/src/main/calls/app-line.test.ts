import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppLine, lineClientLoader, type LineCall, type LineEvents, type MakeLineClient } from './app-line';
import { callMicAllowed, type MicDeps } from './mic';

/** A fake provider client: records what the line did; the test plays the server's side through `events`. */
function rig(o: { mic?: boolean; ready?: 'now' | 'never'; recording?: boolean; expiresInMs?: number } = {}) {
  const log: string[] = [];
  const usage: Array<Record<string, unknown>> = [];
  const reports: string[] = [];
  const clients: Array<{ token: string; events: LineEvents; gone: boolean }> = [];
  let logins = 0;
  let mic = o.mic ?? true;
  const make: MakeLineClient = ({ token, events }) => {
    const c = { token, events, gone: false };
    clients.push(c);
    return {
      connect: () => (o.ready === 'never' ? new Promise(() => {}) : Promise.resolve()),
      disconnect: () => void (c.gone = true),
    };
  };
  const line = new AppLine({
    login: async () => {
      logins += 1;
      return { token: `t${logins}`, expiresAt: new Date(Date.now() + (o.expiresInMs ?? 3_600_000)).toISOString() };
    },
    load: async () => make,
    audio: () => null,
    recording: () => o.recording ?? false,
    micAllowed: async () => mic,
    decline: async (id) => void log.push(`decline ${id}`),
    usage: (_n, p) => void usage.push(p),
    report: (area) => void reports.push(area),
    ringer: { start: () => void log.push('ring on'), stop: () => void log.push('ring off') },
  });
  const call = (callId: string | null, kind: string | null = null): LineCall => ({
    callId,
    kind,
    from: '+15550100777',
    name: 'Ana',
    answer: async () => void log.push(`answer ${callId}`),
    hangUp: () => void log.push(`hangUp ${callId}`),
    mute: (on) => void log.push(`mute ${on}`),
    tone: (d) => void log.push(`tone ${d}`),
    stats: async () => ({ codec: 'opus', packetsLost: 0, jitter: 0.01, rtt: 0.05 }),
    dead: () => false,
  });
  const last = () => clients[clients.length - 1]!;
  return { line, log, usage, reports, clients, last, call, logins: () => logins, setMic: (v: boolean) => (mic = v) };
}

const acts = (usage: Array<Record<string, unknown>>) => usage.map((u) => u.action);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => vi.useRealTimers());

describe('signing the line in', () => {
  it('signs in when wanted, keeps the client, refreshes 15 minutes before expiry and replaces the old client', async () => {
    const r = rig();
    r.line.want(true);
    await vi.advanceTimersByTimeAsync(0);
    expect([r.clients.map((c) => c.token), r.line.signedIn, acts(r.usage)]).toEqual([['t1'], true, ['signed_in']]);
    // More than 10 minutes left: no new sign-in.
    await r.line.signIn();
    expect(r.logins()).toBe(1);
    await vi.advanceTimersByTimeAsync(45 * 60_000);
    expect([r.clients.map((c) => [c.token, c.gone]), r.logins()]).toEqual([[['t1', true], ['t2', false]], 2]);
  });

  it('waits for a refresh while a call runs, a minute at a time', async () => {
    const r = rig({ expiresInMs: 16 * 60_000 });
    r.line.want(true);
    await vi.advanceTimersByTimeAsync(0);
    r.last().events.invite(r.call('c1', 'incoming'));
    await vi.advanceTimersByTimeAsync(60_000 + 30_000);
    expect(r.logins()).toBe(1);
    r.line.hangUp();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(r.logins()).toBe(2);
  });

  it('a client not ready in 15 s fails the sign-in; the retries back off from 2 s', async () => {
    const r = rig({ ready: 'never' });
    r.line.want(true);
    await vi.advanceTimersByTimeAsync(15_000);
    expect([r.reports, r.usage[0], r.clients[0]!.gone]).toEqual([['call_app_login'], { action: 'line_lost', why: 'FIRST_SIGN_IN_FAILED', dropped_ms: null }, true]);
    // The first retry 2 s later (fails again after its 15 s), the next after 4 s.
    await vi.advanceTimersByTimeAsync(2_000);
    expect(r.logins()).toBe(2);
    await vi.advanceTimersByTimeAsync(15_000 + 3_999);
    expect(r.logins()).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.logins()).toBe(3);
  });

  it('a fatal client error loses the line; the retry signs in and logs the recovery', async () => {
    const r = rig();
    r.line.want(true);
    await vi.advanceTimersByTimeAsync(0);
    r.last().events.dropped();
    await vi.advanceTimersByTimeAsync(500);
    r.last().events.lost('LOGIN_FAILED');
    expect(r.line.signedIn).toBe(false);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(r.usage.slice(1)).toEqual([
      { action: 'line_lost', why: 'LOGIN_FAILED', dropped_ms: 500 },
      { action: 'signed_in', waited_ms: 0 },
      { action: 'line_recovered', why: 'LOGIN_FAILED', tries: 0, down_ms: 2_000, dropped_ms: 2_500 },
    ]);
    expect(r.line.signedIn).toBe(true);
    // The old client's errors no longer count.
    r.clients[0]!.events.lost('LOGIN_FAILED');
    expect(r.line.signedIn).toBe(true);
  });

  it('switched off: the call ends as "signed_out", the client goes, no retry runs', async () => {
    const r = rig();
    r.line.want(true);
    await vi.advanceTimersByTimeAsync(0);
    r.last().events.invite(r.call('c1', 'incoming'));
    r.line.want(false);
    expect([r.log, r.last().gone, r.line.ringing]).toEqual([['ring on', 'hangUp c1', 'ring off'], true, null]);
    expect(r.usage.at(-1)).toMatchObject({ action: 'ended', direction: 'in', call_id: 'c1', how: 'signed_out' });
    await vi.advanceTimersByTimeAsync(600_000);
    expect(r.logins()).toBe(1);
  });
});

describe('the ring dialog', () => {
  const ringing = async (o: Parameters<typeof rig>[0] = {}) => {
    const r = rig(o);
    r.line.want(true);
    await vi.advanceTimersByTimeAsync(0);
    const c = r.call('c7', 'incoming');
    r.last().events.invite(c);
    return { ...r, c };
  };

  it.each([
    ['answered with the microphone', 'answer', true, ['ring on', 'ring off', 'answer c7'], 'c7'],
    ['answered without the microphone: hung up, not declined', 'answer', false, ['ring on', 'ring off', 'hangUp c7'], null],
    ['declined: the server hears it, then the line hangs up', 'decline', true, ['ring on', 'ring off', 'decline c7', 'hangUp c7'], null],
  ] as const)('%s', async (_name, act, mic, log, answered) => {
    const r = await ringing();
    expect(r.line.ringing).toBe(r.c);
    r.setMic(mic);
    const got = act === 'answer' ? await r.line.answerRing() : (await r.line.declineRing(), null);
    expect([r.log, got?.callId ?? null, r.line.ringing]).toEqual([log, answered, null]);
  });

  it('closes when the call ends while it rings; an answered call logs its talk time and direction', async () => {
    const r = await ringing();
    r.last().events.state(r.c, 'hangup');
    expect([r.line.ringing, r.log]).toEqual([null, ['ring on', 'ring off']]);
    const c2 = r.call('c8', 'incoming');
    r.last().events.invite(c2);
    await r.line.answerRing();
    r.last().events.state(c2, 'active');
    await vi.advanceTimersByTimeAsync(12_000);
    r.line.mute(true);
    r.line.tone('5');
    r.last().events.state(c2, 'destroy');
    expect(r.log.slice(-2)).toEqual(['mute true', 'tone 5']);
    expect(r.usage.filter((u) => u.action === 'answered' || u.action === 'ended').map((u) => [u.action, u.call_id, u.direction, u.how ?? null, u.talk_sec ?? null, u.codec])).toEqual([
      ['ended', 'c7', 'in', 'hangup', 0, undefined],
      ['answered', 'c8', 'in', null, null, 'opus'],
      ['ended', 'c8', 'in', 'destroy', 12, 'opus'],
    ]);
  });

  it('an invitation during a recording is refused and rings nothing', async () => {
    const r = await ringing({ recording: true });
    expect([r.line.ringing, r.log]).toEqual([null, ['hangUp c7']]);
  });
});

describe('calls placed through the line', () => {
  it('ready needs the wish, the microphone and a signed-in line; the held invitation is answered once the id comes', async () => {
    const r = rig({ mic: false });
    expect(await r.line.ready()).toBe(false);
    r.line.want(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(await r.line.ready()).toBe(false);
    r.setMic(true);
    expect(await r.line.ready()).toBe(true);
    const c = r.call('c3');
    r.last().events.invite(c);
    expect(r.log).toEqual([]);
    r.line.placed('c3');
    await vi.advanceTimersByTimeAsync(0);
    r.last().events.state(c, 'active');
    await vi.advanceTimersByTimeAsync(0);
    r.line.hangUp();
    expect(r.log).toEqual(['answer c3', 'hangUp c3']);
    expect(r.usage.filter((u) => u.action === 'ended')).toMatchObject([{ direction: 'out', call_id: 'c3', how: 'hung_up' }]);
  });
});

describe('the provider client', () => {
  it('without WebRTC it is absent unless one stands in', () => {
    expect(lineClientLoader({})).toBeNull();
    expect(lineClientLoader({ __NUPI_TEST_LINE__: 'x' })).toBeNull();
    expect(lineClientLoader({ __NUPI_TEST_LINE__: () => ({}) })).not.toBeNull();
  });
});

describe('the microphone for calls', () => {
  const media = (ok: boolean, log: string[]) => ({
    getUserMedia: async () => {
      log.push('open');
      if (!ok) throw new Error('NotAllowedError');
      return { getTracks: () => [{ stop: () => void log.push('stop') }] } as unknown as MediaStream;
    },
  });
  it.each([
    ['no media access', { media: false, state: 'granted', remembered: false, asks: null, opens: true }, false, []],
    ['granted', { media: true, state: 'granted', remembered: false, asks: null, opens: true }, true, []],
    ['unknown but remembered: a test open decides', { media: true, state: 'prompt', remembered: true, asks: null, opens: true }, true, ['open', 'stop']],
    ['remembered but the test open fails', { media: true, state: null, remembered: true, asks: null, opens: false }, false, ['open']],
    ['asked and allowed: opened and remembered', { media: true, state: 'prompt', remembered: false, asks: true, opens: true }, true, ['ask false', 'open', 'stop', 'remember']],
    ['denied: asked with the blocked note, and refused', { media: true, state: 'denied', remembered: true, asks: false, opens: true }, false, ['ask true']],
    ['a dialog already on screen', { media: true, state: 'prompt', remembered: false, asks: 'showing', opens: true }, false, ['ask false']],
  ] as const)('%s', async (_name, c, granted, log) => {
    const seen: string[] = [];
    const usage: Array<Record<string, unknown>> = [];
    const d: MicDeps = {
      media: c.media ? media(c.opens, seen) : null,
      permission: async () => c.state,
      remembered: () => c.remembered,
      remember: () => void seen.push('remember'),
      ask: (blocked) => {
        seen.push(`ask ${blocked}`);
        return c.asks === 'showing' ? null : Promise.resolve(c.asks === true);
      },
      usage: (_n, p) => void usage.push(p),
    };
    expect(await callMicAllowed(d)).toBe(granted);
    expect(seen).toEqual(log);
    expect(usage).toEqual([{ action: 'mic', granted, was: c.media ? c.state : null }]);
  });
});
