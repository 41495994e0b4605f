import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppLine, lineClientLoader, type LineCall, type LineEvents } from './app-line';
import { providerLine, statsOf, type SdkCall } from './telnyx';

// A small stand-in of the provider's client class, its documented surface
// only: the constructor's options, connect/disconnect, on/off of its events.
const { FakeSdk } = vi.hoisted(() => {
  class FakeSdk {
    static made: FakeSdk[] = [];
    remoteElement: unknown = undefined;
    connects = 0;
    disconnects = 0;
    readonly handlers = new Map<string, Set<(p: unknown) => void>>();
    constructor(readonly options: { login_token: string }) {
      FakeSdk.made.push(this);
    }
    connect(): Promise<void> {
      this.connects += 1;
      return Promise.resolve();
    }
    disconnect(): Promise<void> {
      this.disconnects += 1;
      return Promise.resolve();
    }
    on(name: string, f: (p: unknown) => void): this {
      if (!this.handlers.has(name)) this.handlers.set(name, new Set());
      this.handlers.get(name)!.add(f);
      return this;
    }
    off(name: string, f?: (p: unknown) => void): this {
      if (f) this.handlers.get(name)?.delete(f);
      else this.handlers.delete(name);
      return this;
    }
    emit(name: string, payload?: unknown): void {
      for (const f of [...(this.handlers.get(name) ?? [])]) f(payload);
    }
    get listening(): number {
      return [...this.handlers.values()].reduce((n, s) => n + s.size, 0);
    }
  }
  return { FakeSdk };
});

vi.mock('@telnyx/webrtc', () => ({ TelnyxRTC: FakeSdk }));

type Headers = Record<string, string>;

/** A call as the client hands it out, recording what was done with it. */
function sdkCall(headers: Headers, o: { direction?: string; state?: string; hangup?: () => Promise<void> } = {}) {
  const log: string[] = [];
  const stats: Array<(e: Record<string, unknown>) => void> = [];
  const call = {
    state: o.state ?? 'ringing',
    direction: o.direction ?? 'inbound',
    options: { customHeaders: Object.entries(headers).map(([name, value]) => ({ name, value })) },
    peer: null as SdkCall['peer'],
    answer: async () => void log.push('answer'),
    hangup: o.hangup ?? (async () => void log.push('hangup')),
    muteAudio: () => void log.push('mute'),
    unmuteAudio: () => void log.push('unmute'),
    dtmf: (d: string) => void log.push(`dtmf ${d}`),
    getStats: (cb: (e: Record<string, unknown>) => void) => void stats.push(cb),
  };
  /** One round of the peer connection's statistics, as the client delivers it: entry by entry. */
  const round = (entries: Array<Record<string, unknown>>) => {
    for (const cb of stats) for (const e of entries) cb(e);
  };
  return { call, log, stats, round };
}

/** The line's events as a log; the invited calls kept for the test. */
function events() {
  const log: string[] = [];
  const calls: LineCall[] = [];
  const ev: LineEvents = {
    invite: (c) => {
      calls.push(c);
      log.push(`invite ${c.callId} ${c.kind} ${c.from} ${c.name}`);
    },
    state: (c, s) => void log.push(`state ${c.callId} ${s}`),
    lost: (why) => void log.push(`lost ${why}`),
    dropped: () => void log.push('dropped'),
    error: (err) => void log.push(`error ${(err as { name?: string })?.name ?? String(err)}`),
  };
  return { ev, log, calls };
}

async function ready(audio: HTMLAudioElement | null = null) {
  const e = events();
  const client = providerLine(FakeSdk)({ token: 'tok-1', audio, events: e.ev });
  const sdk = FakeSdk.made.at(-1)!;
  const connected = client.connect();
  sdk.emit('telnyx.ready');
  await connected;
  return { ...e, client, sdk };
}

const HEADERS = { 'X-Nupi-Call': 'c1', 'X-Nupi-Kind': 'incoming', 'X-Nupi-From': '+15550100777', 'X-Nupi-Name': 'Ana' };
const STATS = [
  { id: 'IT01', type: 'inbound-rtp', kind: 'audio', codecId: 'CIT01', packetsLost: 3, jitter: 0.012 },
  { id: 'IT02', type: 'inbound-rtp', kind: 'video', codecId: 'CV', packetsLost: 99, jitter: 9 },
  { id: 'CIT01', type: 'codec', mimeType: 'audio/opus' },
  { id: 'RI', type: 'remote-inbound-rtp', kind: 'audio', roundTripTime: 0.081 },
  { id: 'CP', type: 'candidate-pair', nominated: true, state: 'succeeded', currentRoundTripTime: 0.5 },
];

