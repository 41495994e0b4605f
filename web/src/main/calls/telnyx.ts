// The in-app line on the telephony provider's browser client. The client's
// class comes in from outside (the loader imports it on first use), so this
// file carries none of it and the tests stand a small class in.
import type { LineCall, LineEvents, LineStats, MakeLineClient } from './app-line';

/** A call as the provider's client hands it out. */
export interface SdkCall {
  state: string;
  direction?: string;
  options?: { customHeaders?: Array<{ name: string; value: string }> };
  peer?: { instance?: { connectionState?: string } | null } | null;
  answer(): Promise<void> | void;
  hangup(): Promise<void> | void;
  muteAudio(): void;
  unmuteAudio(): void;
  dtmf(digits: string): void;
  /** Calls back with each statistics entry of the peer connection, every few seconds, until the call ends. */
  getStats(callback: (entry: Record<string, unknown>) => void, constraints: unknown): void;
}

export interface SdkClient {
  remoteElement?: unknown;
  connect(): Promise<void> | void;
  disconnect(): Promise<void> | void;
  on(event: string, f: (payload: unknown) => void): unknown;
  off(event: string, f?: (payload: unknown) => void): unknown;
}

export type SdkClientClass = new (options: { login_token: string }) => SdkClient;

/** Errors after which the client does not sign itself in again. */
const LOST = new Set(['WEBSOCKET_CONNECTION_FAILED', 'RECONNECTION_EXHAUSTED', 'LOGIN_FAILED', 'INVALID_CREDENTIALS', 'AUTHENTICATION_REQUIRED']);
/** Errors of the socket or the network that the client may ride out. */
const DROPS = new Set(['WEBSOCKET_ERROR', 'NETWORK_OFFLINE']);
const ENDS = new Set(['hangup', 'destroy', 'purge']);
/** The client samples every 2 s; a first sample waits a little longer. */
const FIRST_STATS_WAIT_MS = 3_000;

type ErrorEvent = { error?: { name?: unknown; message?: unknown } | null; recoverable?: unknown; name?: unknown };

function errorName(ev: unknown): string | null {
  const e = (typeof ev === 'object' && ev !== null ? ev : {}) as ErrorEvent;
  const name = typeof e.error === 'object' && e.error !== null ? e.error.name : e.name;
  return typeof name === 'string' ? name : null;
}

function header(call: SdkCall, name: string): string | null {
  const want = name.toLowerCase();
  const h = (call.options?.customHeaders ?? []).find((x) => typeof x?.name === 'string' && x.name.toLowerCase() === want);
  return typeof h?.value === 'string' && h.value !== '' ? h.value : null;
}

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

