// The all-day recording from the page's side: start and stop the day,
// watch it, and place every meeting the engine closes: queued for upload
// with its slice of the day's notes, created on the server, then
// acknowledged so the engine forgets it.
import { daySummary, dayLive, meetingSpans, type ClosedMeeting, type DayLive, type DaySummary } from './summary';

export const ACCOUNT_CHANGED = 'The account changed before recording began';
export const ROW_NOT_STORED = 'the queue row for a closed meeting did not reach storage';
export const PROGRESS_EVERY_MS = 30 * 60_000;

/** A timed line of the day's notes. */
export interface NoteLine {
  at: number;
  text: string;
}

export interface DayNotes {
  lines(key: string): NoteLine[];
  hasTimedLines(key: string): boolean;
}

export interface DayStore {
  read(key: string): unknown;
  write(key: string, value: unknown): boolean;
  remove(key: string): void;
}

export interface AllDayDeps {
  allDay: {
    start(payload: Record<string, unknown>): Promise<unknown>;
    stop(payload: Record<string, unknown>): Promise<unknown>;
    live(): Promise<unknown>;
    status(): Promise<unknown>;
    ack(payload: Record<string, unknown>): Promise<unknown>;
  };
  /** Queues one upload; true once its row reached storage. */
  enqueue(id: string, capture: Record<string, unknown>, opts: { owner: string | null; startedAt: string; title: string | null; notes: string }): boolean;
  createMeeting(body: Record<string, unknown>): Promise<unknown>;
  account(): string | null;
  notes: DayNotes;
  store: DayStore;
  limitHours(): number;
  devices(): { micUid: string | null; outputUid: string | null };
  heldFiles(dayKey: string): boolean;
  usage(event: string, props?: Record<string, unknown>): void;
  report(kind: string, err: unknown, facts?: Record<string, unknown>): void;
  now(): number;
  build: string;
}

export const dayKeyOf = (startedAt: number): string => `all-day:${startedAt}`;

interface Placed {
  day: number;
  meetings: Array<{ id: string; notes: string }>;
}

interface Carry {
  owner: string;
  lines: NoteLine[];
}

const mimeOf = (path: string): string => (path.toLowerCase().endsWith('.ogg') ? 'audio/ogg' : 'audio/mp4');

const textOf = (lines: readonly NoteLine[]): string => lines.map((l) => l.text).join('\n');

export class AllDay {
  summary: DaySummary | null = null;
  lastLive: { at: number; live: DayLive } | null = null;
  generation = 0;
  private startedAt: number | null = null;
  private owner: string | null = null;
  private passing: Promise<void> | null = null;
  private again = false;
  private stopping: Promise<string[]> | null = null;
  private listeners = new Set<(s: DaySummary | null) => void>();
  private told = new Set<string>();

  constructor(private readonly d: AllDayDeps) {}

  onChange(f: (s: DaySummary | null) => void): () => void {
    this.listeners.add(f);
    return () => this.listeners.delete(f);
  }

  private publish(): void {
    for (const f of this.listeners) f(this.summary);
  }

  /** The key of the running day's notes draft, once the day's start is known. */
  notesKey(): string | null {
    return this.startedAt === null ? null : dayKeyOf(this.startedAt);
  }

  async live(): Promise<DayLive> {
    const live = dayLive(await this.d.allDay.live());
    this.lastLive = { at: this.d.now(), live };
    // A day found running (at launch) is this day, so its notes have a key.
    if (live.running && live.startedAt !== undefined && this.startedAt === null) this.startedAt = live.startedAt;
    return live;
  }

  /**
   * Opening the all-day screen: a running day is attached to; else a new
   * day starts for the account that pressed Record.
   */
  async open(pressedBy: string | null): Promise<DaySummary> {
    const live = await this.live();
    if (live.running) {
      if (live.startedAt !== undefined && this.startedAt === null) this.startedAt = live.startedAt;
      this.owner ??= this.d.account();
      await this.pass();
      return this.summary ?? daySummary({ running: true });
    }
    if (this.d.account() !== pressedBy) throw new Error(ACCOUNT_CHANGED);
    return this.start();
  }

