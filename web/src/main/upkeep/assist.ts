// Measurements of finished live-assist sessions: counted as usage events,
// reported when the live copy lost something, then acknowledged so each is
// counted once.
import { textOf } from '../../core/page-links';

export const PASS_EVERY_MS = 60_000;
export const ASSIST_LOST =
  'The live copy retried, its last seconds were not handed over, or Stop could not reach the server; see session measurements';

export interface AssistDeps {
  /** "plugin:capture|live_assist" with the payload given. */
  liveAssist(payload: Record<string, unknown>): Promise<unknown>;
  signedIn(): { account: string; token: string } | null;
  usageOn(): boolean;
  usage(event: string, props: Record<string, unknown>): void;
  report(kind: string, err: unknown): void;
}

let lastAt = 0;
/** A strictly increasing clock value for live-assist stops and orders. */
export function assistAt(now = Date.now()): number {
  lastAt = Math.max(now, lastAt + 1);
  return lastAt;
}

interface Summary {
  id: string;
  account?: unknown;
  failures?: unknown;
  script_probe_failures?: unknown;
  ended?: unknown;
  [k: string]: unknown;
}

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function lostSomething(s: Summary): boolean {
  return num(s.failures) - num(s.script_probe_failures) > 0 || s.ended === 'stop_cut' || s.ended === 'stop_unsaid';
}

export interface AssistUpkeep {
  pass(): Promise<void>;
  /** On sign-out and account switch. */
  endSession(): Promise<void>;
}

export function assistUpkeep(d: AssistDeps): AssistUpkeep {
  let running: Promise<void> | null = null;

  const once = async (): Promise<void> => {
    if (!d.usageOn()) return;
    const who = d.signedIn();
    if (!who) return;
    try {
      const answer = (await d.liveAssist({ config: null, take: true, account: who.account })) as { summaries?: unknown } | null;
      const now = d.signedIn();
      // Read for one account, signed out or switched since: not ours to acknowledge.
      if (!now || now.account !== who.account || now.token !== who.token) return;
      const list = Array.isArray(answer?.summaries) ? (answer.summaries as unknown[]) : [];
      const mine = list.filter((s): s is Summary => !!s && typeof (s as Summary).id === 'string' && (s as Summary).account === who.account);
      if (mine.length === 0) return;
      for (const s of mine) {
        d.usage('desktop_live_assist_session', { ...s });
        if (lostSomething(s)) d.report('desktop_live_assist', ASSIST_LOST);
      }
      await d.liveAssist({ config: null, take: false, account: who.account, ack: mine.map((s) => s.id) });
    } catch (err) {
      d.report('desktop_assist_metrics', textOf(err));
    }
  };

  return {
    pass() {
      running ??= once().finally(() => {
        running = null;
      });
      return running;
    },
    async endSession() {
      try {
        await d.liveAssist({ config: null, take: false, at: assistAt() });
      } catch (err) {
        d.report('desktop_assist_session_end', textOf(err));
      }
    },
  };
}