beforeEach(() => {
  FakeSdk.made.length = 0;
});
afterEach(() => vi.useRealTimers());

describe('the provider client', () => {
  it('is made from the login token and the audio element, and is ready only once the client says so', async () => {
    const e = events();
    const audio = { id: 'nupi-call-audio' } as HTMLAudioElement;
    const client = providerLine(FakeSdk)({ token: 'tok-1', audio, events: e.ev });
    const sdk = FakeSdk.made[0]!;
    expect([sdk.options, sdk.remoteElement, sdk.connects]).toEqual([{ login_token: 'tok-1' }, audio, 0]);
    let done = false;
    const p = client.connect().then(() => (done = true));
    await Promise.resolve();
    expect([sdk.connects, done]).toEqual([1, false]);
    sdk.emit('telnyx.ready');
    await p;
    expect(done).toBe(true);
  });

  it('a sign-in error before ready fails the connect and loses nothing; after ready it loses the line', async () => {
    const e = events();
    const client = providerLine(FakeSdk)({ token: 'tok-1', audio: null, events: e.ev });
    const p = client.connect();
    FakeSdk.made[0]!.emit('telnyx.error', { error: { name: 'INVALID_CREDENTIALS', message: 'no' }, sessionId: 's' });
    await expect(p).rejects.toThrow(/INVALID_CREDENTIALS/);
    expect(e.log).toEqual(['error INVALID_CREDENTIALS']);
  });

  it('a connect that throws fails the sign-in', async () => {
    const e = events();
    const client = providerLine(
      class extends FakeSdk {
        override connect(): Promise<void> {
          return Promise.reject(new Error('no socket'));
        }
      },
    )({ token: 't', audio: null, events: e.ev });
    await expect(client.connect()).rejects.toThrow('no socket');
  });

  it('disconnects the client and stops listening to it', async () => {
    const r = await ready();
    expect(r.sdk.listening).toBeGreaterThan(0);
    r.client.disconnect();
    expect([r.sdk.disconnects, r.sdk.listening]).toEqual([1, 0]);
  });

  // What each thing the client tells becomes on the line.
  it.each<[string, (sdk: InstanceType<typeof FakeSdk>, c: ReturnType<typeof sdkCall>) => void, string[]]>([
    ['an inbound call rings: an invitation with its X-Nupi headers', (s, c) => s.emit('telnyx.notification', { type: 'callUpdate', call: c.call }), ['invite c1 incoming +15550100777 Ana']],
    [
      'header names in any case; an empty one reads as absent',
      (s) => s.emit('telnyx.notification', { type: 'callUpdate', call: sdkCall({ 'x-nupi-call': 'c2', 'X-NUPI-KIND': '', 'X-Nupi-Name': 'Bo' }).call }),
      ['invite c2 null null Bo'],
    ],
    ['an invitation without headers is still told (the line refuses it)', (s) => s.emit('telnyx.notification', { type: 'callUpdate', call: sdkCall({}).call }), ['invite null null null null']],
    ['a call of this client placed outward is not an invitation', (s) => s.emit('telnyx.notification', { type: 'callUpdate', call: sdkCall(HEADERS, { direction: 'outbound' }).call }), []],
    ['an unknown call past ringing is not an invitation', (s) => s.emit('telnyx.notification', { type: 'callUpdate', call: sdkCall(HEADERS, { state: 'active' }).call }), []],
    [
      'the invited call goes on: its states in order up to its end, none after',
      (s, c) => {
        for (const st of ['ringing', 'answering', 'active', 'hangup', 'destroy', 'purge']) {
          c.call.state = st;
          s.emit('telnyx.notification', { type: 'callUpdate', call: c.call });
        }
      },
      ['invite c1 incoming +15550100777 Ana', 'state c1 answering', 'state c1 active', 'state c1 hangup'],
    ],
    ['a notification of another kind', (s, c) => s.emit('telnyx.notification', { type: 'participantData', call: c.call }), []],
    ['the microphone failed on a call', (s, c) => s.emit('telnyx.notification', { type: 'userMediaError', call: c.call, error: { name: 'NotAllowedError' } }), ['error NotAllowedError']],
    ...['WEBSOCKET_CONNECTION_FAILED', 'RECONNECTION_EXHAUSTED', 'LOGIN_FAILED', 'INVALID_CREDENTIALS', 'AUTHENTICATION_REQUIRED'].map(
      (name): [string, (s: InstanceType<typeof FakeSdk>) => void, string[]] => [
        `fatal ${name} loses the line`,
        (s) => s.emit('telnyx.error', { error: { name, fatal: true }, sessionId: 's' }),
        [`error ${name}`, `lost ${name}`],
      ],
    ),
    ['the same marked recoverable is only reported', (s) => s.emit('telnyx.error', { error: { name: 'LOGIN_FAILED' }, sessionId: 's', recoverable: true }), ['error LOGIN_FAILED']],
    ['a socket error drops the line', (s) => s.emit('telnyx.error', { error: { name: 'WEBSOCKET_ERROR' }, sessionId: 's' }), ['error WEBSOCKET_ERROR', 'dropped']],
    ['the network went offline', (s) => s.emit('telnyx.error', { error: { name: 'NETWORK_OFFLINE' }, sessionId: 's' }), ['error NETWORK_OFFLINE', 'dropped']],
    ['a call error is only reported', (s) => s.emit('telnyx.error', { error: { name: 'SDP_CREATE_ANSWER_FAILED', fatal: true }, sessionId: 's', callId: 'x' }), ['error SDP_CREATE_ANSWER_FAILED']],
    ['an error of no known shape is only reported', (s) => s.emit('telnyx.error', 'boom'), ['error boom']],
    ['the socket closed', (s) => s.emit('telnyx.socket.close', { code: 1006 }), ['dropped']],
    ['a second ready changes nothing', (s) => s.emit('telnyx.ready'), []],
  ])('%s', async (_name, act, log) => {
    const r = await ready();
    act(r.sdk, sdkCall(HEADERS));
    expect(r.log).toEqual(log);
  });

  it("the invited call's controls reach the client's call", async () => {
    const r = await ready();
    const c = sdkCall(HEADERS, { hangup: () => Promise.reject(Object.assign(new Error('bye'), { name: 'BYE_SEND_FAILED' })) });
    r.sdk.emit('telnyx.notification', { type: 'callUpdate', call: c.call });
    const call = r.calls[0]!;
    await call.answer();
    call.mute(true);
    call.mute(false);
    call.tone('#');
    call.hangUp();
    await Promise.resolve();
    await Promise.resolve();
    expect([c.log, r.log.slice(1)]).toEqual([['answer', 'mute', 'unmute', 'dtmf #'], ['error BYE_SEND_FAILED']]);
  });

  it('a peer connection failure makes the call dead, unless its peer says it recovered', async () => {
    const r = await ready();
    const c = sdkCall(HEADERS);
    r.sdk.emit('telnyx.notification', { type: 'callUpdate', call: c.call });
    const call = r.calls[0]!;
    expect(call.dead()).toBe(false);
    r.sdk.emit('telnyx.notification', { type: 'peerConnectionFailureError', error: new Error('ice') });
    expect(call.dead()).toBe(true);
    c.call.peer = { instance: { connectionState: 'connected' } };
    expect(call.dead()).toBe(false);
    c.call.peer = { instance: { connectionState: 'failed' } };
    expect(call.dead()).toBe(true);
  });
});

