// The in-app phone line: signs in with a short-lived login token from the
// product's server and stays signed in (refresh before expiry, back-off
// after a loss, never while a call runs), rings for calls to the user's
// product number and answers the invitations of calls placed through it.
// The provider's client sits behind `LineClient`, so the same logic runs on
// a fake client in the tests.
import { BUSY_RETRY_MS, LineCalls, LineRetry, type Invite } from './line';
import { lineAvailable } from './phone';
import type { Line } from './placing';
import { scheduleRing } from './ring';
import { providerLine } from './telnyx';

export const SIGN_IN_WAIT_MS = 15_000;
export const REUSE_MS = 10 * 60_000;
export const REFRESH_BEFORE_MS = 15 * 60_000;
export const STATS_MS = 5_000;
const DEFAULT_LIFE_MS = 3_600_000;

export interface LineStats {
  codec: string | null;
  packetsLost: number | null;
  jitter: number | null;
  rtt: number | null;
}

/** One call on the line as the provider's client carries it. */
export interface LineCall extends Invite {
  mute(on: boolean): void;
  tone(digit: string): void;
  stats(): Promise<LineStats | null>;
  /** Its peer connection failed. */
  dead(): boolean;
}

/** What the client tells the line. */
export interface LineEvents {
  /** An inbound call rings, its X-Nupi headers read into the call. */
  invite(call: LineCall): void;
  /** The provider's call state: "active", "hangup", "destroy", "purge" or another. */
  state(call: LineCall, state: string): void;
  /** A fatal error that the client does not recover from, by its name. */
  lost(why: string): void;
  /** The socket or the network dropped; the client may recover. */
  dropped(): void;
  error(err: unknown): void;
}

export interface LineClient {
  /** Resolves once the client reports ready. */
  connect(): Promise<void>;
  disconnect(): void;
}

export type MakeLineClient = (o: { token: string; audio: HTMLAudioElement | null; events: LineEvents }) => LineClient;

/**
 * The provider's client for this page: imported on first use, and only
 * where the page can carry WebRTC at all. A test page stands one in through
 * `__NUPI_TEST_LINE__`.
 */
export function lineClientLoader(g: { __NUPI_TEST_LINE__?: unknown; RTCPeerConnection?: unknown } = globalThis as never): (() => Promise<MakeLineClient>) | null {
  const stand = g.__NUPI_TEST_LINE__;
  if (typeof stand === 'function') return async () => stand as MakeLineClient;
  if (!lineAvailable(g)) return null;
  return async () => {
    const { TelnyxRTC } = await import('@telnyx/webrtc');
    return providerLine(TelnyxRTC);
  };
}

export interface Ringer {
  start(): void;
  stop(): void;
}

/** The ring tone on a fresh audio context for as long as a call rings. */
export function audioRinger(make: () => AudioContext = () => new AudioContext()): Ringer {
  let ctx: AudioContext | null = null;
  let stop: (() => void) | null = null;
  return {
    start() {
      if (ctx) return;
      try {
        ctx = make();
        // Ten minutes of rings: longer than any invitation waits.
        stop = scheduleRing(ctx, ctx.currentTime, 200);
      } catch {
        ctx = null;
      }
    },
    stop() {
      stop?.();
      void ctx?.close().catch(() => {});
      ctx = null;
      stop = null;
    },
  };
}

export interface AppLineDeps {
  login(): Promise<unknown>;
  load(): Promise<MakeLineClient>;
  audio(): HTMLAudioElement | null;
  recording(): boolean;
  micAllowed(): Promise<boolean>;
  decline(callId: string): Promise<unknown>;
  usage(name: string, props: Record<string, unknown>): void;
  report(area: string, err: unknown): void;
  ringer: Ringer;
  now?: () => number;
}

interface Current {
  call: LineCall;
  direction: 'in' | 'out';
  answeredAt: number | null;
  stats: LineStats | null;
  timer: ReturnType<typeof setInterval> | null;
}

function loginOf(v: unknown, now: number): { token: string; expiry: number } {
  const o = typeof v === 'object' && v !== null ? (v as Record<string, unknown>) : {};
  if (typeof o.token !== 'string' || o.token === '') throw new Error('the server gave no line token');
  const at = typeof o.expiresAt === 'string' ? Date.parse(o.expiresAt) : NaN;
  return { token: o.token, expiry: Number.isFinite(at) ? at : now + DEFAULT_LIFE_MS };
}

function within<T>(p: Promise<T>, ms: number, why: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => (timer = setTimeout(() => reject(new Error(why)), ms)));
  return Promise.race([p, late]).finally(() => clearTimeout(timer));
}

export class AppLine implements Line {
  readonly calls: LineCalls;
  /** The incoming call whose ring dialog shows. */
  ringing: LineCall | null = null;
  private client: LineClient | null = null;
  private expiry: number | null = null;
  private generation = 0;
  private signing: { generation: number; p: Promise<void> } | null = null;
  private wanted = false;
  private refreshTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly retry: LineRetry;
  private inRetry = false;
  private loss: { since: number; why: string } | null = null;
  private droppedAt: number | null = null;
  private current: Current | null = null;
  private readonly incoming = new WeakSet<Invite>();
  private readonly listeners = new Set<() => void>();
  private readonly now: () => number;

