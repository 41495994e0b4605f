// The captions driver: the frames of the floating captions strip, made from
// the live captions of the running recording, and the strip's actions.
// The native side only holds and shows what the page sends.
import { CaptionModel, captionSize, serialSender, type CaptionMessage } from '../../pages/captions-layout';
import type { BilingualRow, CaptionFrame } from '../../pages/captions-strip';
import { invokeCommand, type Invoke } from '../../shell/commands';

export const LABEL_NAMES = ['showIn', 'originalOnly', 'title', 'you', 'live', 'float', 'listening', 'retry', 'smaller', 'larger', 'lines', 'drag', 'open', 'hide', 'full'] as const;
export type StripLabels = Record<(typeof LABEL_NAMES)[number], string>;

export interface Translation {
  text: string;
  language: string;
  paintKey: string;
}

export interface StripFrame extends CaptionFrame {
  labels: StripLabels;
}

export interface CaptionsDeps {
  invoke: Invoke;
  /** "plugin:capture|live_assist" with the payload given. */
  liveAssist(payload: Record<string, unknown>): Promise<unknown>;
  report(area: string, err: unknown, facts?: Record<string, unknown>): void;
  labels(): StripLabels;
  /** The language captions are translated to, or null. */
  translationTarget(): string | null;
  /** The recording's screen on its captions tab; `focus` also brings the window forward. */
  openCaptions(recordingId: string | null, focus: boolean): void;
  size?: () => number;
}

const SETTLED_SHOWN = 20;
const PAIRS_SHOWN = 3;
const DRAW_FAILED = 'The captions window could not draw';

/** The frame of a caption model: its last 20 pieces and the tail, in pairs when translating. */
export function stripFrame(model: CaptionModel, translations: ReadonlyMap<number, Translation>, labels: StripLabels, size: number, translating: boolean): StripFrame {
  const frame: StripFrame = { words: model.words(Math.max(0, model.pieces.length - SETTLED_SHOWN)), labels, size };
  if (!translating) return frame;
  const from = Math.max(0, model.pieces.length - PAIRS_SHOWN);
  let speaker: string | null = null;
  for (let i = from - 1; i >= 0 && speaker === null; i--) speaker = model.pieces[i]!.speaker;
  const turn = (who: string | null): boolean => {
    const fresh = who !== null && who !== speaker;
    if (who !== null) speaker = who;
    return fresh;
  };
  const rows: BilingualRow[] = model.pieces.slice(from).map((p) => {
    const t = translations.get(p.cursor);
    const row: BilingualRow = { original: p.text, draft: false, newSpeaker: turn(p.speaker) };
    if (t) row.translation = { ...t };
    return row;
  });
  if (model.tail) rows.push({ original: model.tail.text, draft: true, newSpeaker: turn(model.tail.speaker) });
  frame.bilingual = rows;
  return frame;
}

export class CaptionsDriver {
  private floating = false;
  private startNext = false;
  /** A frame went out since the last null: the strip may be showing. */
  private shown = false;
  private recording: string | null = null;
  private model: CaptionModel | null = null;
  private readonly translations = new Map<number, Translation>();
  private readonly painted = new Set<string>();
  private readonly woken = new Set<string>();
  private readonly sender: (frame: StripFrame | null, start: boolean) => Promise<void>;

  constructor(private readonly d: CaptionsDeps) {
    this.sender = serialSender<StripFrame>(async (frame, start) => {
      await invokeCommand(d.invoke, 'caption_frame', { frame: frame as never, start });
    });
  }

  get on(): boolean {
    return this.floating;
  }

  /** Captions are asked for this recording: a new model when the recording changed; the first ask wakes the live copy. */
  request(recordingId: string): CaptionModel {
    if (recordingId !== this.recording || this.model === null) {
      this.recording = recordingId;
      this.model = new CaptionModel();
      this.translations.clear();
    }
    if (!this.woken.has(recordingId)) {
      this.woken.add(recordingId);
      this.d.liveAssist({ wake: recordingId }).catch((err) => this.d.report('captions_wake_copy', err));
    }
    return this.model;
  }

  /** A live captions message of the current recording. */
  apply(msg: CaptionMessage): Promise<void> {
    if (this.model === null) return Promise.resolve();
    this.model.apply(msg);
    return this.changed();
  }

  /** A translation of the settled piece with this cursor. */
  translated(cursor: number, t: Omit<Translation, 'paintKey'> & { paintKey?: string }): Promise<void> {
    if (this.model === null) return Promise.resolve();
    this.translations.set(cursor, { text: t.text, language: t.language, paintKey: t.paintKey ?? `${cursor}:${t.language}` });
    return this.changed();
  }

  /** Whether the strip reported this translation as painted. */
  wasShown(paintKey: string): boolean {
    return this.painted.has(paintKey);
  }

  /** Switches the floating strip; on, the next frame starts it. */
  setFloating(on: boolean): Promise<void> {
    if (!on) {
      this.floating = false;
      this.startNext = false;
      return this.sendNull();
    }
    if (!this.floating) this.startNext = true;
    this.floating = true;
    return this.changed();
  }

  /** The transcript changed: the strip, when on, gets the new frame. */
  changed(): Promise<void> {
    if (!this.floating || this.model === null) return Promise.resolve();
    const frame = stripFrame(this.model, this.translations, this.d.labels(), (this.d.size ?? (() => captionSize('desktop')))(), this.d.translationTarget() !== null);
    const start = this.startNext;
    this.startNext = false;
    this.shown = true;
    return this.sender(frame, start).catch((err) => {
      // The strip stays as it was; the next change sends again, and starts it when this one should have.
      if (start && this.floating) this.startNext = true;
      this.d.report('caption_frame', err);
    });
  }

  /** The recording screen ended or captions stopped: the strip is emptied, the floating choice kept. */
  end(): Promise<void> {
    this.model = null;
    this.recording = null;
    this.translations.clear();
    if (!this.shown) return Promise.resolve();
    if (this.floating) this.startNext = true;
    return this.sendNull();
  }

  /** "nupi-captions-action" from the strip. */
  action(payload: unknown): Promise<void> {
    if (payload !== null && typeof payload === 'object') {
      const keys = (payload as { painted?: unknown }).painted;
      if (Array.isArray(keys)) for (const k of keys) if (typeof k === 'string') this.painted.add(k);
      return Promise.resolve();
    }
    if (typeof payload !== 'string') return Promise.resolve();
    if (payload === 'error') {
      this.d.report('captions_window', new Error(DRAW_FAILED));
      return Promise.resolve();
    }
    if (payload === 'open' || payload === 'show-in') {
      this.d.openCaptions(this.recording, payload === 'show-in');
      return Promise.resolve();
    }
    return this.setFloating(false);
  }

  private sendNull(): Promise<void> {
    this.shown = false;
    return this.sender(null, false).catch((err) => this.d.report('caption_frame', err));
  }
}
