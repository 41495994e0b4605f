// Sends journalled dictations with their audio to their accounts, deletes on
// the server what the user deleted, marks each outcome back in the journal
// and backs off while the server or the network fails. The journal is the
// only record of what was sent: nothing here is stored.
import { ApiError, NO_KEY_ACCOUNT, apiRequestAs } from '../../core/api';
import { apiPath } from '../../core/paths';
import { invokeCommand, type Invoke, type Measured } from '../../shell/commands';

export const FIRST_BACKOFF_MS = 30_000;
export const MAX_BACKOFF_MS = 1_800_000;

export interface UploadDeps {
  invoke: Invoke;
  report(area: string, err: unknown, facts?: Record<string, unknown>): void;
  usage(name: string, props: Record<string, unknown>): void;
  /** A request as the given account (the API client's `apiRequestAs`). */
  requestAs?: typeof apiRequestAs;
  now?: () => number;
}

interface Unsent {
  id: string;
  user: string;
  audio?: string | null;
  saidAt?: string;
  heard?: unknown;
  pasted?: unknown;
  language?: unknown;
  ms?: unknown;
  waitMs?: unknown;
  cleanup?: unknown;
  tripped?: unknown;
  outcome?: unknown;
  transcription?: unknown;
}

interface Pending {
  deletes?: Array<{ id: string; user: string | null }>;
  unsent?: Unsent[];
  nextDueMs?: number | null;
}

// This loop's own rule: a refusal below 500 that waiting cannot mend. 403 may
// be a passing state of the account here, unlike in the core's rule.
const PASSING = new Set([401, 403, 408, 425, 429]);

export function isRefusedForGood(err: unknown): err is ApiError {
  return err instanceof ApiError && err.status < 500 && !PASSING.has(err.status);
}

const noKey = (err: unknown): boolean => err instanceof Error && err.message === NO_KEY_ACCOUNT;

class Stop extends Error {}

export class DictationUploads {
  private running = false;
  private again = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private dueAt = 0;
  private backoff = FIRST_BACKOFF_MS;
  private readonly waiters = new Map<string, (sent: boolean) => void>();
  private readonly requestAs: typeof apiRequestAs;
  private readonly now: () => number;
  private passDone: Promise<void> = Promise.resolve();

  constructor(private readonly d: UploadDeps) {
    this.requestAs = d.requestAs ?? apiRequestAs;
    this.now = d.now ?? Date.now;
  }

  /** For tests: the delay the next back-off will use. */
  get backoffMs(): number {
    return this.backoff;
  }

  /** When the next pass is due (epoch ms), or null. */
  get nextPassAt(): number | null {
    return this.timer === null ? null : this.dueAt;
  }