  constructor(private readonly d: AppLineDeps) {
    this.now = d.now ?? (() => Date.now());
    this.calls = new LineCalls({
      recording: d.recording,
      usage: d.usage,
      report: d.report,
      ring: (inv) => {
        this.incoming.add(inv);
        this.ringing = inv as LineCall;
        d.ringer.start();
        this.changed();
      },
      now: this.now,
    });
    this.retry = new LineRetry({
      signIn: async () => {
        this.inRetry = true;
        try {
          await this.signIn();
        } finally {
          this.inRetry = false;
        }
      },
      callActive: () => this.calls.active !== null,
      wanted: () => this.wanted,
      usage: (name, props) => {
        if (props.action === 'line_lost') d.usage(name, { ...props, dropped_ms: this.droppedMs() });
        else if (props.action === 'line_recovered') this.recovered(Number(props.tries));
        else d.usage(name, props);
      },
    });
  }

  /** Told on every change of the ring dialog or the line call. */
  onChange(f: () => void): () => void {
    this.listeners.add(f);
    return () => this.listeners.delete(f);
  }

  get signedIn(): boolean {
    return this.client !== null && this.expiry !== null;
  }

  /** On while the account's calls are open and the user talks in the app; off signs the line out. */
  want(on: boolean): void {
    if (on) {
      if (this.wanted) return;
      this.wanted = true;
      void this.signIn().catch(() => {});
      return;
    }
    if (!this.wanted && this.client === null) return;
    this.wanted = false;
    this.generation += 1;
    this.stopRefresh();
    this.retry.stop();
    this.loss = null;
    this.endCall('signed_out');
    this.client?.disconnect();
    this.client = null;
    this.expiry = null;
  }

  /** Signs in, or keeps a client that still has time; a running sign-in is shared. */
  signIn(force = false): Promise<void> {
    const left = this.expiry === null ? 0 : this.expiry - this.now();
    if (this.client && (this.calls.active !== null || (!force && this.expiry !== null && left > REUSE_MS))) return Promise.resolve();
    if (this.signing && this.signing.generation === this.generation) return this.signing.p;
    const generation = this.generation;
    const p = this.signInNow(generation).finally(() => {
      if (this.signing?.p === p) this.signing = null;
    });
    this.signing = { generation, p };
    return p;
  }

  // ---- the call screen's side (`Line`) --------------------------------------

  async ready(): Promise<boolean> {
    if (!this.wanted) return false;
    if (!(await this.d.micAllowed())) return false;
    try {
      await this.signIn();
    } catch {
      return false;
    }
    if (!this.signedIn) return false;
    this.calls.ready();
    return true;
  }

  placed(callId: string): void {
    this.calls.placed(callId);
  }

  hangUp(): void {
    this.endCall('hung_up');
  }

  mute(on: boolean): void {
    (this.calls.active as LineCall | null)?.mute(on);
  }

  tone(digit: string): void {
    (this.calls.active as LineCall | null)?.tone(digit);
  }

  // ---- the ring dialog ------------------------------------------------------

  /** Answer: the microphone must be allowed, else the call is hung up (not declined). */
  async answerRing(): Promise<LineCall | null> {
    const call = this.ringing;
    if (!call) return null;
    this.stopRing();
    if (!(await this.d.micAllowed())) {
      this.hangUpIf(call, 'no_mic');
      return null;
    }
    if (this.calls.active !== call) return null;
    try {
      await call.answer();
    } catch (err) {
      this.d.report('call_app_answer', err);
      this.hangUpIf(call, 'answer_failed');
      return null;
    }
    return call;
  }

  /** Decline: the server hears it, then the line hangs up. */
  async declineRing(): Promise<void> {
    const call = this.ringing;
    if (!call) return;
    this.stopRing();
    if (call.callId) await this.d.decline(call.callId).catch((err: unknown) => this.d.report('call_decline', err));
    this.hangUpIf(call, 'declined');
  }

  // ---- inside ---------------------------------------------------------------

  private async signInNow(generation: number): Promise<void> {
    const started = this.now();
    try {
      const { token, expiry } = loginOf(await this.d.login(), this.now());
      const make = await this.d.load();
      if (this.calls.active !== null && this.client) {
        this.scheduleRefresh(BUSY_RETRY_MS);
        return;
      }
      let client: LineClient | null = null;
      client = make({ token, audio: this.d.audio(), events: this.eventsOf(() => client !== null && client === this.client) });
      try {
        await within(client.connect(), SIGN_IN_WAIT_MS, 'the phone line did not get ready in 15 s');
      } catch (err) {
        client.disconnect();
        throw err;
      }
      if (generation !== this.generation || this.calls.active !== null) {
        client.disconnect();
        if (this.client) return;
        throw new Error('calling went away while signing in');
      }
      this.client?.disconnect();
      this.client = client;
      this.expiry = expiry;
      if (this.loss && !this.inRetry) {
        this.recovered(this.retry.tries);
        this.retry.stop();
      }
      this.scheduleRefresh(Math.max(1_000, expiry - REFRESH_BEFORE_MS - this.now()));
      this.d.usage('call_app', { action: 'signed_in', waited_ms: this.now() - started });
    } catch (err) {
      this.d.report('call_app_login', err);
      // A retry counts its own failures.
      if (generation === this.generation && !this.inRetry) this.lost('FIRST_SIGN_IN_FAILED');
      throw err;
    }
  }

