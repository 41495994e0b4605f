// The main window's router: one screen mounted at a time in the main area,
// the settings screen in the overlay when the window is wide, and the
// recording entry that never starts two recordings. View-free: the shell
// draws what it holds and calls these operations.
import type { ComponentChild } from 'preact';
import { placeNamed, type Place } from './places';

export type ScreenName =
  | 'meetings'
  | 'record'
  | 'meeting'
  | 'profile'
  | 'people'
  | 'person'
  | 'scripts'
  | 'assistant'
  | 'ask'
  | 'brief'
  | 'talk'
  | 'calls'
  | 'call'
  | 'phone'
  | 'watch-connect'
  | 'shared'
  | 'signin'
  | 'calendar-welcome'
  | 'fatal'
  | 'apps';

export type RailPlace = 'meetings' | 'people' | 'scripts' | 'profile';

export interface ScreenRecord {
  name: ScreenName;
  node: ComponentChild;
  /** Called when the screen is left. */
  stop?: () => void;
  meetingId?: string;
  personId?: string;
  /** Where the user came from, for the back button. */
  from?: ScreenName;
}

/** The place highlighted for a screen, or none. */
export function placeOf(name: ScreenName): RailPlace | null {
  switch (name) {
    case 'meetings':
    case 'meeting':
    case 'shared':
    case 'assistant':
    case 'apps':
      return 'meetings';
    case 'person':
    case 'people':
      return 'people';
    case 'scripts':
      return 'scripts';
    case 'profile':
      return 'profile';
    default:
      return null;
  }
}

export interface BriefEvent {
  id: string;
  title?: string;
  startsAt?: string;
}

/** What a screen is built from. */
export type ScreenArgs =
  | { name: 'meetings'; search: boolean }
  | { name: 'record' }
  | { name: 'meeting'; id: string }
  | { name: 'profile'; place: Place | null; inOverlay: boolean }
  | { name: 'people' }
  | { name: 'person'; id: string }
  | { name: 'scripts' }
  | { name: 'assistant' }
  | { name: 'ask'; question: string | null }
  | { name: 'brief'; event: BriefEvent }
  | { name: 'talk' }
  | { name: 'calls' }
  | { name: 'call'; to: string; contact: string | null; answered?: string }
  | { name: 'phone' }
  | { name: 'watch-connect' }
  | { name: 'shared'; id: string }
  | { name: 'signin'; error: string | null }
  | { name: 'calendar-welcome' }
  | { name: 'fatal'; title: string; hint: string };

export type RecordEntry = 'shown' | 'already_open' | 'already_starting' | 'signed_out' | 'gave_up';

export interface RecordPress {
  /** Told when the press did not start anything. */
  skipped?(why: 'already_open' | 'already_starting' | 'signed_out' | 'gave_up'): void;
  title?: string | null;
}

export interface RouterDeps {
  build(args: ScreenArgs, nav: Router): ScreenRecord;
  usage(event: string, props: Record<string, unknown>): void;
  /** The window is wide enough for the overlay and the ask panel. */
  wide(): boolean;
  /** The recording screen is built (a recording runs or its outcome shows). */
  recordBuilt(): boolean;
  /** The recorder's status within its limit (null: not recording or no answer). */
  recorderStatus(): Promise<unknown>;
  /** Starts or attaches the recording once its screen shows. */
  startRecording(press: RecordPress | undefined): void;
  /** The meeting id being recorded, or null. */
  recordingId(): string | null;
  /** A meeting id followed through upload renames. */
  currentId(id: string): string;
  signedIn(): boolean;
  account(): string | null;
  /** The main area's scroll position, read and set. */
  scrollTop(): number;
  scrollTo(top: number): void;
  now(): number;
}

export class Router {
  current: ScreenRecord | null = null;
  overlay: ScreenRecord | null = null;
  /** The current screen's name, for problem reports and the ask screen. */
  screenName: ScreenName | null = null;
  /** A row to give the focus to on the next mount (the meeting left). */
  focusTarget: string | null = null;
  private recordScreen: ScreenRecord | null = null;
  private starting: Promise<RecordEntry> | null = null;
  private readonly listeners = new Set<() => void>();
  private readonly scrolls = new Map<ScreenName, number>();

  constructor(private readonly deps: RouterDeps) {}

  onChange(f: () => void): () => void {
    this.listeners.add(f);
    return () => this.listeners.delete(f);
  }

  private tell(): void {
    for (const f of [...this.listeners]) {
      try {
        f();
      } catch (err) {
        console.error('[nupi] screen listener failed', err);
      }
    }
  }

  get place(): RailPlace | null {
    const s = this.overlay ?? this.current;
    return s ? placeOf(s.name) : null;
  }

  private mount(rec: ScreenRecord, opts: { restoreScroll?: boolean } = {}): void {
    this.leaveOverlay(false);
    const prev = this.current;
    if (prev) {
      this.scrolls.set(prev.name, this.deps.scrollTop());
      if (prev !== this.recordScreen) prev.stop?.();
    }
    this.current = rec;
    this.screenName = rec.name;
    this.deps.usage('screen_viewed', { screen: rec.name });
    this.tell();
    this.deps.scrollTo(opts.restoreScroll ? (this.scrolls.get(rec.name) ?? 0) : 0);
  }

  private build(args: ScreenArgs): ScreenRecord {
    const rec = this.deps.build(args, this);
    if (this.current && rec.from === undefined) rec.from = this.current.name;
    return rec;
  }

  private leaveOverlay(tell: boolean): void {
    const o = this.overlay;
    if (!o) return;
    this.overlay = null;
    o.stop?.();
    this.screenName = this.current?.name ?? null;
    if (tell) this.tell();
  }

