// The meeting recording flow behind the record screen: start (or attach to
// a running recording), the status poll, the still-recording watcher and
// the limit it sets, hold, stop, cancel and the hand-over to the upload
// queue. Plain state; the screen only draws it and calls these operations.
import { ApiError } from '../core/api';
import { abandonLivePush, startLivePush, stopLivePush } from '../core/live-push';
import { page, textOf } from '../core/page-links';
import { apiCall } from '../core/paths';
import { draftOf, hasContent, type Line } from '../core/notes';
import { platform } from '../core/platform';
import { recordingLimitSetting } from '../core/settings';
import { StillWatch, farHeardLevel, floorOrder, heardLevel, type LimitTexts, type Question } from '../core/still-watch';
import { enqueueRecording, type Capture } from '../core/upload-queue';
import { fillPlaceholders, uiText } from '../i18n/index';
import type { CaptureStatus, DeviceFacts } from './capture-commands';
import { NOT_RECORDING, isStartCancelled, type RawRecorder } from './recorder';
import { startFailure } from './start-failure';

export const POLL_MS = 250;
export const STATUS_CAP_MS = 1500;
export const CANCEL_BECOMES_STOP_SEC = 10;
export const SLOW_STOP_MS = 10_000;

export type Phase = 'idle' | 'starting' | 'recording' | 'stopping' | 'failed' | 'stopFailed' | 'done' | 'cancelled';
export type StopReason = 'user' | 'auto_cap' | 'auto_silence' | 'remote' | 'lock_screen' | 'cancelled';

export interface RecordState {
  phase: Phase;
  id: string | null;
  title: string | null;
  writtenSec: number;
  /** The Cancel button has become Stop (10 s written), for good. */
  cancelIsStop: boolean;
  paused: boolean;
  stalled: boolean;
  recovering: boolean;
  level: number;
  micLevel: number;
  devices: DeviceFacts | null;
  sources: Record<string, unknown> | null;
  /** The text shown for a failure. */
  error: string | null;
  /** The native text under a failure no class names. */
  errorDetails: string | null;
  question: Question | null;
}

export interface LiveSummary {
  meetingId?: string;
  startedAt: string;
  writtenSec: number;
  pendingStop: boolean;
}

/** A running meeting recording from a status answer, or null. */
export function liveSummary(s: CaptureStatus | null | undefined, now = Date.now()): LiveSummary | null {
  if (!s || !(s.recording || s.pendingStop) || s.split) return null;
  const elapsed = typeof s.elapsedSec === 'number' ? s.elapsedSec : 0;
  const written = Math.max(0, typeof s.writtenSec === 'number' ? s.writtenSec : elapsed);
  const out: LiveSummary = {
    startedAt: typeof s.startedAt === 'string' && s.startedAt !== '' ? s.startedAt : new Date(now - elapsed * 1000).toISOString(),
    writtenSec: written,
    pendingStop: s.pendingStop === true,
  };
  if (typeof s.meetingId === 'string' && s.meetingId !== '') out.meetingId = s.meetingId;
  return out;
}

/** The status raced against a time limit; null when it fails or is late. */
export function statusWithin(recorder: Pick<RawRecorder, 'status'>, ms = STATUS_CAP_MS): Promise<CaptureStatus | null> {
  return new Promise((resolve) => {
    const t = setTimeout(() => resolve(null), ms);
    recorder.status().then(
      (s) => {
        clearTimeout(t);
        resolve(s);
      },
      () => {
        clearTimeout(t);
        resolve(null);
      },
    );
  });
}

export function limitTexts(limitHours: number): LimitTexts {
  const left = limitHours * 3600 - 600;
  return {
    warnTitle: uiText('stillCapSoon'),
    warnBody: '',
    accountWarnBody: fillPlaceholders(uiText('stillCapBody'), { h: String(Math.floor(left / 3600)), min: String(Math.floor((left % 3600) / 60)) }),
    remindTitle: uiText('stillOnTitle'),
    remindBody: uiText('stillOnBody'),
  };
}