  private eventsOf(current: () => boolean): LineEvents {
    return {
      invite: (call) => {
        const active = this.calls.active as LineCall | null;
        if (active?.dead()) this.hangUpIf(active, 'lost');
        this.calls.invite(call);
      },
      state: (call, state) => this.stateOf(call, state),
      lost: (why) => {
        if (current()) this.lost(why);
      },
      dropped: () => {
        if (current()) this.droppedAt = this.now();
      },
      error: (err) => this.d.report('call_app_socket', err),
    };
  }

  private lost(why: string): void {
    this.expiry = null;
    if (!this.loss) this.loss = { since: this.now(), why };
    if (this.wanted) this.retry.lost(why);
  }

  private recovered(tries: number): void {
    const loss = this.loss;
    this.loss = null;
    this.d.usage('call_app', { action: 'line_recovered', why: loss?.why ?? null, tries, down_ms: loss ? this.now() - loss.since : null, dropped_ms: this.droppedMs() });
    this.droppedAt = null;
  }

  private droppedMs(): number | null {
    return this.droppedAt === null ? null : this.now() - this.droppedAt;
  }

  private scheduleRefresh(ms: number): void {
    this.stopRefresh();
    this.refreshTimer = setTimeout(() => {
      this.refreshTimer = null;
      if (!this.wanted) return;
      if (this.calls.active !== null) return this.scheduleRefresh(BUSY_RETRY_MS);
      void this.signIn(true).catch(() => {});
    }, ms);
  }

  private stopRefresh(): void {
    if (this.refreshTimer !== null) clearTimeout(this.refreshTimer);
    this.refreshTimer = null;
  }

  private stateOf(call: LineCall, state: string): void {
    if (this.calls.active !== call) return;
    if (state === 'active') {
      const cur = this.currentOf(call);
      if (cur.answeredAt !== null) return;
      cur.answeredAt = this.now();
      void this.sample(cur).then(() => this.d.usage('call_app', { action: 'answered', direction: cur.direction, call_id: call.callId, ...cur.stats }));
      cur.timer = setInterval(() => {
        if (call.dead()) this.hangUpIf(call, 'lost');
        else void this.sample(cur);
      }, STATS_MS);
      this.changed();
    } else if (state === 'hangup' || state === 'destroy' || state === 'purge') {
      this.finish(call, state);
    }
  }

  private currentOf(call: LineCall): Current {
    if (this.current?.call !== call) {
      if (this.current?.timer) clearInterval(this.current.timer);
      this.current = { call, direction: this.incoming.has(call) ? 'in' : 'out', answeredAt: null, stats: null, timer: null };
    }
    return this.current;
  }

  private async sample(cur: Current): Promise<void> {
    try {
      cur.stats = (await cur.call.stats()) ?? cur.stats;
    } catch {
      // The statistics are a nicety; a call goes on without them.
    }
  }

  private hangUpIf(call: LineCall, how: string): void {
    if (this.calls.active === call) this.endCall(how);
  }

  /** Hangs up the active call, if any, and logs how it ended. */
  private endCall(how: string): void {
    const active = this.calls.active as LineCall | null;
    this.calls.hangUp();
    if (active) this.finish(active, how);
  }

  /** The line call ended: logged once, the ring dialog closes. */
  private finish(call: LineCall, how: string): void {
    if (this.ringing === call) this.stopRing();
    if (this.calls.active === call) this.calls.ended();
    const cur = this.currentOf(call);
    if (cur.timer) clearInterval(cur.timer);
    this.current = null;
    const talk = cur.answeredAt === null ? 0 : Math.round((this.now() - cur.answeredAt) / 1000);
    this.d.usage('call_app', { action: 'ended', direction: cur.direction, call_id: call.callId, how, talk_sec: talk, cause: how, ...cur.stats });
    this.changed();
  }

  private stopRing(): void {
    this.ringing = null;
    this.d.ringer.stop();
    this.changed();
  }

  private changed(): void {
    for (const f of [...this.listeners]) f();
  }
}

let pageLine: AppLine | null = null;
const pageLineListeners = new Set<() => void>();

/** The page's line, when this page carries one. */
export function setPageLine(l: AppLine | null): void {
  pageLine = l;
  for (const f of [...pageLineListeners]) f();
}

export function onPageLine(f: () => void): () => void {
  pageLineListeners.add(f);
  return () => pageLineListeners.delete(f);
}

export function currentLine(): AppLine | null {
  return pageLine;
}