describe('call statistics', () => {
  it('subscribe once; the first sample waits for a whole round, later ones read the latest', async () => {
    const r = await ready();
    const c = sdkCall(HEADERS);
    r.sdk.emit('telnyx.notification', { type: 'callUpdate', call: c.call });
    const call = r.calls[0]!;
    const first = call.stats();
    c.round(STATS);
    expect(await first).toEqual({ codec: 'opus', packetsLost: 3, jitter: 0.012, rtt: 0.081 });
    c.round([{ ...STATS[0], packetsLost: 5 }]);
    expect(await call.stats()).toMatchObject({ packetsLost: 5 });
    expect(c.stats).toHaveLength(1);
  });

  it('no round within 3 s: the sample is empty', async () => {
    vi.useFakeTimers();
    const r = await ready();
    const c = sdkCall(HEADERS);
    r.sdk.emit('telnyx.notification', { type: 'callUpdate', call: c.call });
    const p = r.calls[0]!.stats();
    await vi.advanceTimersByTimeAsync(3_000);
    expect(await p).toBeNull();
  });

  it.each([
    ['all of them', STATS, { codec: 'opus', packetsLost: 3, jitter: 0.012, rtt: 0.081 }],
    ['the round trip from the candidate pair when the far side reports none', [STATS[0]!, STATS[2]!, STATS[4]!], { codec: 'opus', packetsLost: 3, jitter: 0.012, rtt: 0.5 }],
    ['an audio entry named by its media type, no codec entry', [{ type: 'inbound-rtp', mediaType: 'audio', packetsLost: 0, jitter: 0 }], { codec: null, packetsLost: 0, jitter: 0, rtt: null }],
    ['only video and a pair not in use', [STATS[1]!, { ...STATS[4]!, nominated: false }], null],
    ['nothing', [], null],
  ])('%s', (_name, entries, want) => {
    expect(statsOf(entries as Array<Record<string, unknown>>)).toEqual(want);
  });
});

