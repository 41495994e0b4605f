// The pill driver: whether the pill window shows, and the meeting frames its
// page draws. The main page owns both facts (the running recording and
// whether dictation can be used); the pill only draws them.
import { invokeCommand, type Invoke } from '../../shell/commands';
import type { RecordState } from '../record-flow';

export interface MeetingView {
  token: number;
  mode: 'live' | 'held' | 'warning';
}

export interface PillFrame {
  revision: number;
  meeting: MeetingView | null;
  dictation: boolean;
  floatingDots: boolean;
}

export interface PillDeps {
  invoke: Invoke;
  /** Emits an event to one window. */
  emitTo(label: string, name: string, payload: unknown): Promise<void>;
  report(area: string, err: unknown, facts?: Record<string, unknown>): void;
  usage(name: string, props: Record<string, unknown>): void;
  spot(): string;
  /** The page's start, in ms since the epoch. */
  startedAt: number;
  setTimeout?: (f: () => void, ms: number) => unknown;
}

const RETRY_MS = 2_000;
const RETRIES = 30;

/** Derives the meeting part of the pill from the record flow's state. */
export class MeetingViews {
  private lastId: string | null = null;
  private token = 0;

  view(s: Pick<RecordState, 'phase' | 'id' | 'paused' | 'stalled'> & { sources?: unknown }): MeetingView | null {
    if (s.id === null || (s.phase !== 'starting' && s.phase !== 'recording')) return null;
    if (s.id !== this.lastId) {
      this.lastId = s.id;
      this.token++;
    }
    const unheard = s.phase === 'recording' && halvesHeard(s.sources) === false;
    return { token: this.token, mode: s.paused ? 'held' : s.stalled || unheard ? 'warning' : 'live' };
  }
}

/**
 * Whether both halves of a status's `sources` are open, live and not
 * silent; null before a status said anything about them.
 */
export function halvesHeard(sources: unknown): boolean | null {
  if (sources === null || typeof sources !== 'object') return null;
  const h = sources as Record<string, unknown>;
  const half = (open: unknown, live: unknown, silent: unknown) => open === true && live !== false && silent !== true;
  return half(h.mic, h.micLive, h.micSilent) && half(h.sys, h.sysLive, h.sysSilent);
}

function sameView(a: MeetingView | null, b: MeetingView | null): boolean {
  return a === b || (a !== null && b !== null && a.token === b.token && a.mode === b.mode);
}

export class PillDriver {
  private revision: number;
  private meeting: MeetingView | null = null;
  private dictation = false;
  private shownQueue: Promise<void> = Promise.resolve();
  private failing = false;
  private readonly later: (f: () => void, ms: number) => unknown;

  constructor(private readonly d: PillDeps) {
    // Microseconds since the page started: a reloaded page never repeats an older revision.
    this.revision = Math.floor(d.startedAt * 1000);
    this.later = d.setTimeout ?? ((f, ms) => setTimeout(f, ms));
  }

  /** The frame the next send carries. */
  frame(): PillFrame {
    return { revision: ++this.revision, meeting: this.meeting, dictation: this.dictation, floatingDots: true };
  }

  /** The meeting view changed (or not). */
  setMeeting(view: MeetingView | null): void {
    if (sameView(view, this.meeting)) return;
    const cameOrWent = (view === null) !== (this.meeting === null);
    this.meeting = view;
    if (cameOrWent) this.queueShown();
    void this.send();
  }

  /** Dictation pill wanted: dictation active and the input permission known true. */
  setDictation(wanted: boolean): void {
    if (wanted === this.dictation) return;
    this.dictation = wanted;
    this.queueShown();
    void this.send();
  }

  /** The pill page (re)loaded: it gets the current state with a new revision. */
  ready(): Promise<void> {
    return this.send();
  }

  private queueShown(): void {
    const meeting = this.meeting !== null;
    const dictation = this.dictation;
    this.shownQueue = this.shownQueue.then(async () => {
      // A later change has its own turn.
      if (meeting !== (this.meeting !== null) || dictation !== this.dictation) return;
      const on = meeting || dictation;
      try {
        const shown = await invokeCommand(this.d.invoke, 'pill_shown', { on, meeting, spot: this.d.spot() });
        this.d.usage('dictation_pill', { asked: on, shown: shown === true });
      } catch (err) {
        this.d.report('dictation_pill', err);
      }
    });
  }

