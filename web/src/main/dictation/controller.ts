// The page's part of a dictation: the engine hears it and the delivery types
// it, but between press and delivery this page fetches the ticket with the
// words on screen, has the heard text cleaned within a short deadline,
// delivers in the order the finals came, settles every dictation, and has
// the server transcribe again one whose live recognition was lost.
import { ApiError, apiRequestAs, isUnsent } from '../../core/api';
import { apiCall, apiPath } from '../../core/paths';
import { invokeCommand, type Invoke, type Measured } from '../../shell/commands';
import type { DictationUploads } from './uploads';

export const KEY_BUDGET_MS = 12_000;
export const KEY_TRIES = 3;
export const SCREEN_WAIT_MS = 200;
export const CONTEXT_WAIT_MS = 100;
export const CLEAN_DEADLINE_MS = 1_500;
export const CLEAN_ABORT_MS = 5_000;
export const RESCUE_UPLOAD_MS = 15_000;
export const AGAIN_LIMIT_MS = 30_000;
const RECORDS_CAP = 16;
const REMEMBERED_CAP = 20;
const PERMISSIONS_EVERY_MS = 60_000;
export const FELL_BACK_TEXT = 'the chosen microphone is not connected or would not open; the system default listened';
export const ZEROS_TEXT = 'the microphone gave only exact zeros';

/** What the voice assistant adds; matches nothing until it is built. */
export interface VoiceHook {
  startsWithPhrase(text: string): boolean;
  /** The looser test of the words heard so far; the full test when absent. */
  earlyPhrase?(text: string): boolean;
  conversationOpen(): boolean;
  /** Hands the words after the phrase on as a request; `early` when the pill showed it heard. */
  request(text: string, language: string, releasedAt: number, early: boolean): void;
  /** May show the assistant's tip after a pasted dictation. */
  afterPasted?(): void;
}

export const NO_VOICE: VoiceHook = {
  startsWithPhrase: () => false,
  conversationOpen: () => false,
  request: () => {},
};

export interface StyleHook {
  /** Asks the pill for a fresh style list. */
  refresh(): void;
  /** The style the user picked in the pill, while it is still listed. */
  picked(): string | null;
}

export interface ControllerDeps {
  invoke: Invoke;
  emit(name: string, payload: unknown): Promise<void>;
  report(area: string, err: unknown, facts?: Record<string, unknown>): void;
  usage(name: string, props: Record<string, unknown>): void;
  /** The arming's session epoch, the signed-in account and whether dictation is active. */
  epoch(): number;
  user(): string | null;
  active(): boolean;
  uiLanguage(): string;
  build: string;
  uploads: Pick<DictationUploads, 'schedule' | 'settleAndWait'>;
  styles?: StyleHook;
  voice?: VoiceHook;
  now?: () => number;
}

export class KeyTimedOut extends Error {
  override readonly name = 'KeyTimedOut';
}

interface Pressed {
  id: number;
  fellBack?: boolean;
  device?: string | null;
  micOpenMs?: number;
  recording?: boolean;
  source?: string;
}

interface Held<T> {
  promise: Promise<T | null>;
  done: boolean;
  value: T | null;
}

interface PendingEntry extends Pressed {
  epoch: number;
  user: string | null;
  pillShownMs: number | null;
  before: Held<{ text?: string | null }>;
  screen: Held<{ words?: string[] | null }>;
  keyMs: number | null;
  keyTries: number;
  screenEngine: boolean;
  screenWaitMs: number | null;
}

export interface Final {
  id: number;
  text: string;
  language?: string;
  languageMode?: string;
  engine?: string;
  transcribeMs?: number;
  connectMs?: number;
  heldMs?: number;
  releasedAt: number;
  historyId?: string | null;
  historyError?: string | null;
  silent?: boolean;
  fellBack?: boolean;
}

/** A final the rescue made from the server's second transcription. */
interface Rescued {
  epoch: number;
  user: string;
  stage: string;
  ms: number;
}

