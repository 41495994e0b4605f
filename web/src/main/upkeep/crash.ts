// Crash summaries the native side found go to the server as error reports,
// each acknowledged only once the server took it, so each is sent once.
import { isReleaseBuild } from '../../core/platform';
import { textOf } from '../../core/page-links';

export const ANSWER_MS = 20_000;
export const NO_ANSWER = 'Desktop crash reporting did not answer in 20 seconds; kept for retry';

export interface CrashDeps {
  scan(): Promise<unknown>;
  ack(ids: string[]): Promise<unknown>;
  /** Sends one error report; true only when the server took it. */
  send(kind: string, text: string, props: Record<string, unknown>, reportId: string, build: string): Promise<boolean>;
  report(kind: string, err: unknown, props?: Record<string, unknown>): void;
  /** The running page's build. */
  build: string;
}

function within<T>(p: Promise<T>, ms: number, timers = globalThis): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const t = timers.setTimeout(() => reject(new Error(NO_ANSWER)), ms);
    p.then(
      (v) => {
        timers.clearTimeout(t);
        resolve(v);
      },
      (e: unknown) => {
        timers.clearTimeout(t);
        reject(e);
      },
    );
  });
}

interface Summary {
  id: string;
  detail: string;
  build: string;
}

function summaries(v: unknown): { reports: Summary[]; warnings: string[] } {
  const r = (v ?? {}) as { reports?: unknown; warnings?: unknown };
  const reports = Array.isArray(r.reports)
    ? r.reports.filter((x): x is Summary => !!x && typeof x.id === 'string' && typeof x.detail === 'string' && typeof x.build === 'string')
    : [];
  const warnings = Array.isArray(r.warnings) ? r.warnings.filter((w): w is string => typeof w === 'string') : [];
  return { reports, warnings };
}

export interface CrashUpkeep {
  pass(): Promise<void>;
}

export function crashUpkeep(d: CrashDeps): CrashUpkeep {
  const warned = new Set<string>();
  let running: Promise<void> | null = null;

  const once = async (): Promise<void> => {
    try {
      const { reports, warnings } = summaries(await within(d.scan(), ANSWER_MS));
      for (const w of warnings) {
        if (warned.has(w)) continue;
        warned.add(w);
        d.report('desktop_crash_scan', w);
      }
      for (const r of reports) {
        // Only release builds send; a development build neither sends nor
        // acknowledges, so its crashes stay for a build that does.
        if (!isReleaseBuild(d.build) || !isReleaseBuild(r.build)) continue;
        const text = `${r.detail}\ncrash_id=${r.id}`;
        const props = { crashed_build: r.build, crash_id: r.id, handled: false };
        const taken = await within(d.send('desktop_crash', text, props, r.id.slice(0, 16), r.build), ANSWER_MS);
        if (taken) await within(d.ack([r.id]), ANSWER_MS);
      }
    } catch (err) {
      d.report('desktop_crash_scan', textOf(err));
    }
  };

  return {
    pass() {
      running ??= once().finally(() => {
        running = null;
      });
      return running;
    },
  };
}