/** A notes draft as the upload queue takes it. */
export interface NotesDraft {
  text: string;
  lines: Line[];
}

export interface FlowDeps {
  recorder: RawRecorder;
  newId(): string;
  createMeeting(id: string, title: string | null): Promise<void>;
  deleteMeeting(id: string): Promise<void>;
  enqueue(id: string, c: Capture, opts: { startedAt: string; title: string | null; draft?: NotesDraft }): void;
  /** The notes written under the recording's id while it ran, or null. */
  notesDraft(id: string): NotesDraft | null;
  startLive(id: string): void;
  stopLive(): void;
  abandonLive(id: string): Promise<void>;
  stillNotice(post: boolean, q: Question | null): void;
  /** After a stop: open the meeting's detail screen (the router's). */
  opened(id: string): void;
  surface(): 'linux' | 'windows' | 'macos';
  inCall(): boolean | null;
  /** The end (ms) of the calendar event of the recording started then, or null. */
  eventEndsAt(startedAtMs: number): number | null;
  /** The first ask of a trigger is told to the server, so other devices can answer. */
  tellStill(id: string, trigger: string, quietSec: number): Promise<void>;
}

function serverReady(): boolean {
  try {
    return platform().apiBase !== '' && page().tokenOf(null) !== null;
  } catch {
    return false;
  }
}

export const defaultDeps = (recorder: RawRecorder): FlowDeps => ({
  recorder,
  newId: () => crypto.randomUUID(),
  async createMeeting(id, title) {
    if (!serverReady()) return;
    const body: Record<string, unknown> = { id, startedAt: new Date().toISOString(), notes: '', surface: platform().surface };
    if (title) body.title = title;
    await apiCall('recordings', 'POST', {}, { json: body });
  },
  async deleteMeeting(id) {
    if (!serverReady()) return;
    try {
      await apiCall('recording', 'DELETE', { id });
    } catch (err) {
      if (err instanceof ApiError && (err.status === 404 || err.status === 410)) return;
      throw err;
    }
  },
  enqueue: (id, c, opts) => enqueueRecording(id, c, opts),
  notesDraft: (id) => {
    const d = draftOf(id);
    return d && hasContent(d.text, d.timeline) ? { text: d.text, lines: d.timeline } : null;
  },
  startLive: (id) => startLivePush(id),
  stopLive: () => stopLivePush(),
  abandonLive: (id) => abandonLivePush(id),
  stillNotice: () => {},
  opened: () => {},
  surface: () => platform().surface,
  inCall: () => null,
  eventEndsAt: () => null,
  async tellStill(id, trigger, quietSec) {
    if (!serverReady()) return;
    const a = (await apiCall('recordingStill', 'POST', { id }, { json: { trigger, surface: platform().surface, quietSec } })) as { sent?: unknown; tried?: unknown };
    page().usage('still_elsewhere', { trigger, sent: a?.sent ?? null, tried: a?.tried ?? null });
  },
});

const fresh = (): RecordState => ({
  phase: 'idle',
  id: null,
  title: null,
  writtenSec: 0,
  cancelIsStop: false,
  paused: false,
  stalled: false,
  recovering: false,
  level: 0,
  micLevel: 0,
  devices: null,
  sources: null,
  error: null,
  errorDetails: null,
  question: null,
});

export class RecordFlow {
  state: RecordState = fresh();
  private readonly listeners = new Set<(s: RecordState) => void>();
  private poll: ReturnType<typeof setTimeout> | null = null;
  private polling = false;
  private watch: StillWatch | null = null;
  private floor: number | null | undefined = undefined;
  private limitRefusedTold = false;
  private limitOwed = false;
  private started = false;
  private startedAt = '';
  private reopened = false;
  private generation = 0;