interface Delivered {
  id?: string | number;
  outcome?: string;
  waitMs?: number;
  targetMs?: number;
  pasteMs?: number;
  app?: string | null;
  role?: string | null;
  method?: string | null;
  why?: string | null;
  woke?: boolean;
  notAllowed?: boolean;
  historyError?: string | null;
}

const OPENING = new Set(['(', '[', '{', '«', '„', '“', '"', "'", '‘', '/', '-', '–', '—', '@', '#']);
const CLOSING = new Set([',', ';', ':', '!', '?', ')', ']', '}', '»', '”', '’', '…']);

/** The heard text as typed after `before`: a space unless the two join. */
export function joinRaw(before: string | null, heard: string): string {
  if (before === null || before === '') return heard;
  const last = before.at(-1)!;
  if (/\s/u.test(last) || OPENING.has(last)) return heard;
  if (CLOSING.has(heard[0] ?? '') || /^\.(\s|$)/u.test(heard)) return heard;
  return ` ${heard}`;
}

/** A short code from a paste failure's reason, for grouping reports. */
export function whyCode(why: string | null | undefined, app: string | null | undefined): string {
  let s = (why ?? '').toLowerCase();
  const name = (app ?? '').toLowerCase().trim();
  if (name !== '') s = s.split(name).join(' ');
  s = s
    .replace(/\([^)]*\)|\[[^\]]*\]|\{[^}]*\}/g, ' ')
    .replace(/\d+/g, ' ')
    .replace(/[^a-z]+/g, '_')
    .replace(/^_+|_+$/g, '')
    .slice(0, 60);
  return s === '' ? 'unknown' : s;
}

function hold<T>(p: Promise<T | null>): Held<T> {
  const h: Held<T> = { promise: p, done: false, value: null };
  void p.then((v) => {
    h.done = true;
    h.value = v;
  });
  return h;
}

function within<T>(h: Held<T>, ms: number): Promise<T | null> {
  if (h.done || ms <= 0) return Promise.resolve(h.value);
  return new Promise((resolve) => {
    const t = setTimeout(() => resolve(h.value), ms);
    void h.promise.then((v) => (clearTimeout(t), resolve(v)));
  });
}

