// Still-recording watcher: from the recorded seconds and sound levels it
// decides when to ask whether the meeting goes on, when to warn before the
// length limit, and when to stop by itself. It only answers actions; the
// recording screen shows, posts and stops.

export const ASK_SILENCE_SEC = 900;
export const STOP_UNANSWERED_SEC = 1800;
export const ASK_AGAIN_SEC = 1800;
export const KEEP_QUIET_SEC = 3600;
export const FIRST_LONG_SEC = 14_400;
export const LONG_STEP_SEC = 7200;
export const OVER_AFTER_MS = 600_000;
export const OVER_FAR_SILENT_SEC = 120;
export const CAP_WARN_SEC = 600;
export const CALL_GONE_SEC = 30;
export const GAP_HEARD_SEC = 30;
export const KEEP_NEAR_CAP_SEC = 1800;

export type Surface = 'ios' | 'android' | 'macos' | 'windows' | 'linux' | 'web';

export const HEARD_LEVEL: Readonly<Record<Surface, number>> = {
  ios: 0.2,
  android: 0.2,
  macos: 0.015,
  windows: 0.015,
  linux: 0.015,
  web: 0.04,
};

/** Sound is heard when the level reaches the surface's threshold. */
export function heardLevel(surface: Surface, level: number): boolean {
  return level >= HEARD_LEVEL[surface];
}

/** The meeting side is heard: system sound recorded, above the microphone. */
export function farHeardLevel(surface: Surface, level: number, micLevel: number | null, system: boolean): boolean | undefined {
  if (!system || micLevel === null) return undefined;
  return level >= HEARD_LEVEL[surface] && level > micLevel;
}

export type Trigger = 'silence' | 'long' | 'call_ended' | 'over' | 'cap';

export interface Reading {
  sec: number;
  nowMs: number;
  heard: boolean;
  farHeard?: boolean;
  heardUntilSec?: number;
  farHeardUntilSec?: number;
  paused: boolean;
  eventEndsAtMs: number | null;
  inCall: boolean | null;
}

export type Action =
  | { kind: 'none' }
  | { kind: 'ask'; trigger: Trigger; n: number; sinceSec?: number }
  | { kind: 'stop'; why: 'cap' | 'silence'; trigger: Trigger; askedSec: number }
  | { kind: 'withdraw' };

export interface Question {
  trigger: Trigger;
  askedSec: number;
  n: number;
}

const NONE: Action = { kind: 'none' };

export class StillWatch {
  private lastHeard: number;
  private lastFar: number;
  private open: Question | null = null;
  private keptAt: number | null = null;
  private warned = false;
  private nextLong = FIRST_LONG_SEC;
  private askedOver = false;
  private stopped = false;
  private last: { sec: number; nowMs: number } | null = null;
  private callArmed = false;
  private callGoneSince: number | null = null;
  private capStep: number | null;
  private cap: number | null;
  private readonly asked = new Map<Trigger, number>();

  constructor(capHours: number | null, startSec = 0) {
    this.capStep = capHours === null ? null : capHours * 3600;
    this.cap = this.capStep;
    while (this.nextLong <= startSec) this.nextLong += LONG_STEP_SEC;
    this.lastHeard = startSec;
    this.lastFar = startSec;
  }

  private ask(trigger: Trigger, now: number, extra: { sinceSec?: number } = {}): Action {
    const n = (this.asked.get(trigger) ?? 0) + 1;
    this.asked.set(trigger, n);
    this.open = { trigger, askedSec: now, n };
    return { kind: 'ask', trigger, n, ...extra };
  }

  private stop(why: 'cap' | 'silence'): Action {
    const q = this.open!;
    this.stopped = true;
    return { kind: 'stop', why, trigger: q.trigger, askedSec: q.askedSec };
  }

  private warn(now: number): Action {
    this.warned = true;
    return this.ask('cap', now);
  }