  async start(): Promise<DaySummary> {
    const owner = this.d.account();
    try {
      const answer = daySummary(
        await this.d.allDay.start({ limitSec: this.d.limitHours() * 3600, ...this.d.devices() }),
      );
      this.owner = owner;
      this.startedAt = answer.startedAt ?? this.d.now();
      this.generation++;
      this.summary = answer;
      this.d.usage('all_day_started');
      this.publish();
      return answer;
    } catch (err) {
      this.d.report('all_day_start', err);
      throw err;
    }
  }

  /** Stops the day; answers the ids of the meetings placed for it. */
  stop(): Promise<string[]> {
    this.stopping ??= this.stopOnce().finally(() => {
      this.stopping = null;
    });
    return this.stopping;
  }

  private async stopOnce(): Promise<string[]> {
    if (this.summary) this.summary = { ...this.summary, stopping: true };
    this.publish();
    const day = this.startedAt;
    const key = day === null ? null : dayKeyOf(day);
    const keepHeld = key !== null && (this.d.notes.hasTimedLines(key) || this.d.heldFiles(key) || this.carried() !== null);
    try {
      const answer = daySummary(await this.d.allDay.stop({ keepHeld }));
      this.generation++;
      await this.place(answer, false);
      this.summary = answer;
      this.countEnd(answer);
      this.publish();
      return this.placedFor(day).map((m) => m.id);
    } catch (err) {
      this.d.report('all_day_stop', err);
      if (this.summary) {
        const { stopping: _s, ...rest } = this.summary;
        this.summary = rest;
      }
      this.publish();
      throw err;
    }
  }

  /** One status pass at a time; one asked during a pass runs once more after it. */
  pass(): Promise<void> {
    if (this.passing) {
      this.again = true;
      return this.passing;
    }
    this.passing = (async () => {
      do {
        this.again = false;
        await this.passOnce();
      } while (this.again);
    })().finally(() => {
      this.passing = null;
    });
    return this.passing;
  }

  private async passOnce(): Promise<void> {
    let s: DaySummary;
    const gen = this.generation;
    try {
      s = daySummary(await this.d.allDay.status());
    } catch (err) {
      this.d.report('all_day_status', err);
      return;
    }
    if (gen !== this.generation) {
      this.again = true;
      return;
    }
    if (s.startedAt !== null && (this.startedAt === null || s.startedAt !== this.startedAt) && s.running) this.startedAt = s.startedAt;
    await this.place(s, s.running);
    this.readLog(s);
    this.progress(s);
    this.countEnd(s);
    this.summary = s;
    this.publish();
  }

  private placedFor(day: number | null): Placed['meetings'] {
    const p = this.d.store.read('nupi.allday.meetings') as Placed | null;
    return p && p.day === day && Array.isArray(p.meetings) ? p.meetings : [];
  }

  private carried(): Carry | null {
    const c = this.d.store.read('nupi.allday.carry') as Carry | null;
    return c && typeof c.owner === 'string' && Array.isArray(c.lines) && c.lines.length > 0 ? c : null;
  }