  constructor(private readonly deps: FlowDeps) {}

  onChange(f: (s: RecordState) => void): () => void {
    this.listeners.add(f);
    return () => this.listeners.delete(f);
  }

  private set(patch: Partial<RecordState>): void {
    this.state = { ...this.state, ...patch };
    for (const f of this.listeners) {
      try {
        f(this.state);
      } catch (err) {
        page().report('record_screen', err);
      }
    }
  }

  /** A press of Record from anywhere: attach to a running recording or start one. */
  async open(opts: { title?: string | null } = {}): Promise<void> {
    if (this.state.phase === 'starting' || this.state.phase === 'recording' || this.state.phase === 'stopping') return;
    const s = await statusWithin(this.deps.recorder);
    const live = liveSummary(s);
    if (live && live.meetingId) {
      this.attach(live.meetingId, live, opts.title ?? null);
      return;
    }
    await this.startNew(opts.title ?? null);
  }

  private attach(id: string, live: LiveSummary, title: string | null): void {
    this.generation++;
    this.started = true;
    this.startedAt = live.startedAt;
    this.set({ ...fresh(), phase: 'recording', id, title, writtenSec: live.writtenSec, cancelIsStop: live.writtenSec >= CANCEL_BECOMES_STOP_SEC });
    this.watchFrom(live.writtenSec);
    this.deps.startLive(id);
    this.startPoll();
  }

  private watchFrom(sec: number): void {
    this.watch = new StillWatch(recordingLimitSetting.get(), sec);
    this.floor = undefined;
    this.limitRefusedTold = false;
  }

  async startNew(title: string | null): Promise<void> {
    const gen = ++this.generation;
    const id = this.deps.newId();
    this.started = false;
    this.startedAt = new Date().toISOString();
    this.set({ ...fresh(), phase: 'starting', id, title });
    void this.deps.createMeeting(id, title).catch((err: unknown) => page().report('meeting_create', err, { recording_id: id }));
    try {
      await this.deps.recorder.start(id);
    } catch (err) {
      if (gen !== this.generation) return;
      if (isStartCancelled(err)) return;
      const f = startFailure(err);
      page().report(f.kind, err, { recording_id: id });
      this.set({ phase: 'failed', error: f.text, errorDetails: f.details });
      if (f.reopen && !this.reopened) {
        this.reopened = true;
        const s = await statusWithin(this.deps.recorder);
        const live = liveSummary(s);
        if (live?.meetingId && gen === this.generation) {
          this.attach(live.meetingId, live, title);
          this.set({ error: f.text, errorDetails: f.details });
        }
      }
      return;
    }
    if (gen !== this.generation) return;
    this.started = true;
    page().usage('recording_started', { surface: platform().surface });
    this.set({ phase: 'recording' });
    this.watchFrom(0);
    this.deps.startLive(id);
    this.startPoll();
  }

  private startPoll(): void {
    this.stopPoll();
    this.polling = true;
    const gen = this.generation;
    const tick = async (): Promise<void> => {
      if (!this.polling || gen !== this.generation) return;
      let s: CaptureStatus | null = null;
      try {
        s = await this.deps.recorder.status();
      } catch {
        s = null;
      }
      if (!this.polling || gen !== this.generation) return;
      if (s) this.onStatus(s);
      if (this.polling && gen === this.generation) this.poll = setTimeout(() => void tick(), POLL_MS);
    };
    this.poll = setTimeout(() => void tick(), 0);
  }

  private stopPoll(): void {
    this.polling = false;
    if (this.poll !== null) clearTimeout(this.poll);
    this.poll = null;
  }