/** Codec, loss, jitter and round-trip time from one round of statistics entries. */
export function statsOf(entries: Iterable<Record<string, unknown>>): LineStats | null {
  const byId = new Map<unknown, Record<string, unknown>>();
  const all = [...entries];
  for (const e of all) byId.set(e.id, e);
  const inbound = all.find((e) => e.type === 'inbound-rtp' && (e.kind ?? e.mediaType) === 'audio');
  const remote = all.find((e) => e.type === 'remote-inbound-rtp' && (e.kind ?? e.mediaType) === 'audio');
  const pair = all.find((e) => e.type === 'candidate-pair' && e.nominated === true && e.state === 'succeeded');
  if (!inbound && !remote && !pair) return null;
  const mime = inbound ? byId.get(inbound.codecId)?.mimeType : undefined;
  return {
    codec: typeof mime === 'string' ? mime.replace(/^audio\//i, '').toLowerCase() : null,
    packetsLost: num(inbound?.packetsLost),
    jitter: num(inbound?.jitter),
    rtt: num(remote?.roundTripTime) ?? num(pair?.currentRoundTripTime),
  };
}

class Call implements LineCall {
  readonly callId: string | null;
  readonly kind: string | null;
  readonly from: string | null;
  readonly name: string | null;
  /** The client told of a peer connection failure while this call ran. */
  failed = false;
  private entries: Map<unknown, Record<string, unknown>> | null = null;
  private waiting: Array<(s: LineStats | null) => void> = [];
  private flushing = false;

  constructor(
    readonly sdk: SdkCall,
    private readonly events: LineEvents,
  ) {
    this.callId = header(sdk, 'X-Nupi-Call');
    this.kind = header(sdk, 'X-Nupi-Kind');
    this.from = header(sdk, 'X-Nupi-From');
    this.name = header(sdk, 'X-Nupi-Name');
  }

  async answer(): Promise<void> {
    await this.sdk.answer();
  }

  hangUp(): void {
    attempt(() => this.sdk.hangup(), (err) => this.events.error(err));
  }

  mute(on: boolean): void {
    if (on) this.sdk.muteAudio();
    else this.sdk.unmuteAudio();
  }

  tone(digit: string): void {
    this.sdk.dtmf(digit);
  }

  stats(): Promise<LineStats | null> {
    if (this.entries === null) {
      this.entries = new Map();
      const entries = this.entries;
      // One subscription per call: the client keeps every callback it is given.
      this.sdk.getStats((e) => {
        entries.set(e?.id ?? e?.type, e);
        // The entries of one round come together; the waiters get the whole round.
        if (this.flushing) return;
        this.flushing = true;
        queueMicrotask(() => {
          this.flushing = false;
          const s = statsOf(entries.values());
          for (const f of this.waiting.splice(0)) f(s);
        });
      }, null);
    }
    if (this.entries.size > 0) return Promise.resolve(statsOf(this.entries.values()));
    return new Promise((resolve) => {
      const waiter = (s: LineStats | null) => {
        clearTimeout(timer);
        resolve(s);
      };
      const timer = setTimeout(() => {
        this.waiting = this.waiting.filter((f) => f !== waiter);
        resolve(null);
      }, FIRST_STATS_WAIT_MS);
      this.waiting.push(waiter);
    });
  }

  dead(): boolean {
    const state = this.sdk.peer?.instance?.connectionState;
    return typeof state === 'string' ? state === 'failed' : this.failed;
  }
}

// A client call fails by throwing or by a promise that rejects: either way
// the failure goes to `failed`.
function attempt(f: () => unknown, failed: (err: unknown) => void): void {
  try {
    void Promise.resolve(f()).catch(failed);
  } catch (err) {
    failed(err);
  }
}

/** The line's client made of the provider's client class. */
export function providerLine(Sdk: SdkClientClass): MakeLineClient {
  return ({ token, audio, events }) => {
    const calls = new Map<SdkCall, Call>();
    let ready: { resolve(): void; reject(err: Error): void } | null = null;
    let isReady = false;
    const sdk = new Sdk({ login_token: token });
    if (audio) sdk.remoteElement = audio;

    const onReady = () => {
      isReady = true;
      ready?.resolve();
      ready = null;
    };
    const onError = (ev: unknown) => {
      const inner = (ev as ErrorEvent | null)?.error;
      events.error(typeof inner === 'object' && inner !== null ? inner : ev);
      const name = errorName(ev);
      if (name === null) return;
      if (LOST.has(name) && (ev as ErrorEvent).recoverable !== true) {
        if (isReady) events.lost(name);
        else ready?.reject(new Error(`the phone line did not sign in: ${name}`));
        ready = null;
      } else if (DROPS.has(name)) {
        events.dropped();
      }
    };
    const onClose = () => events.dropped();
    const onNotification = (payload: unknown) => {
      const n = payload as { type?: unknown; call?: SdkCall | null; error?: unknown } | null;
      if (n?.type === 'peerConnectionFailureError') {
        // The client names no call here: the line carries one at a time.
        for (const c of calls.values()) c.failed = true;
        return;
      }
      if (n?.type === 'userMediaError') return events.error(n.error ?? new Error('the microphone could not be opened'));
      const sdkCall = n?.call;
      if (n?.type !== 'callUpdate' || !sdkCall) return;
      let call = calls.get(sdkCall);
      if (!call) {
        // Calls reach this page only as invitations; the line places none itself.
        if (sdkCall.direction !== 'inbound' || sdkCall.state !== 'ringing') return;
        call = new Call(sdkCall, events);
        calls.set(sdkCall, call);
        return events.invite(call);
      }
      if (ENDS.has(sdkCall.state)) calls.delete(sdkCall);
      events.state(call, sdkCall.state);
    };
    const handlers: Array<[string, (p: unknown) => void]> = [
      ['telnyx.ready', onReady],
      ['telnyx.error', onError],
      ['telnyx.socket.close', onClose],
      ['telnyx.socket.error', onClose],
      ['telnyx.notification', onNotification],
    ];
    for (const [name, f] of handlers) sdk.on(name, f);

    return {
      connect: () =>
        new Promise<void>((resolve, reject) => {
          if (isReady) return resolve();
          ready = { resolve, reject };
          attempt(
            () => sdk.connect(),
            (err) => {
              ready?.reject(err instanceof Error ? err : new Error(String(err)));
              ready = null;
            },
          );
        }),
      disconnect: () => {
        ready = null;
        for (const [name, f] of handlers) sdk.off(name, f);
        calls.clear();
        // Going away anyway.
        attempt(
          () => sdk.disconnect(),
          () => {},
        );
      },
    };
  };
}