  private async place(s: DaySummary, running: boolean): Promise<void> {
    const day = this.startedAt;
    const key = day === null ? null : dayKeyOf(day);
    const all = key ? this.d.notes.lines(key) : [];
    let placed = this.placedFor(day);
    const owner = this.owner ?? this.d.account();
    for (let i = 0; i < s.closed.length; i++) {
      const m = s.closed[i] as ClosedMeeting;
      const ofToday = day !== null && m.startedAt >= day - 1000;
      let lines: NoteLine[] = [];
      if (ofToday) {
        const spans = meetingSpans(m);
        lines = all.filter((l) => spans.some(([a, b]) => l.at >= a && l.at < b));
        // A stopped day's last meeting takes the lines no meeting covered.
        if (!running && i === s.closed.length - 1) {
          const sent = new Set(placed.flatMap((p) => p.notes.split('\n')));
          for (const l of all) if (!lines.includes(l) && !sent.has(l.text) && l.at >= m.startedAt) lines.push(l);
        }
        const carry = this.carried();
        if (placed.length === 0 && carry && carry.owner === owner) {
          lines = [...carry.lines, ...lines];
          this.d.store.remove('nupi.allday.carry');
        }
      }
      const notes = textOf(lines);
      const title = day === null ? null : (this.d.store.read(`nupi.allday.name:${day}`) as string | null);
      const capture: Record<string, unknown> = {
        audio: m.path,
        fileDurationSec: m.fileDurationSec,
        wallClockSec: m.wallClockSec,
        pausedSec: 0,
        pauses: 0,
        interruptions: 0,
        mime: mimeOf(m.path),
        client: {
          build: this.d.build,
          allDay: true,
          pieces: m.pieces,
          sampleRate: m.rate,
          route: m.route,
          ...(m.micTaken !== undefined ? { micTaken: m.micTaken } : {}),
        },
      };
      const startedAt = new Date(m.startedAt).toISOString();
      if (!this.d.enqueue(m.id, capture, { owner, startedAt, title: typeof title === 'string' ? title : null, notes })) {
        this.d.report('all_day_place', new Error(ROW_NOT_STORED), { meeting: m.id });
        continue;
      }
      if (ofToday && !placed.some((p) => p.id === m.id)) {
        placed = [...placed, { id: m.id, notes }];
        this.d.store.write('nupi.allday.meetings', { day, meetings: placed } satisfies Placed);
      }
      try {
        await this.d.allDay.ack({ id: m.id });
      } catch (err) {
        this.d.report('all_day_ack', err, { meeting: m.id });
        continue;
      }
      this.d.usage('all_day_meeting_closed', { pieces: m.pieces, closed_by: m.closedBy ?? null });
      void this.d
        .createMeeting({ id: m.id, startedAt, notes, origin: 'recorded', ...(typeof title === 'string' && title ? { title } : {}) })
        .catch((err: unknown) => this.d.report('all_day_create', err, { meeting: m.id }));
    }
    if (!running && key !== null && day !== null && placed.length === 0 && all.length > 0 && owner) {
      // A day without meetings keeps its notes for the next day's first.
      this.d.store.write('nupi.allday.carry', { owner, lines: all } satisfies Carry);
    }
  }

  private readLog(s: DaySummary): void {
    const seen = (this.d.store.read('nupi.allday.logged') as { id: string | null; n: number } | null) ?? { id: null, n: 0 };
    let last = seen.id === s.logId ? seen.n : 0;
    for (const e of [...s.log].sort((a, b) => a.n - b.n)) {
      if (e.n <= last) continue;
      if (e.n > last + 1) this.d.usage('all_day_log_gap', { missing: e.n - last - 1 });
      if (e.kind === 'switch') this.d.usage('all_day_switch', { ...e });
      else if (e.kind === 'outage') this.d.usage('all_day_outage', { ...e });
      else this.d.report('all_day_fault', new Error(typeof e.text === 'string' ? e.text : 'fault'));
      last = e.n;
    }
    this.d.store.write('nupi.allday.logged', { id: s.logId, n: last });
    for (const t of s.unjournaled) {
      if (this.told.has(t)) continue;
      this.told.add(t);
      this.d.report('all_day_journal', new Error(t));
    }
  }

  private progress(s: DaySummary): void {
    if (!s.running || s.startedAt === null) return;
    const p = this.d.store.read('nupi.allday.progress') as { day: number; at: number } | null;
    const now = this.d.now();
    if (p && p.day === s.startedAt && now - p.at < PROGRESS_EVERY_MS) return;
    this.d.store.write('nupi.allday.progress', { day: s.startedAt, at: now });
    this.d.usage('all_day_progress', { kept_sec: s.keptSec, silent_sec: s.silentSec, meetings: s.meetingsClosed });
  }

  private countEnd(s: DaySummary): void {
    if (s.running || s.startedAt === null || this.d.store.read('nupi.allday.counted') === s.startedAt) return;
    if (s.endedBy === undefined && this.stopping === null) return;
    this.d.store.write('nupi.allday.counted', s.startedAt);
    this.d.usage('all_day_ended', { ended_by: s.endedBy ?? 'stop', kept_sec: s.keptSec, meetings: s.meetingsClosed });
  }
}