function capSet<K, V>(m: Map<K, V>, k: K, v: V, cap: number): void {
  m.delete(k);
  m.set(k, v);
  while (m.size > cap) m.delete(m.keys().next().value as K);
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

function retryable(err: unknown): boolean {
  if (err instanceof KeyTimedOut) return true;
  if (err instanceof Error && err.name === 'TimeoutError') return true;
  if (isUnsent(err)) return true;
  if (err instanceof ApiError && err.status === 502) {
    const d = err.detail as { code?: unknown } | undefined;
    return d?.code === 'dictation_key_failed';
  }
  return false;
}

export class DictationController {
  private readonly pending = new Map<number, PendingEntry>();
  private readonly earlyPill = new Map<number, number>();
  private readonly lost = new Map<number, { user: string | null; mic: string | null; stage: string }>();
  private readonly kept = new Map<number, { historyId: string; ms: number | null }>();
  private readonly marked = new Set<number>();
  private readonly ended = new Set<number>();
  private readonly remembered = new Map<string, string>();
  private highest = 0;
  private queue: Promise<void> = Promise.resolve();
  private permissionsAt = -Infinity;
  private readonly now: () => number;
  private readonly voice: VoiceHook;

  constructor(private readonly d: ControllerDeps) {
    this.now = d.now ?? Date.now;
    this.voice = d.voice ?? NO_VOICE;
  }

  /** For tests and the learned words: the highest id pressed so far. */
  get highestPressed(): number {
    return this.highest;
  }

  // ---- press -------------------------------------------------------------

  async pressed(p: Pressed): Promise<void> {
    const { id } = p;
    this.d.styles?.refresh();
    if (id > this.highest) this.highest = id;
    const ask = <T>(cmd: 'dictation_before_cursor' | 'dictation_window_words'): Promise<T | null> =>
      invokeCommand(this.d.invoke, cmd).then(
        (v) => v as T,
        (err) => {
          this.d.report(cmd, err);
          return null;
        },
      );
    const entry: PendingEntry = {
      ...p,
      epoch: this.d.epoch(),
      user: this.d.user(),
      pillShownMs: this.earlyPill.get(id) ?? null,
      before: hold(ask<{ text?: string | null }>('dictation_before_cursor')),
      screen: hold(ask<{ words?: string[] | null }>('dictation_window_words')),
      keyMs: null,
      keyTries: 0,
      screenEngine: false,
      screenWaitMs: null,
    };
    this.earlyPill.delete(id);
    this.pending.set(id, entry);
    if (p.fellBack) this.d.report('dictation_mic_fallback', new Error(FELL_BACK_TEXT), { device: p.device ?? null });
    const began = this.now();
    try {
      const ticket = await this.ticket(entry);
      entry.keyMs = this.now() - began;
      const shown = await within(entry.screen, began + SCREEN_WAIT_MS - this.now());
      entry.screenWaitMs = this.now() - began - entry.keyMs;
      const words = Array.isArray(shown?.words) ? shown.words.filter((w) => typeof w === 'string') : [];
      const current = this.pending.get(id) === entry && this.isCurrent(entry);
      const terms = current ? words : [];
      entry.screenEngine = terms.length > 0;
      await invokeCommand(this.d.invoke, 'dictate_connect', { id, ticket: { ...ticket, terms }, fallback: this.d.uiLanguage() });
    } catch (err) {
      if (this.pending.get(id) === entry) this.pending.delete(id);
      this.d.report('dictation_key_fetch', err, { micOpenMs: p.micOpenMs ?? null, tries: entry.keyTries });
      this.loseOne(id, entry.user, entry.device ?? null, 'key');
      invokeCommand(this.d.invoke, 'dictate_abandon', { id }).catch(() => undefined);
    }
  }

  private isCurrent(e: { epoch: number; user: string | null }): boolean {
    return e.epoch === this.d.epoch() && e.user === this.d.user();
  }

  private async ticket(entry: PendingEntry): Promise<Record<string, unknown>> {
    const start = this.now();
    const body = { surface: 'linux', build: this.d.build, speaks: ['soniox', 'microsoft'] };
    for (;;) {
      entry.keyTries++;
      const left = KEY_BUDGET_MS - (this.now() - start);
      const limit = Math.max(1_000, Math.min(6_500, left));
      try {
        return await this.keyTry(body, limit);
      } catch (err) {
        if (!retryable(err) || entry.keyTries >= KEY_TRIES) throw err;
        const wait = entry.keyTries === 1 ? 500 : 1_000;
        if (KEY_BUDGET_MS - (this.now() - start) - wait < 1_000) throw err;
        await sleep(wait);
      }
    }
  }

  private keyTry(body: unknown, limit: number): Promise<Record<string, unknown>> {
    const abort = new AbortController();
    const began = this.now();
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => {
        const clock = this.now() - began;
        const extra = clock > limit + 1_000 ? ` (${clock} ms by the clock)` : '';
        reject(new KeyTimedOut(`no answer to the dictation key in ${limit} ms${extra}`));
        abort.abort();
      }, limit);
      apiCall<Record<string, unknown>, 'dictationKey'>('dictationKey', 'POST', {}, { json: body, signal: abort.signal }).then(
        (v) => (clearTimeout(t), resolve(v)),
        (e) => (clearTimeout(t), reject(e)),
      );
    });
  }

  // ---- engine events -----------------------------------------------------

  pillShown(p: { id: number; ms: number }): void {
    const e = this.pending.get(p.id);
    if (e) e.pillShownMs = p.ms;
    else capSet(this.earlyPill, p.id, p.ms, RECORDS_CAP);
  }

  dropped(p: { id: number | null; why?: string; heldMs?: number }): void {
    if (p.id !== null) {
      this.pending.delete(p.id);
      this.marked.delete(p.id);
    }
    this.d.usage('dictation_dropped', { why: p.why ?? null, heldMs: p.heldMs ?? null });
  }

  failed(p: { id: number | null; stage: string; message: string; engine?: string | null }): void {
    const e = p.id === null ? undefined : this.pending.get(p.id);
    if (p.id !== null) {
      this.pending.delete(p.id);
      this.marked.delete(p.id);
    }
    this.d.report('dictation_failed', new Error(`${p.stage}: ${p.message}`), {
      stage: p.stage,
      engine: p.engine ?? null,
      micOpenMs: e?.micOpenMs ?? null,
      keyMs: e?.keyMs ?? null,
      keyTries: e?.keyTries ?? null,
    });
    if (p.id !== null) this.loseOne(p.id, e ? e.user : this.d.user(), e?.device ?? null, p.stage);
  }

  keptAudio(p: { id: number | null; historyId?: string | null; ms?: number; bytes?: number; error?: string | null }): void {
    if (p.error) {
      this.d.report('dictation_kept', new Error(p.error));
      return;
    }
    this.d.usage('dictation_kept', { ms: p.ms ?? null, bytes: p.bytes ?? null });
    if (p.id === null || !p.historyId) return;
    capSet(this.kept, p.id, { historyId: p.historyId, ms: p.ms ?? null }, RECORDS_CAP);
    this.maybeRescue(p.id);
  }

  early(p: { id: number; text: string }): void {
    const e = this.pending.get(p.id);
    if (!e || e.recording || this.marked.has(p.id) || this.voice.conversationOpen()) return;
    if (!(this.voice.earlyPhrase ?? this.voice.startsWithPhrase)(p.text)) return;
    this.marked.add(p.id);
    void this.d.emit('nupi://pill-hey', { id: p.id, state: 'heard' });
  }

  /** The user ended the heard phrase: every pending dictation is closed, and the pill leaves "heard". */
  conversationEnded(): void {
    let flagged: number | null = null;
    for (const id of this.pending.keys()) {
      this.ended.add(id);
      if (this.marked.has(id)) flagged = id;
    }
    if (flagged !== null && !this.voice.conversationOpen()) void this.d.emit('nupi://pill-hey', { id: flagged, state: 'off' });
  }

  private loseOne(id: number, user: string | null, mic: string | null, stage: string): void {
    capSet(this.lost, id, { user, mic, stage }, RECORDS_CAP);
    this.maybeRescue(id);
  }

  // ---- finish ------------------------------------------------------------

  /** Queues the finish of a final; resolves when it ended. */
  final(f: Final): Promise<void> {
    const entry = this.pending.get(f.id) ?? null;
    this.pending.delete(f.id);
    return this.enqueue(f, entry, null);
  }

  private enqueue(f: Final, entry: PendingEntry | null, rescued: Rescued | null): Promise<void> {
    const prev = this.queue;
    let release!: () => void;
    this.queue = new Promise<void>((r) => (release = r));
    return this.finish(f, entry, rescued, prev).finally(() => release());
  }

  private async finish(f: Final, entry: PendingEntry | null, rescued: Rescued | null, prev: Promise<void>): Promise<void> {
    const measured: Measured = { waitMs: null, cleanup: null, tripped: null, outcome: 'failed' };
    const press = rescued ?? (entry ? { epoch: entry.epoch, user: entry.user } : { epoch: this.d.epoch(), user: this.d.user() });
    const marked = this.marked.delete(f.id);
    const ended = this.ended.delete(f.id);
    try {
      if (f.fellBack) this.d.report('dictation_engine_fallback', new Error('Microsoft recognition fell back'), { engine: f.engine ?? null });
      if (f.historyError) this.d.report('dictation_history', new Error(f.historyError));
      const heard = (f.text ?? '').trim();
      const phrase = heard !== '' && this.voice.startsWithPhrase(heard);
      if (ended && (marked || phrase)) {
        measured.outcome = 'conversation-ended';
        return;
      }
      if (marked && !phrase && !this.voice.conversationOpen()) void this.d.emit('nupi://pill-hey', { id: f.id, state: 'off' });
      if (heard === '') {
        measured.outcome = 'empty';
        await this.empty(f, entry, rescued !== null);
        return;
      }
      if (phrase) {
        if (this.isCurrent(press) && rescued === null) {
          measured.outcome = 'conversation';
          this.voice.request(heard, f.language ?? 'auto', f.releasedAt, marked);
          return;
        }
        if (marked && !this.voice.conversationOpen()) void this.d.emit('nupi://pill-hey', { id: f.id, state: 'off' });
      }
      const ctx = entry && this.isCurrent(entry);
      const [before, screen] = ctx
        ? await Promise.all([within(entry.before, CONTEXT_WAIT_MS), within(entry.screen, CONTEXT_WAIT_MS)])
        : [null, null];
      const beforeText = typeof before?.text === 'string' ? before.text : null;
      const words = Array.isArray(screen?.words) ? screen.words : [];
      const text = await this.clean(f, heard, beforeText, words, measured);

      await prev;
      if (press.epoch !== this.d.epoch() || !this.d.active()) {
        measured.outcome = 'dropped-account';
        return;
      }
      if (rescued && this.highest > f.id) {
        measured.outcome = 'superseded';
        return;
      }
      const out = await this.deliver(text, heard, f);
      measured.outcome = out.outcome ?? 'failed';
      measured.waitMs = typeof out.waitMs === 'number' ? out.waitMs : null;
      this.d.styles?.refresh();
      if (out.outcome === 'pasted') this.voice.afterPasted?.();
    } catch (err) {
      this.d.report('dictation_finish', err);
    } finally {
      await this.settle(f, press.user, measured);
    }
  }

  private async empty(f: Final, entry: PendingEntry | null, rescued: boolean): Promise<void> {
    if (f.silent) {
      let version: unknown = null;
      try {
        version = await invokeCommand(this.d.invoke, 'bundle_replaced');
      } catch (err) {
        this.d.report('bundle_replaced', err);
      }
      this.d.report('dictation_silent', new Error(ZEROS_TEXT));
      if (typeof version === 'string' && version !== '') {
        await this.d.emit('nupi://pill-deaf', { version });
        return;
      }
    }
    if ((!rescued && f.silent) || entry?.fellBack || (f.heldMs ?? 0) >= 5_000) {
      await this.d.emit('nupi://pill-trouble', { why: 'unheard', device: entry?.device ?? null });
    }
  }

  private async clean(f: Final, heard: string, before: string | null, words: string[], measured: Measured): Promise<string> {
    const body: Record<string, unknown> = {
      text: heard,
      language: f.language ?? 'auto',
      surface: 'linux',
      build: this.d.build,
      waited: Math.max(0, this.now() - f.releasedAt),
    };
    const style = this.d.styles?.picked() ?? null;
    if (style !== null) body.style = style;
    if (before !== null && before !== '') body.before = before;
    if (words.length > 0) body.screen = words;
    const abort = new AbortController();
    const stop = setTimeout(() => abort.abort(), CLEAN_ABORT_MS);
    type Clean = { text?: unknown; tripped?: unknown; off?: unknown };
    const request = apiCall<Clean, 'dictationClean'>('dictationClean', 'POST', {}, { json: body, signal: abort.signal }).then(
      (v) => ({ ok: true as const, v }),
      (e: unknown) => ({ ok: false as const, e }),
    );
    void request.finally(() => clearTimeout(stop));
    const deadline = new Promise<'late'>((r) => setTimeout(() => r('late'), Math.max(0, f.releasedAt + CLEAN_DEADLINE_MS - this.now())));
    const got = await Promise.race([request, deadline]);
    if (got === 'late') {
      measured.tripped = 'deadline';
      measured.cleanup = 'ran';
      return joinRaw(before, heard);
    }
    if (!got.ok) {
      measured.tripped = 'unreached';
      measured.cleanup = 'unreached';
      this.d.report('dictation_clean', got.e);
      return joinRaw(before, heard);
    }
    const a = got.v ?? {};
    measured.cleanup = a.off === true ? 'off' : 'ran';
    let text = heard;
    if (typeof a.text === 'string' && a.text !== '') text = a.text;
    else measured.tripped = 'empty';
    if (typeof a.tripped === 'string') measured.tripped = a.tripped;
    return text;
  }

  /** Types a text the voice assistant asked for, as a dictation released now; answers the outcome. */
  async typeForVoice(text: string, language: string): Promise<string> {
    const out = await this.deliver(text, text, { id: 0, text, language, releasedAt: this.now() });
    return out.outcome ?? 'failed';
  }

  private async deliver(text: string, said: string, f: Final): Promise<Delivered> {
    let out: Delivered;
    try {
      out = ((await invokeCommand(this.d.invoke, 'dictation_deliver', {
        text,
        said,
        language: f.language ?? 'auto',
        releasedAt: f.releasedAt,
        historyId: f.historyId ?? null,
      })) ?? {}) as Delivered;
    } catch (err) {
      this.d.report('dictation_deliver', err);
      await this.d.emit('nupi://pill-card', { text }).catch((e) => this.d.report('dictation_pill_card', e));
      return { outcome: 'card', waitMs: this.now() - f.releasedAt };
    }
    if (out.historyError) this.d.report('dictation_history', new Error(out.historyError));
    if (out.outcome === 'pasted') {
      const user = this.d.user();
      if (user !== null) capSet(this.remembered, String(out.id ?? f.historyId ?? f.id), user, REMEMBERED_CAP);
    } else if (out.outcome === 'card') {
      this.d.report(out.notAllowed ? 'dictation_not_allowed' : 'dictation_paste', new Error(out.why ?? 'the text could not be typed'), {
        app: out.app ?? null,
        method: out.method ?? null,
        code: whyCode(out.why, out.app),
      });
    }
    if (out.notAllowed) await this.openPermissions();
    return out;
  }

  private async openPermissions(): Promise<void> {
    if (this.now() - this.permissionsAt < PERMISSIONS_EVERY_MS) return;
    this.permissionsAt = this.now();
    try {
      const opened = await invokeCommand(this.d.invoke, 'permissions_open', { key: 'accessibility' });
      if (opened !== 'settings') this.d.report('permissions_open', new Error('the accessibility settings did not open'), { answer: opened ?? null });
    } catch (err) {
      this.d.report('permissions_open', err);
    }
  }

  private async settle(f: Final, user: string | null, measured: Measured): Promise<void> {
    try {
      await invokeCommand(this.d.invoke, 'dictate_settled', { id: f.id });
    } catch (err) {
      this.d.report('dictate_settled', err);
    }
    if (!f.historyId || user === null) return;
    try {
      await invokeCommand(this.d.invoke, 'dictation_settled', { id: f.historyId, user, measured });
      this.d.uploads.schedule(2_000);
    } catch (err) {
      this.d.report('dictation_settled', err);
    }
  }

  // ---- rescue ------------------------------------------------------------

  private maybeRescue(id: number): void {
    const lost = this.lost.get(id);
    const kept = this.kept.get(id);
    if (!lost || !kept) return;
    this.lost.delete(id);
    this.kept.delete(id);
    void this.rescue(id, lost, kept.historyId);
  }

  /** Resolves when the rescue ended (for tests). */
  rescues: Promise<void>[] = [];

  private rescue(id: number, lost: { user: string | null; stage: string }, historyId: string): Promise<void> {
    const run = this.rescueRun(id, lost, historyId);
    this.rescues.push(run);
    return run;
  }

  private async rescueRun(id: number, lost: { user: string | null; stage: string }, historyId: string): Promise<void> {
    const newer = () => this.highest > id;
    if (!newer()) await this.d.emit('dictate-state', { state: 'writing', id }).catch(() => undefined);
    const stamp = parseInt(historyId.split('-')[0] ?? '', 16);
    const pressedAt = Number.isFinite(stamp) ? stamp : this.now();
    const epoch = this.d.epoch();
    let reason: string;
    let reportIt = true;
    let err: unknown = null;
    if (lost.user === null) reason = 'no_account';
    else {
      const measured: Measured = { waitMs: null, cleanup: null, tripped: null, outcome: 'failed' };
      const sent = await this.d.uploads.settleAndWait(historyId, lost.user, measured, RESCUE_UPLOAD_MS);
      if (!sent) reason = 'not_sent';
      else {
        try {
          const answer = await this.again(lost.user, historyId);
          const dict = (answer?.dictation ?? {}) as { again?: { heard?: unknown }; language?: unknown; engine?: unknown };
          const again = dict.again ?? (answer as { again?: { heard?: unknown } }).again;
          const heard = typeof again?.heard === 'string' ? again.heard.trim() : '';
          if (heard !== '') {
            const f: Final = {
              id,
              text: heard,
              language: typeof dict.language === 'string' ? dict.language : typeof answer.language === 'string' ? answer.language : 'auto',
              engine: typeof answer.engine === 'string' ? answer.engine : 'again',
              transcribeMs: this.now() - pressedAt,
              releasedAt: this.now(),
              historyId,
            };
            if (newer() || lost.user !== this.d.user() || epoch !== this.d.epoch()) {
              this.d.usage('dictation_rescue', { outcome: newer() ? 'superseded' : 'dropped-account', stage: lost.stage });
              await invokeCommand(this.d.invoke, 'dictate_settled', { id }).catch((e) => this.d.report('dictate_settled', e));
              return;
            }
            this.d.usage('dictation_rescue', { outcome: 'again', stage: lost.stage, ms: this.now() - pressedAt });
            await this.enqueue(f, null, { epoch, user: lost.user, stage: lost.stage, ms: this.now() - pressedAt });
            return;
          }
          reason = 'again_empty';
          reportIt = false;
        } catch (e) {
          err = e;
          const code = e instanceof ApiError ? (e.detail as { code?: unknown } | undefined)?.code : undefined;
          reason = typeof code === 'string' ? code : 'again_failed';
          if (e instanceof Error && e.message.startsWith('the account did not read the sound')) reason = 'again_slow';
        }
      }
    }
    if (!newer()) await this.d.emit('dictate-state', { state: 'failed', id }).catch(() => undefined);
    await this.d.emit('nupi://pill-trouble', { why: 'lost' }).catch(() => undefined);
    this.d.usage('dictation_rescue', { outcome: 'lost', why: reason, stage: lost.stage });
    if (reportIt) this.d.report('dictation_rescue', err ?? new Error(reason), { why: reason, stage: lost.stage });
  }

  private again(user: string, historyId: string): Promise<Record<string, unknown>> {
    const abort = new AbortController();
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => {
        reject(new Error(`the account did not read the sound within ${AGAIN_LIMIT_MS / 1000} s`));
        abort.abort();
      }, AGAIN_LIMIT_MS);
      apiRequestAs<Record<string, unknown>>(user, apiPath('dictationAgain', { id: historyId }), { method: 'POST', signal: abort.signal }).then(
        (v) => (clearTimeout(t), resolve(v ?? {})),
        (e) => (clearTimeout(t), reject(e)),
      );
    });
  }

  // ---- learned words -------------------------------------------------------

  /** Learned corrections of a pasted dictation become the account's words. */
  async learned(
    p: { id: string | number; outcome?: string; pairs?: Array<{ heard: string; written: string }>; reads?: number; answerMs?: number },
    adopt: (settings: unknown) => void,
  ): Promise<void> {
    const owner = this.remembered.get(String(p.id));
    const pairs = Array.isArray(p.pairs) ? p.pairs : [];
    const counts = { added: 0, known: 0, failed: 0, unread: 0 };
    for (const pair of pairs) {
      if (owner === undefined || owner !== this.d.user()) {
        counts.unread++;
        continue;
      }
      try {
        const answer = await apiCall<{ added?: unknown }, 'meDictationSettings'>('meDictationSettings', 'PUT', {}, {
          json: { addWord: { heard: pair.heard, written: pair.written, learned: true }, from: 'learned' },
        });
        adopt(answer);
        if ((answer as { added?: unknown }).added === false) counts.known++;
        else counts.added++;
      } catch (err) {
        counts.failed++;
        this.d.report('dictation_learned', err);
      }
    }
    this.d.usage('dictation_learned', { ...counts, outcome: p.outcome ?? null, reads: p.reads ?? null, answerMs: p.answerMs ?? null });
  }
}