  private onStatus(s: CaptureStatus): void {
    if (!s.recording && s.pendingStop && this.state.phase !== 'stopping') {
      const why: StopReason = s.stoppedBy === 'limit' ? 'auto_cap' : s.stoppedBy === 'remote' ? 'remote' : 'lock_screen';
      void this.stop(why);
      return;
    }
    const written = typeof s.writtenSec === 'number' ? s.writtenSec : (s.elapsedSec ?? 0);
    this.set({
      writtenSec: written,
      cancelIsStop: this.state.cancelIsStop || written >= CANCEL_BECOMES_STOP_SEC,
      paused: s.paused === true,
      stalled: s.stalled === true,
      recovering: s.recovering === true,
      level: s.level ?? 0,
      micLevel: s.micLevel ?? 0,
      devices: s.devices ?? this.state.devices,
      sources: s.sources ?? null,
    });
    if (s.recording) this.tickWatch(s, written);
  }

  private tickWatch(s: CaptureStatus, sec: number): void {
    const w = this.watch;
    if (!w) return;
    const surface = this.deps.surface();
    const level = s.level ?? 0;
    const mic = typeof s.micLevel === 'number' ? s.micLevel : null;
    const system = (s.sources as { sys?: unknown } | null)?.sys !== false;
    const far = farHeardLevel(surface, level, mic, system);
    const a = w.read({
      sec,
      nowMs: Date.now(),
      heard: heardLevel(surface, Math.max(level, mic ?? 0)),
      ...(far === undefined ? {} : { farHeard: far }),
      paused: s.paused === true,
      eventEndsAtMs: this.deps.eventEndsAt(Date.parse(this.startedAt)),
      inCall: this.deps.inCall(),
    });
    if (a.kind === 'ask') {
      page().usage('still_asked', { trigger: a.trigger, n: a.n, sec, cap_sec: w.capSec(), ...(a.sinceSec === undefined ? {} : { after_hangup_sec: a.sinceSec }) });
      this.set({ question: w.question() });
      this.deps.stillNotice(true, w.question());
      if (a.n === 1 && this.state.id !== null) {
        void this.deps.tellStill(this.state.id, a.trigger, w.quietSec(sec)).catch((err: unknown) => page().report('still_tell', err));
      }
    } else if (a.kind === 'stop') {
      page().usage('still_stopped', { why: a.why, trigger: a.trigger, sec, cap_sec: w.capSec(), unanswered_sec: sec - a.askedSec });
      void this.stop(a.why === 'cap' ? 'auto_cap' : 'auto_silence');
      return;
    }
    this.sendFloor(w, sec);
  }

  private sendFloor(w: StillWatch, sec: number): void {
    const floor = w.stopFloorSec(sec);
    if (floor === this.floor && !this.limitOwed) return;
    this.floor = floor;
    this.limitOwed = false;
    const hours = recordingLimitSetting.get();
    this.deps.recorder.limit(floorOrder(floor, sec, hours, limitTexts(hours))).catch((err: unknown) => {
      this.limitOwed = true;
      if (this.limitRefusedTold) return;
      this.limitRefusedTold = true;
      page().report('capture_limit', err);
    });
  }

  /** The keep button of the question card (or a keep from another device). */
  keep(where: 'here' | 'remote' = 'here'): void {
    if (!this.watch) return;
    this.watch.keep(this.state.writtenSec);
    page().usage('still_answered', { where });
    this.set({ question: null });
    this.deps.stillNotice(false, null);
    this.sendFloor(this.watch, this.state.writtenSec);
  }

  async hold(): Promise<void> {
    try {
      if (this.state.paused) await this.deps.recorder.resume();
      else await this.deps.recorder.pause();
      this.set({ paused: !this.state.paused, error: null, errorDetails: null });
    } catch (err) {
      this.set({ error: textOf(err), errorDetails: null });
    }
  }

