// The package manager replaces nupi's files while the old copy runs; this
// watch offers a relaunch once nothing holds the program: a first look
// 8 s after start, then every minute.

export const FIRST_PASS_MS = 8_000;
export const PASS_EVERY_MS = 60_000;

export interface IdleHolds {
  recording?: unknown;
  handover?: unknown;
  window?: unknown;
  rustArmed?: unknown;
  dictation?: unknown;
  sealed?: unknown;
}

/** Idle only when each of these is exactly false; `window` and `rustArmed` are not looked at. */
export function isIdle(h: unknown): boolean {
  if (h === null || typeof h !== 'object') return false;
  const r = h as IdleHolds;
  return r.recording === false && r.handover === false && r.dictation === false && r.sealed === false;
}

export interface UpdateBar {
  tell(text: string): void;
  offer(text: string, button: string, action: () => void): void;
}

export interface WatchDeps {
  idleHolds(): Promise<unknown>;
  bundleReplaced(): Promise<unknown>;
  showWindow(): Promise<unknown>;
  requestRestart(): Promise<unknown>;
  bar: UpdateBar;
  texts: { ready(version: string): string; relaunch: string; failed(version: string): string };
  usage(event: string, props: Record<string, unknown>): void;
  report(kind: string, err: unknown, props: Record<string, unknown>): void;
  flush(): Promise<void>;
  surface: string;
  build: string;
}

export interface UpdateWatch {
  pass(): Promise<void>;
  relaunch(version: string): Promise<void>;
  stop(): void;
  offered(): string | null;
}

export function watchUpdates(d: WatchDeps, timers: { setTimeout: typeof setTimeout; setInterval: typeof setInterval; clearTimeout: typeof clearTimeout; clearInterval: typeof clearInterval } = globalThis): UpdateWatch {
  let offered: string | null = null;
  let busy = false;
  let reported = false;

  const relaunch = async (version: string): Promise<void> => {
    await d.flush().catch(() => {});
    d.usage('desktop_update_restarted', { version, surface: d.surface, build: d.build });
    try {
      await d.requestRestart();
    } catch (err) {
      d.report('update_restart', err, { version });
      d.bar.tell(d.texts.failed(version));
    }
  };

  const pass = async (): Promise<void> => {
    if (busy) return;
    busy = true;
    try {
      if (!isIdle(await d.idleHolds())) return;
      const v = await d.bundleReplaced();
      if (typeof v !== 'string' || v === '' || v === offered) return;
      // Asked again: a recording may have begun while the version was read.
      if (!isIdle(await d.idleHolds())) return;
      d.bar.offer(d.texts.ready(v), d.texts.relaunch, () => void relaunch(v));
      await d.showWindow();
      offered = v;
      d.usage('desktop_bundle_replaced', { version: v, surface: d.surface, build: d.build });
      reported = false;
    } catch (err) {
      if (!reported) {
        reported = true;
        d.report('linux_update_ready', err, { surface: d.surface, build: d.build });
      }
    } finally {
      busy = false;
    }
  };

  let every: ReturnType<typeof setInterval> | null = null;
  const first = timers.setTimeout(() => {
    void pass();
    every = timers.setInterval(() => void pass(), PASS_EVERY_MS);
  }, FIRST_PASS_MS);

  return {
    pass,
    relaunch,
    offered: () => offered,
    stop() {
      timers.clearTimeout(first);
      if (every !== null) timers.clearInterval(every);
    },
  };
}