  /** Closes the overlay; the screen below keeps its scroll position. */
  closeOverlay(): void {
    const top = this.deps.scrollTop();
    this.leaveOverlay(true);
    this.deps.scrollTo(top);
  }

  toList(opts: { restoreScroll?: boolean; search?: boolean } = {}): void {
    this.mount(this.build({ name: 'meetings', search: opts.search === true }), opts);
  }

  /** Back to where the screen was opened from (the list by default). */
  back(): void {
    if (this.overlay) {
      this.closeOverlay();
      return;
    }
    const from = this.current?.from;
    this.focusTarget = this.current?.meetingId ?? this.current?.personId ?? null;
    if (from === 'people' && this.current?.name === 'person') this.mount(this.build({ name: 'people' }), { restoreScroll: true });
    else if (from === 'calls' && (this.current?.name === 'call' || this.current?.name === 'phone')) this.toCalls();
    else this.toList({ restoreScroll: true });
  }

  private showRecord(): void {
    if (!this.recordScreen) this.recordScreen = this.build({ name: 'record' });
    if (this.current !== this.recordScreen) this.mount(this.recordScreen);
    // Shown under an overlay, it is brought up by closing the overlay.
    else if (this.overlay) this.closeOverlay();
  }

  /** The recording ended and was handed over: the next press builds a new screen. */
  recordDone(): void {
    this.recordScreen = null;
  }

  /** The recording screen has closed (its outcome dismissed). */
  recordClosed(): void {
    const was = this.recordScreen;
    this.recordScreen = null;
    was?.stop?.();
    if (this.current === was) this.toList({ restoreScroll: true });
  }

  async toRecord(press?: RecordPress): Promise<RecordEntry> {
    if (this.recordScreen || this.deps.recordBuilt()) {
      this.showRecord();
      press?.skipped?.('already_open');
      return 'already_open';
    }
    if (this.starting) {
      await this.starting;
      press?.skipped?.('already_starting');
      return 'already_starting';
    }
    const entry = (async (): Promise<RecordEntry> => {
      const t0 = this.deps.now();
      const account = this.deps.account();
      await this.deps.recorderStatus();
      if (!this.deps.signedIn()) {
        this.deps.usage('record_refused_signed_out', { waited_ms: Math.round(this.deps.now() - t0), screen: this.screenName });
        this.toSignIn(null);
        return 'signed_out';
      }
      if (this.deps.account() !== account) return 'gave_up';
      this.showRecord();
      this.deps.startRecording(press);
      return 'shown';
    })();
    this.starting = entry;
    try {
      const out = await entry;
      if (out === 'signed_out' || out === 'gave_up') press?.skipped?.(out);
      return out;
    } finally {
      this.starting = null;
    }
  }

  toDetail(id: string, _opts: { from?: ScreenName } = {}): void {
    const real = this.deps.currentId(id);
    if (real === this.deps.recordingId()) {
      void this.toRecord();
      return;
    }
    const rec = this.build({ name: 'meeting', id: real });
    rec.meetingId = real;
    if (_opts.from) rec.from = _opts.from;
    this.mount(rec);
  }

  /** Moves a shown meeting to its new id after the upload queue rebuilt it. */
  renamed(from: string, to: string): void {
    if (this.current?.name === 'meeting' && this.current.meetingId === from) this.toDetail(to, this.current.from ? { from: this.current.from } : {});
  }

  toProfile(opts: { place?: string } = {}): void {
    const place = opts.place === undefined ? null : placeNamed(opts.place);
    if (this.deps.wide() && this.current && this.current.name !== 'signin' && this.current.name !== 'fatal') {
      this.leaveOverlay(false);
      const rec = this.deps.build({ name: 'profile', place, inOverlay: true }, this);
      rec.from = this.current.name;
      this.overlay = rec;
      this.screenName = 'profile';
      this.deps.usage('screen_viewed', { screen: 'profile' });
      this.tell();
      return;
    }
    this.mount(this.build({ name: 'profile', place, inOverlay: false }));
  }

  toPeople(): void {
    this.mount(this.build({ name: 'people' }));
  }

  toPerson(id: string): void {
    const rec = this.build({ name: 'person', id });
    rec.personId = id;
    this.mount(rec);
  }

  toScripts(): void {
    this.mount(this.build({ name: 'scripts' }));
  }

  toAssistant(): void {
    this.mount(this.build({ name: 'assistant' }));
  }

  toAsk(opts: { question?: string } = {}): void {
    this.mount(this.build({ name: 'ask', question: opts.question ?? null }));
  }

  toBrief(event: BriefEvent): void {
    this.mount(this.build({ name: 'brief', event }));
  }

  toTalk(): void {
    this.mount(this.build({ name: 'talk' }));
  }

  toCalls(): void {
    this.mount(this.build({ name: 'calls' }));
  }

  /** A new call screen replaces an open one. */
  toCall(to: string, contact: string | null = null, answered?: string): void {
    this.mount(this.build(answered === undefined ? { name: 'call', to, contact } : { name: 'call', to, contact, answered }));
  }

  toPhone(): void {
    this.mount(this.build({ name: 'phone' }));
  }

  toWatch(): void {
    this.mount(this.build({ name: 'watch-connect' }));
  }

  toShared(id: string): void {
    this.mount(this.build({ name: 'shared', id }));
  }

  toSignIn(error: string | null = null, _opts: Record<string, unknown> = {}): void {
    this.mount(this.build({ name: 'signin', error }));
  }

  toCalendarWelcome(): void {
    this.mount(this.build({ name: 'calendar-welcome' }));
  }

  toFatal(title: string, hint: string): void {
    this.mount(this.build({ name: 'fatal', title, hint }));
  }
}