  /** Stop: close the file and hand it to the upload queue. */
  async stop(reason: StopReason = 'user'): Promise<Capture | null> {
    const id = this.state.id;
    if (id === null || this.state.phase === 'stopping') return null;
    this.stopPoll();
    this.watch?.end();
    if (this.state.question) this.deps.stillNotice(false, null);
    this.set({ phase: 'stopping', question: null, error: null, errorDetails: null });
    let settled = false;
    const slow = setTimeout(() => {
      if (!settled) page().report('record_stop_slow', new Error(`the recorder's stop has not answered in ${SLOW_STOP_MS / 1000}s`), { recording_id: id });
    }, SLOW_STOP_MS);
    let c: Capture;
    try {
      c = await this.deps.recorder.stop();
    } catch (err) {
      settled = true;
      clearTimeout(slow);
      if (reason === 'cancelled') throw err;
      page().report('record_stop', err, { recording_id: id, reason });
      this.set({ phase: 'stopFailed', error: textOf(err), errorDetails: null });
      return null;
    }
    settled = true;
    clearTimeout(slow);
    this.deps.stopLive();
    if (reason === 'cancelled') return c;
    this.hand(id, c, reason);
    return c;
  }

  private hand(id: string, c: Capture, reason: StopReason): void {
    // The notes go with the file, so the upload writes them to the meeting.
    const draft = this.deps.notesDraft(id);
    this.deps.enqueue(id, c, { startedAt: this.startedAt, title: this.state.title, ...(draft ? { draft } : {}) });
    const file = c.fileDurationSec ?? 0;
    const wall = c.wallClockSec ?? 0;
    const lost = typeof c.lostSec === 'number' ? c.lostSec : 0;
    if (wall - file >= 2 || lost >= 2) {
      page().report('capture_lost', new Error(`${Math.round(Math.max(wall - file, lost))} s of audio lost`), {
        recording_id: id,
        lost_sec: Math.round(Math.max(wall - file, lost) * 10) / 10,
        written_share: wall > 0 ? Math.round((file / wall) * 100) / 100 : null,
      });
    }
    page().usage('recording_stopped', { reason, sec: Math.round(file) });
    this.set({ phase: 'done' });
    this.deps.opened(id);
  }

  /** Retry after a failed start (a new recording) or a failed stop (stops again). */
  async retry(): Promise<void> {
    if (this.state.phase === 'stopFailed') {
      this.set({ phase: 'recording' });
      await this.stop('user');
    } else if (this.state.phase === 'failed') {
      await this.startNew(this.state.title);
    }
  }

  /** Cancel: the button before 10 s are written. */
  async cancel(): Promise<void> {
    const id = this.state.id;
    if (id === null) return;
    if (this.state.phase === 'starting' || this.state.phase === 'failed') this.generation++;
    const hadStarted = this.started;
    let c: Capture | null = null;
    try {
      if (this.state.phase === 'failed') throw NOT_RECORDING;
      c = await this.stop('cancelled');
    } catch {
      c = null;
    }
    if (c && (c.fileDurationSec ?? 0) >= CANCEL_BECOMES_STOP_SEC) {
      page().report('discard_refused', new Error('the cancelled recording held 10 s or more; it is kept'), { recording_id: id, sec: c.fileDurationSec });
      this.hand(id, c, 'user');
      return;
    }
    if (c) {
      try {
        await platform().discard?.(c);
      } catch (err) {
        page().report('discard_local', err, { recording_id: id });
      }
    } else if (hadStarted) {
      page().report('discard_unmeasured', new Error('no capture came back for a cancelled recording; it is kept for adoption'), { recording_id: id });
      this.set({ phase: 'cancelled' });
      return;
    }
    await this.deps.abandonLive(id);
    try {
      await this.deps.deleteMeeting(id);
    } catch (err) {
      page().report('meeting_delete', err, { recording_id: id });
    }
    this.set({ phase: 'cancelled' });
  }

  /** Back to the bare Record button (after done, cancelled or failed). */
  close(): void {
    if (this.state.phase === 'starting' || this.state.phase === 'recording' || this.state.phase === 'stopping') return;
    this.stopPoll();
    this.generation++;
    this.set(fresh());
  }
}
