// Placing a call and following it until it is final: the server rings the
// user's phone (or the in-app line), and the call screen reads the call
// again every 1.5 s. Closing the screen while the call is still being
// placed hangs it up, so no phone rings for a screen that is gone.
import { isFinal, POLL_MS, ringFor } from './phone';

export interface Call {
  id: string;
  status: string;
  to: string;
  name: string | null;
  connectedAt: string | null;
  error: string | null;
  ring: string | null;
  catchUpId: string | null;
  [field: string]: unknown;
}

/** The in-app line as the call screen uses it. */
export interface Line {
  ready(to: string, name: string | null): Promise<boolean>;
  placed(callId: string): void;
  hangUp(): void;
}

export interface PlacingDeps {
  place(body: { to: string; name: string | null; ring?: 'app' | 'phone' }): Promise<unknown>;
  read(id: string): Promise<unknown>;
  hangUp(id: string): Promise<unknown>;
  report(area: string, err: unknown): void;
  usage(name: string, props: Record<string, unknown>): void;
  /** Where the user chose to talk ("app", "phone" or none). */
  callsVia(): string | null;
  /** The in-app line, when this page can carry one. */
  line: Line | null;
  onChange(call: Call | null, failed: string | null): void;
}

export function callOf(v: unknown): Call | null {
  const o = typeof v === 'object' && v !== null ? (v as Record<string, unknown>) : {};
  const c = typeof o.call === 'object' && o.call !== null ? (o.call as Record<string, unknown>) : null;
  if (!c || typeof c.id !== 'string' || typeof c.status !== 'string') return null;
  const s = (x: unknown) => (typeof x === 'string' ? x : null);
  return { ...c, id: c.id, status: c.status, to: s(c.to) ?? '', name: s(c.name), connectedAt: s(c.connectedAt), error: s(c.error), ring: s(c.ring), catchUpId: s(c.catchUpId) };
}

export class Placing {
  call: Call | null = null;
  fellBack = false;
  /** The call's voice goes through the in-app line. */
  viaLine = false;
  private closed = false;
  /** A hang-up is on its way: a read answered meanwhile is stale. */
  private hanging = false;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly d: PlacingDeps) {}

  async place(to: string, name: string | null): Promise<void> {
    const useLine = this.d.line !== null && this.d.callsVia() === 'app';
    let ready = false;
    if (useLine) {
      ready = await this.d.line!.ready(to, name).catch(() => false);
      this.fellBack = !ready;
    }
    const ring = ringFor(ready, this.d.callsVia());
    try {
      let answer: unknown;
      try {
        answer = await this.d.place(ring === undefined ? { to, name } : { to, name, ring });
      } catch (err) {
        // An error answer that carries a call is that call.
        const held = callOf((err as { detail?: unknown })?.detail);
        if (!held) throw err;
        answer = { call: held };
      }
      const call = callOf(answer);
      if (!call) throw new Error('the server answered no call');
      if (useLine && (call.ring !== 'app' || isFinal(call.status))) this.d.line!.hangUp();
      else if (useLine) {
        this.viaLine = true;
        this.d.line!.placed(call.id);
      }
      if (this.closed) {
        if (!isFinal(call.status)) await this.hangUp(call);
        return;
      }
      this.call = call;
      this.d.usage('call_app', { action: 'placed', ring: call.ring ?? 'legacy', fell_back: this.fellBack, call_id: call.id, status: call.status });
      this.d.onChange(call, null);
      if (!isFinal(call.status)) this.follow();
    } catch (err) {
      this.d.report('call_place', err);
      this.d.line?.hangUp();
      if (!this.closed) this.d.onChange(null, err instanceof Error ? err.message : String(err));
    }
  }

  /** Follows a call answered on the in-app line. */
  async watch(id: string): Promise<void> {
    this.viaLine = true;
    try {
      const call = callOf(await this.d.read(id));
      if (!call) throw new Error('the server answered no call');
      if (this.closed) return;
      this.call = call;
      this.d.onChange(call, null);
      if (!isFinal(call.status)) this.follow();
    } catch (err) {
      this.d.report('call_follow', err);
      if (!this.closed) this.d.onChange(null, err instanceof Error ? err.message : String(err));
    }
  }

  /** The screen closed: a call not final yet is hung up. */
  async close(): Promise<void> {
    this.closed = true;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    if (this.call && !isFinal(this.call.status)) await this.hangUp(this.call);
  }

  /** The end button: hangs up and shows the call's new state. */
  async end(): Promise<void> {
    if (!this.call || isFinal(this.call.status)) return this.close();
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.hanging = true;
    try {
      await this.hangUp(this.call, true);
    } finally {
      this.hanging = false;
    }
    // Still active (the hang-up failed or the server holds on): keep following.
    if (!this.closed && this.call && !isFinal(this.call.status) && this.timer === null) this.follow();
  }

  private async hangUp(call: Call, show = false): Promise<void> {
    this.d.line?.hangUp();
    try {
      const next = callOf(await this.d.hangUp(call.id));
      if (show && next && !this.closed) {
        this.call = next;
        this.d.onChange(next, null);
      }
    } catch (err) {
      this.d.report('call_hangup', err);
    }
  }

  private follow(): void {
    this.timer = setTimeout(() => void this.poll(), POLL_MS);
  }

  private async poll(): Promise<void> {
    this.timer = null;
    const was = this.call;
    if (this.closed || !was) return;
    try {
      const next = callOf(await this.d.read(was.id));
      if (this.closed || this.hanging) return;
      if (!next) throw new Error('the server answered no call');
      // A connected call may come back without its catch-up recording for a moment.
      if (next.catchUpId === null && was.catchUpId !== null && next.status === 'connected') next.catchUpId = was.catchUpId;
      if (next.status !== was.status) this.d.usage('call_screen', { action: 'state', status: next.status, call_id: next.id });
      this.call = next;
      this.d.onChange(next, null);
      if (isFinal(next.status)) return;
    } catch (err) {
      this.d.report('call_follow', err);
    }
    if (!this.closed) this.follow();
  }
}
