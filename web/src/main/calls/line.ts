// The in-app line's side of the call logic, on whatever client carries it:
// which invitations it takes, and how it signs in again after a loss.
import { ANSWER_WINDOW_MS, decideInvite, retryDelay } from './phone';

export const BUSY_RETRY_MS = 60_000;

/** An invitation on the line, with the headers the server set. */
export interface Invite {
  callId: string | null;
  kind: string | null;
  from: string | null;
  name: string | null;
  answer(): Promise<void>;
  hangUp(): void;
}

export interface LineDeps {
  recording(): boolean;
  usage(name: string, props: Record<string, unknown>): void;
  report(area: string, err: unknown): void;
  /** Opens the ring dialog for a call to the user's product number. */
  ring(inv: Invite): void;
  now?: () => number;
}

export class LineCalls {
  active: Invite | null = null;
  private held: Invite | null = null;
  private placedId: string | null = null;
  private windowEnd: number | null = null;
  private readonly now: () => number;

  constructor(private readonly d: LineDeps) {
    this.now = d.now ?? (() => Date.now());
  }

  /** A call is about to be placed through the line. */
  ready(): void {
    this.placedId = null;
    this.windowEnd = this.now() + ANSWER_WINDOW_MS;
  }

  /** The server answered the placing: a held invitation of that call is answered. */
  placed(id: string): void {
    this.placedId = id;
    const held = this.held;
    this.held = null;
    if (!held) return;
    if (held.callId === id && this.active === null) this.take(held);
    else this.refuse(held, 'not_ours');
  }

  invite(inv: Invite): void {
    const choice = decideInvite(inv, {
      callActive: this.active !== null,
      recording: this.d.recording(),
      windowEnd: this.windowEnd,
      placedId: this.placedId,
      now: this.now(),
    });
    switch (choice.act) {
      case 'refuse':
        return this.refuse(inv, choice.why);
      case 'ring':
        this.active = inv;
        this.d.usage('call_app', { action: 'rang', call_id: inv.callId });
        return this.d.ring(inv);
      case 'hold':
        this.held?.hangUp();
        this.held = inv;
        return;
      case 'answer':
        return this.take(inv);
    }
  }

  ended(): void {
    this.active = null;
  }

  /** Hangs up whatever the line holds or carries; the answer window closes. */
  hangUp(): void {
    const calls = [this.held, this.active];
    this.held = null;
    this.active = null;
    this.windowEnd = null;
    for (const c of calls) c?.hangUp();
  }

  private take(inv: Invite): void {
    this.active = inv;
    this.windowEnd = null;
    inv.answer().catch((err) => this.d.report('call_app_answer', err));
  }

  private refuse(inv: Invite, why: string): void {
    this.d.usage('call_app', { action: 'refused_invite', why });
    inv.hangUp();
  }
}

/** Signs the line in again after a loss, backing off, never during a call. */
export class LineRetry {
  tries = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly d: {
      signIn(): Promise<void>;
      callActive(): boolean;
      wanted(): boolean;
      usage(name: string, props: Record<string, unknown>): void;
    },
  ) {}

  lost(why: string): void {
    if (this.timer !== null) return;
    if (this.tries === 0) this.d.usage('call_app', { action: 'line_lost', why });
    this.schedule(retryDelay(this.tries));
  }

  stop(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.tries = 0;
  }

  private schedule(ms: number): void {
    // One timer at most, also when a loss is told while a retry runs.
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.retry(), ms);
  }

  private async retry(): Promise<void> {
    this.timer = null;
    if (!this.d.wanted()) return this.stop();
    if (this.d.callActive()) return this.schedule(BUSY_RETRY_MS);
    try {
      await this.d.signIn();
      this.d.usage('call_app', { action: 'line_recovered', tries: this.tries });
      this.tries = 0;
    } catch {
      this.tries += 1;
      this.schedule(retryDelay(this.tries));
    }
  }
}