  /** Sends a fresh frame; a failure retries every 2 s while no newer frame was made. */
  private async send(attempt = 0): Promise<void> {
    const f = this.frame();
    try {
      await this.d.emitTo('pill', 'nupi://pill-meeting', f);
      this.failing = false;
    } catch (err) {
      if (!this.failing) this.d.report('meeting_pill_frame', err);
      this.failing = true;
      if (attempt + 1 >= RETRIES) return;
      this.later(() => {
        if (this.revision === f.revision) void this.send(attempt + 1);
      }, RETRY_MS);
    }
  }
}

export interface ActDeps {
  invoke: Invoke;
  report(area: string, err: unknown, facts?: Record<string, unknown>): void;
  usage(name: string, props: Record<string, unknown>): void;
  openDictationSettings(): void;
  language(): string;
  mic(): string | null;
}

const FAILED_ACTS: Record<string, string> = {
  restart_failed: 'request_restart refused',
  meeting_failed: 'Pill action failed',
  record_failed: 'The pill could not send Record',
};

// Taken up by the voice assistant and the style list, which hear these themselves.
const OTHERS_OWN = new Set(['style', 'style_pick', 'hey_end', 'hey_yes', 'hey_no', 'tip_shown', 'tip_gone']);

/** A button action of the pill ("nupi://pill-act"). */
export function pillAct(payload: unknown, d: ActDeps): void {
  const p = (payload !== null && typeof payload === 'object' ? payload : {}) as Record<string, unknown>;
  const act = typeof p.act === 'string' ? p.act : '';
  if (act === '' || OTHERS_OWN.has(act)) return;
  if (act in FAILED_ACTS) {
    d.report(`dictation_pill_${act}`, new Error(typeof p.why === 'string' && p.why !== '' ? p.why : FAILED_ACTS[act]));
    return;
  }
  if (act === 'styles_edit') {
    invokeCommand(d.invoke, 'pill_open').catch(() => {});
    d.openDictationSettings();
    return;
  }
  if (act === 'dictations') d.openDictationSettings();
  d.usage('dictation_pill_press', { act, lang: d.language(), mic: d.mic() });
}

const SPOTS = ['bottom', 'top', 'left', 'right'];

export interface MeetingActDeps {
  invoke: Invoke;
  report(area: string, err: unknown, facts?: Record<string, unknown>): void;
  usage(name: string, props: Record<string, unknown>): void;
  /** The meeting view the pill was last sent, and whether the recording is stopping. */
  current(): { view: MeetingView | null; stopping: boolean };
  signedIn(): boolean;
  /** Brings the record screen to the running recording. */
  toRecord(): Promise<void>;
}

/** The pill's meeting half: "nupi://pill-meeting-shown" and "nupi://pill-meeting-open". */
export class MeetingActs {
  private readonly counted = new Set<number>();

  constructor(private readonly d: MeetingActDeps) {}

  shown(payload: unknown): void {
    const p = (payload ?? {}) as { token?: unknown; spot?: unknown };
    if (typeof p.token !== 'number' || this.counted.has(p.token)) return;
    this.counted.add(p.token);
    this.d.usage('pill_meeting_shown', { spot: typeof p.spot === 'string' ? p.spot : null });
  }

  async open(payload: unknown): Promise<boolean> {
    const p = (payload ?? {}) as { token?: unknown; spot?: unknown };
    const { view, stopping } = this.d.current();
    if (view === null || p.token !== view.token || stopping || !this.d.signedIn() || typeof p.spot !== 'string' || !SPOTS.includes(p.spot)) return false;
    try {
      await this.d.toRecord();
      await invokeCommand(this.d.invoke, 'pill_open');
      return true;
    } catch (err) {
      this.d.report('pill_meeting_open', err);
      return false;
    }
  }
}