  /** Arranges a pass after `delayMs`; an earlier arrangement stands. */
  schedule(delayMs = 0): void {
    const at = this.now() + Math.max(0, delayMs);
    if (this.timer !== null && this.dueAt <= at) return;
    if (this.timer !== null) clearTimeout(this.timer);
    this.dueAt = at;
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.pass();
    }, Math.max(0, delayMs));
  }

  /**
   * Settles a rescued dictation in the journal and waits until the loop has
   * sent it with its audio (true), or it was refused, gone, the settle
   * failed, or `limitMs` passed (false).
   */
  settleAndWait(id: string, user: string, measured: Measured, limitMs: number): Promise<boolean> {
    this.waiters.get(id)?.(false);
    const sent = new Promise<boolean>((resolve) => {
      const t = setTimeout(() => done(false), limitMs);
      const done = (v: boolean): void => {
        clearTimeout(t);
        if (this.waiters.get(id) === done) this.waiters.delete(id);
        resolve(v);
      };
      this.waiters.set(id, done);
    });
    invokeCommand(this.d.invoke, 'dictation_settled', { id, user, measured }).then(
      () => this.schedule(0),
      (err) => {
        this.d.report('dictation_settle_history', err);
        this.resolve(id, false);
      },
    );
    return sent;
  }

  private resolve(id: string, sent: boolean): void {
    this.waiters.get(id)?.(sent);
  }

  /** Runs a pass now, or one more right after the running one. */
  pass(): Promise<void> {
    if (this.running) {
      this.again = true;
      return this.passDone;
    }
    this.running = true;
    this.passDone = this.run().finally(() => (this.running = false));
    return this.passDone;
  }

  private async run(): Promise<void> {
    do {
      this.again = false;
      let failed = false;
      let next: number | null = null;
      try {
        const pending = ((await invokeCommand(this.d.invoke, 'dictation_unsent')) ?? {}) as Pending;
        await this.deletes(pending.deletes ?? []);
        failed = !(await this.uploads(pending.unsent ?? []));
        next = typeof pending.nextDueMs === 'number' ? pending.nextDueMs : null;
      } catch (err) {
        if (!(err instanceof Stop)) this.d.report('dictation_upload_read', err);
        failed = true;
      }
      if (failed) {
        this.schedule(this.backoff);
        this.backoff = Math.min(this.backoff * 2, MAX_BACKOFF_MS);
        // A pass asked for meanwhile waits for the back-off too.
        this.again = false;
        return;
      }
      this.backoff = FIRST_BACKOFF_MS;
      if (next !== null) this.schedule(Math.max(1_000, next - this.now() + 1_000));
    } while (this.again);
  }

  private async mark(id: string, kind: string): Promise<void> {
    try {
      await invokeCommand(this.d.invoke, 'dictation_mark', { id, kind });
    } catch (err) {
      this.d.report('dictation_upload_mark', err, { kind });
    }
  }

  /** The row's server path; null (reported) for an id no path can hold, which no later pass could send either. */
  private pathOf(id: string, what: string): string | null {
    try {
      return apiPath('dictation', { id });
    } catch (err) {
      this.d.report(what, err, { status: null });
      return null;
    }
  }

  private async deletes(list: NonNullable<Pending['deletes']>): Promise<void> {
    for (const del of list) {
      if (!del.user) {
        await this.mark(del.id, 'unsent');
        continue;
      }
      const path = this.pathOf(del.id, 'dictation_unsend');
      if (path === null) {
        await this.mark(del.id, 'unsent');
        continue;
      }
      try {
        await this.requestAs(del.user, path, { method: 'DELETE' });
      } catch (err) {
        if (noKey(err)) continue;
        if (!isRefusedForGood(err)) {
          this.d.report('dictation_unsend', err, { status: err instanceof ApiError ? err.status : null });
          throw new Stop();
        }
        this.d.report('dictation_unsend', err, { status: err.status });
      }
      await this.mark(del.id, 'unsent');
    }
  }

  /** False when the pass has to back off. */
  private async uploads(list: Unsent[]): Promise<boolean> {
    let ok = true;
    for (const u of list) {
      let audio: string | null = null;
      if (u.audio) {
        try {
          audio = (await invokeCommand(this.d.invoke, 'dictation_sound', { audio: u.audio })) ?? null;
        } catch (err) {
          this.d.report('dictation_upload_sound', err);
          ok = false;
          continue;
        }
      }
      const body = {
        saidAt: u.saidAt,
        heard: u.heard,
        pasted: u.pasted,
        language: u.language,
        ms: u.ms,
        waitMs: u.waitMs ?? null,
        cleanup: u.cleanup ?? null,
        tripped: u.tripped ?? null,
        outcome: u.outcome ?? null,
        audio,
        transcription: u.transcription,
        surface: 'linux',
      };
      const path = this.pathOf(u.id, 'dictation_upload');
      if (path === null) {
        await this.mark(u.id, 'refused');
        this.resolve(u.id, false);
        continue;
      }
      const began = this.now();
      try {
        const answer = await this.requestAs<{ audio?: unknown }>(u.user, path, {
          method: 'PUT',
          body: JSON.stringify(body),
        });
        await this.mark(u.id, 'uploaded');
        const kept = answer?.audio === true;
        this.resolve(u.id, kept);
        const said = u.saidAt ? Date.parse(u.saidAt) : NaN;
        this.d.usage('dictation_upload', {
          ok: true,
          audio: kept,
          kib: audio === null ? 0 : Math.round((audio.length * 3) / 4 / 1024),
          ms: u.ms ?? null,
          uploadMs: this.now() - began,
          ageS: Number.isFinite(said) ? Math.round((this.now() - said) / 1000) : null,
        });
      } catch (err) {
        if (noKey(err)) continue;
        if (err instanceof ApiError && err.status === 410) {
          await this.mark(u.id, 'gone');
          this.resolve(u.id, false);
          this.d.usage('dictation_upload', { ok: false, why: 'gone' });
          continue;
        }
        if (isRefusedForGood(err)) {
          this.d.report('dictation_upload', err, { status: err.status });
          await this.mark(u.id, 'refused');
          this.resolve(u.id, false);
          continue;
        }
        this.d.report('dictation_upload', err, { status: err instanceof ApiError ? err.status : null });
        throw new Stop();
      }
    }
    return ok;
  }
}