  read(r: Reading): Action {
    if (this.stopped || r.paused) return NONE;
    const now = r.sec;
    const gap = this.last === null ? 0 : Math.max(now - this.last.sec, (r.nowMs - this.last.nowMs) / 1000);
    this.last = { sec: now, nowMs: r.nowMs };
    if (r.heard) this.lastHeard = now;
    if (r.farHeard ?? r.heard) this.lastFar = now;
    if (r.heardUntilSec !== undefined) this.lastHeard = Math.max(this.lastHeard, Math.min(now, r.heardUntilSec));
    else if (gap > GAP_HEARD_SEC) this.lastHeard = now;
    if (r.inCall === true) this.callArmed = true;
    if (r.inCall !== false) this.callGoneSince = null;
    else if (this.callGoneSince === null) this.callGoneSince = now;
    if (r.farHeardUntilSec !== undefined) this.lastFar = Math.max(this.lastFar, Math.min(now, r.farHeardUntilSec));
    else if (r.heardUntilSec === undefined && gap > GAP_HEARD_SEC) this.lastFar = now;

    if (this.cap !== null && now >= this.cap) {
      if (!this.warned) return this.warn(now);
      if (this.open?.trigger === 'cap' && now - this.open.askedSec < CAP_WARN_SEC) return NONE;
      if (!this.open) this.open = { trigger: 'cap', askedSec: now, n: this.asked.get('cap') ?? 1 };
      return this.stop('cap');
    }
    if (this.cap !== null && now >= this.cap - CAP_WARN_SEC && !this.warned) return this.warn(now);

    if (this.open) {
      if (this.open.trigger === 'cap') return NONE;
      const age = now - this.open.askedSec;
      if (age < STOP_UNANSWERED_SEC) return NONE;
      if (this.lastHeard <= this.open.askedSec) return this.stop('silence');
      return this.ask(this.open.trigger, now);
    }

    const kept = (): boolean => this.keptAt !== null && now - this.keptAt < KEEP_QUIET_SEC;
    if (now >= this.nextLong) {
      while (this.nextLong <= now) this.nextLong += LONG_STEP_SEC;
      if (!kept()) return this.ask('long', now);
    }

    let callEnded = false;
    let sinceSec = 0;
    if (this.callArmed && this.callGoneSince !== null && now - this.callGoneSince >= CALL_GONE_SEC) {
      this.callArmed = false;
      sinceSec = now - this.callGoneSince;
      callEnded = !(this.keptAt !== null && this.callGoneSince - this.keptAt < KEEP_QUIET_SEC);
    }
    if (kept()) return NONE;
    if (callEnded) return this.ask('call_ended', now, { sinceSec });
    if (now - this.lastHeard >= ASK_SILENCE_SEC) return this.ask('silence', now);
    if (!this.askedOver && r.eventEndsAtMs !== null && r.nowMs - r.eventEndsAtMs >= OVER_AFTER_MS && now - this.lastFar >= OVER_FAR_SILENT_SEC) {
      this.askedOver = true;
      return this.ask('over', now);
    }
    return NONE;
  }

  /** The user keeps recording: the question goes, and a near cap moves on. */
  keep(sec: number): Action {
    this.keptAt = sec;
    this.open = null;
    this.lastHeard = Math.max(this.lastHeard, sec);
    this.lastFar = Math.max(this.lastFar, sec);
    if (this.cap !== null && this.capStep !== null && this.cap - sec < KEEP_NEAR_CAP_SEC) {
      while (this.cap - sec < KEEP_NEAR_CAP_SEC) this.cap += this.capStep;
      this.warned = false;
    }
    return { kind: 'withdraw' };
  }

  end(): void {
    this.stopped = true;
    this.open = null;
  }

  setCap(hours: number | null): void {
    this.capStep = hours === null ? null : hours * 3600;
    this.cap = this.capStep;
    this.warned = false;
  }

  capSec(): number | null {
    return this.cap;
  }

  quietSec(sec: number): number {
    return Math.max(0, sec - this.lastHeard);
  }

  question(): Question | null {
    return this.open;
  }

  /** Where the native side must stop at the latest: the cap, or a bit past now. */
  stopFloorSec(sec: number): number | null {
    return this.cap === null ? null : Math.max(this.cap, sec + CAP_WARN_SEC);
  }
}

export interface LimitTexts {
  warnTitle: string;
  warnBody: string;
  accountWarnBody: string;
  remindTitle: string;
  remindBody: string;
}

/** The order `set_capture_limit` gets whenever the stop floor changes. */
export function floorOrder(floor: number | null, elapsed: number, limitHours: number, texts: LimitTexts): Record<string, unknown> {
  return {
    stopSec: floor === null ? null : floor + 60,
    warnSec: floor === null ? null : Math.max(elapsed, floor - CAP_WARN_SEC),
    warnTitle: texts.warnTitle,
    warnBody: texts.warnBody,
    accountSec: limitHours * 3600,
    accountWarnBody: texts.accountWarnBody,
    remindTitle: texts.remindTitle,
    remindBody: texts.remindBody,
  };
}

/** The account's limit alone (the setting changed), or only the reminder texts. */
export function accountOrder(limitHours: number, texts: LimitTexts, remindOnly = false): Record<string, unknown> {
  if (remindOnly) return { remindOnly: true, remindTitle: texts.remindTitle, remindBody: texts.remindBody };
  return {
    accountOnly: true,
    stopSec: null,
    warnSec: null,
    warnTitle: texts.warnTitle,
    warnBody: '',
    accountSec: limitHours * 3600,
    accountWarnBody: texts.accountWarnBody,
    remindTitle: texts.remindTitle,
    remindBody: texts.remindBody,
  };
}