describe('the loader', () => {
  it('a stand-in comes first; without WebRTC there is none; with it the client is imported on first use', async () => {
    const stand = () => ({ connect: async () => {}, disconnect: () => {} });
    expect(await lineClientLoader({ __NUPI_TEST_LINE__: stand, RTCPeerConnection: class {} })!()).toBe(stand);
    expect(lineClientLoader({})).toBeNull();
    const load = lineClientLoader({ RTCPeerConnection: class {} })!;
    expect(FakeSdk.made).toHaveLength(0);
    const make = await load();
    make({ token: 'tok-9', audio: null, events: events().ev });
    expect(FakeSdk.made.map((s) => s.options)).toEqual([{ login_token: 'tok-9' }]);
  });
});

describe('the line on the provider client', () => {
  it('a call placed through the line: its invitation is answered, its statistics logged, its end told by the client', async () => {
    vi.useFakeTimers();
    vi.setSystemTime(0);
    const usage: Array<Record<string, unknown>> = [];
    const line = new AppLine({
      login: async () => ({ token: 'tok-1', expiresAt: new Date(3_600_000).toISOString() }),
      load: async () => providerLine(FakeSdk),
      audio: () => null,
      recording: () => false,
      micAllowed: async () => true,
      decline: async () => {},
      usage: (_n, p) => void usage.push(p),
      report: () => {},
      ringer: { start: () => {}, stop: () => {} },
    });
    line.want(true);
    await vi.advanceTimersByTimeAsync(0);
    const sdk = FakeSdk.made[0]!;
    sdk.emit('telnyx.ready');
    await vi.advanceTimersByTimeAsync(0);
    expect(line.signedIn).toBe(true);
    expect(await line.ready()).toBe(true);
    const c = sdkCall({ 'X-Nupi-Call': 'c5' });
    sdk.emit('telnyx.notification', { type: 'callUpdate', call: c.call });
    line.placed('c5');
    await vi.advanceTimersByTimeAsync(0);
    c.call.state = 'active';
    sdk.emit('telnyx.notification', { type: 'callUpdate', call: c.call });
    c.round(STATS);
    await vi.advanceTimersByTimeAsync(7_000);
    c.call.state = 'hangup';
    sdk.emit('telnyx.notification', { type: 'callUpdate', call: c.call });
    expect(c.log).toEqual(['answer']);
    expect(usage.filter((u) => u.action !== 'signed_in')).toEqual([
      { action: 'answered', direction: 'out', call_id: 'c5', codec: 'opus', packetsLost: 3, jitter: 0.012, rtt: 0.081 },
      { action: 'ended', direction: 'out', call_id: 'c5', how: 'hangup', talk_sec: 7, cause: 'hangup', codec: 'opus', packetsLost: 3, jitter: 0.012, rtt: 0.081 },
    ]);
    // A fatal error of the client loses the line, and the retry signs in anew.
    sdk.emit('telnyx.error', { error: { name: 'RECONNECTION_EXHAUSTED' }, sessionId: 's' });
    expect(usage.at(-1)).toEqual({ action: 'line_lost', why: 'RECONNECTION_EXHAUSTED', dropped_ms: null });
    await vi.advanceTimersByTimeAsync(2_000);
    FakeSdk.made[1]!.emit('telnyx.ready');
    await vi.advanceTimersByTimeAsync(0);
    expect([FakeSdk.made.map((s) => s.options.login_token), usage.at(-1)]).toMatchObject([['tok-1', 'tok-1'], { action: 'line_recovered', why: 'RECONNECTION_EXHAUSTED', tries: 0 }]);
    // Replaced, then signed out: each client disconnected once, none listened to.
    line.want(false);
    expect(FakeSdk.made.map((s) => [s.disconnects, s.listening])).toEqual([
      [1, 0],
      [1, 0],
    ]);
  });
});
