// The spoken conversation with the assistant: the voice helper carries the
// media and the data channel, this page runs the conversation itself — its
// steps and their limits, the service's messages, the tools, the spoken yes
// before anything destructive, and the quiet and length limits.
import { invokeCommand, type Invoke } from '../../shell/commands';
import { earlyPhrase, wakePhrase } from './phrase';

export const STEP_MS = {
  offer_state: 3_000,
  offer: 8_000,
  session: 15_000,
  answer: 3_000,
  open: 6_000,
  started: 6_000,
  first_word: 15_000,
} as const;
export type Step = keyof typeof STEP_MS;

export const VOICE_LEVEL = 0.01;
export const QUIET_MS = 30_000;
export const QUIET_CHECK_MS = 250;
export const SPEAKING_HOLD_MS = 700;
export const MESSAGE_LIMIT = 128_000;
export const QUESTION_CHARS = 160;
export const COST_PER_MINUTE = 0.05;
export const FAILED_SHOWN_MS = 6_000;

export const HELLO_NOTE = 'They are waiting for you: say your short hello now.';
export const CONFIRM_FIRST = 'Not done: call ask_to_confirm with one short question and wait for their answer first.';
export const SAID_NO = 'They said no. Do not do it.';
export const NO_KEYBOARD = 'Nothing had the keyboard, so the text is on a card on screen with a Copy button.';
export const TOO_LARGE = 'Voice message exceeded its delivery limit';
export const TOO_LARGE_OUTPUT = {
  output_returned: false,
  error:
    'The tool returned more data than this voice channel can carry. This is a delivery limit: do not repeat a writing action. Use a narrower reading or search, or Ask Nupi for the full content.',
};
const NEEDS_YES = new Set(['send_notes', 'send_promise', 'delete_meeting']);

export type State = 'heard' | 'connecting' | 'listening' | 'speaking' | 'checking' | 'confirm';
export type Reason = 'person' | 'key' | 'released' | 'account' | 'recording' | 'quiet' | 'limit' | 'model' | 'closed' | 'stuck' | 'failed';
type Asked = 'none' | 'waiting' | 'spoke' | 'yes' | 'no';

export class StepStuck extends Error {
  override readonly name = 'StepStuck';
  constructor(
    readonly step: string,
    readonly limitMs: number,
  ) {
    super(`«Hey Nupi» stuck at ${step}: no answer in ${limitMs} ms`);
  }
}

/** Times the steps of a beginning; a step that takes too long is stuck. */
export class StepWatch {
  private last: number;
  private readonly ms = new Map<string, number>();
  private readonly marked = new Set<string>();
  private watching: { step: string; timer: ReturnType<typeof setTimeout> } | null = null;
  private stopped = false;

  constructor(private readonly now: () => number) {
    this.last = now();
  }

  run<T>(step: string, limit: number, p: Promise<T>, o: { trip?: () => void; late?: (v: T) => void } = {}): Promise<T> {
    const began = this.now();
    return new Promise<T>((resolve, reject) => {
      let done = false;
      const timer = setTimeout(() => {
        done = true;
        o.trip?.();
        reject(new StepStuck(step, limit));
      }, limit);
      p.then(
        (v) => {
          if (done) return void o.late?.(v);
          done = true;
          clearTimeout(timer);
          this.last = this.now();
          this.ms.set(step, this.last - began);
          resolve(v);
        },
        (err) => {
          if (done) return;
          done = true;
          clearTimeout(timer);
          reject(err);
        },
      );
    });
  }

  watch(step: string, limit: number, onStuck: (e: StepStuck) => void): void {
    if (this.stopped) return;
    this.clear();
    const timer = setTimeout(() => {
      this.watching = null;
      onStuck(new StepStuck(step, limit));
    }, limit);
    this.watching = { step, timer };
  }

  mark(step: string): void {
    if (this.marked.has(step)) return;
    this.marked.add(step);
    const t = this.now();
    this.ms.set(step, t - this.last);
    this.last = t;
    if (this.watching?.step === step) this.clear();
  }

  waiting(step: string): boolean {
    return this.watching?.step === step;
  }

  /** Clears a watch on the step; answers whether there was one. */
  pause(step: string): boolean {
    if (!this.waiting(step)) return false;
    this.clear();
    return true;
  }

  stop(): void {
    this.stopped = true;
    this.clear();
  }

  fields(): Record<string, number> {
    return Object.fromEntries([...this.ms].map(([k, v]) => [`ms_${k}`, v]));
  }

  private clear(): void {
    if (this.watching) clearTimeout(this.watching.timer);
    this.watching = null;
  }
}

/** Time without activity; a running tool holds the clock. */
export class QuietClock {
  last: number;
  busy = 0;
  longest = 0;

  constructor(t: number) {
    this.last = t;
  }

  activity(t: number): void {
    if (this.busy === 0) this.longest = Math.max(this.longest, t - this.last);
    this.last = t;
  }

  toolStart(t: number): void {
    this.activity(t);
    this.busy += 1;
  }

  toolEnd(t: number): void {
    this.busy = Math.max(0, this.busy - 1);
    this.last = t;
  }

  quiet(t: number): boolean {
    return this.busy === 0 && t - this.last >= QUIET_MS;
  }

  idleMax(t: number): number {
    return Math.max(this.longest, this.busy === 0 ? t - this.last : 0);
  }
}

interface Conversation {
  n: number;
  user: string | null;
  door: 'phrase' | 'tap';
  talk: 'hands_free' | 'push_to_talk';
  language: string;
  queued: string[];
  state: State;
  question: string | null;
  destroys: boolean;
  asked: Asked;
  lastTool: string | null;
  startedAt: number;
  releasedAt: number;
  connectedAt: number | null;
  firstWordAt: number | null;
  tools: number;
  seconds: number | null;
  quiet: QuietClock;
  steps: StepWatch;
  native: { id: string | null; open: boolean; closed: boolean };
  ending: boolean;
  stuck: string | null;
  timers: Array<ReturnType<typeof setTimeout>>;
  quietTimer: ReturnType<typeof setInterval> | null;
  speakingLowSince: number | null;
  abort: AbortController;
}

/** What the talk screen shows of the open conversation. */
export interface TalkView {
  state: State | 'failed' | 'off';
  question: string | null;
  destroys: boolean;
  talk: 'hands_free' | 'push_to_talk';
}

export interface TalkDeps {
  invoke: Invoke;
  emit(name: string, payload: unknown): Promise<void>;
  report(area: string, err: unknown, facts?: Record<string, unknown>): void;
  usage(name: string, props: Record<string, unknown>): void;
  /** The session and tool requests to the product's server. */
  post(name: 'heySession' | 'heyTool', body: Record<string, unknown>, signal?: AbortSignal): Promise<unknown>;
  user(): string | null;
  /** Whether the page knows a meeting recording runs. */
  recording(): boolean;
  uiLanguage(): string;
  /** Types a text as a dictation; answers the outcome. */
  type(text: string, language: string): Promise<string>;
  openAsk(question: string | null): void;
  screen(): string | null;
  surface: string;
  build: string;
  /** Marks the tip learned once a phrase began a conversation. */
  learned?(): void;
  /** The tip's counters for the phrase's usage event. */
  tipCounters?(): Record<string, unknown>;
  /** A dictation was pasted: the tip may show. */
  pasted?(): void;
  now?: () => number;
  uuid?: () => string;
}

const errorText = (err: unknown): string => (err instanceof Error ? err.message : String(err));
const bytesOf = (s: string): number => new TextEncoder().encode(s).length;
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export class Talk {
  private open: Conversation | null = null;
  private count = 0;
  private last: TalkView | null = null;
  private readonly listeners = new Set<() => void>();
  private readonly now: () => number;
  private readonly uuid: () => string;

  constructor(private readonly d: TalkDeps) {
    this.now = d.now ?? (() => Date.now());
    this.uuid = d.uuid ?? (() => crypto.randomUUID());
  }

  /** At page start: the trigger key is the dictation's again. */
  start(): Promise<void> {
    return this.conversationSwitch(0, false);
  }

  // ---- the hook the dictation flow calls ---------------------------------

  startsWithPhrase(text: string): boolean {
    return wakePhrase(text) !== null;
  }

  earlyPhrase(text: string): boolean {
    return earlyPhrase(text);
  }

  conversationOpen(): boolean {
    return this.open !== null && !this.open.ending;
  }

  request(text: string, language: string, releasedAt: number, early: boolean): void {
    const p = wakePhrase(text);
    if (!p) return;
    this.d.usage('hey_nupi', {
      mode: 'conversation',
      spelling: p.spelling,
      early,
      words: p.request === '' ? 0 : p.request.split(/\s+/u).length,
      ...this.d.tipCounters?.(),
    });
    this.d.learned?.();
    void this.begin({ door: 'phrase', talk: 'hands_free', language, queued: p.request === '' ? [] : [p.request], releasedAt });
  }

  afterPasted(): void {
    this.d.pasted?.();
  }

  // ---- events ----------------------------------------------------------------

  doubleTap(p: { at?: unknown; language?: unknown; talk?: unknown } | null): void {
    if (this.d.user() === null) return;
    const language = typeof p?.language === 'string' && p.language !== '' && p.language !== 'auto' ? p.language : this.d.uiLanguage();
    void this.begin({
      door: 'tap',
      talk: p?.talk === 'push_to_talk' ? 'push_to_talk' : 'hands_free',
      language,
      queued: [],
      releasedAt: typeof p?.at === 'number' ? p.at : this.now(),
    });
  }

  /** The trigger key pressed, or the pill's end button: answers whether it ended a conversation. */
  endBy(reason: 'person' | 'key'): boolean {
    const c = this.open;
    if (!c || c.ending) return false;
    void this.end(c, reason);
    return true;
  }

  released(): void {
    const c = this.open;
    if (c && c.talk === 'push_to_talk') void this.end(c, 'released');
  }

  recordingStarted(): void {
    if (this.open) void this.end(this.open, 'recording');
  }

  accountChanged(): void {
    const c = this.open;
    if (c && c.user !== this.d.user()) void this.end(c, 'account');
  }

  answer(yes: boolean): void {
    const c = this.open;
    if (!c || c.ending) return;
    c.asked = yes ? 'yes' : 'no';
    c.quiet.activity(this.now());
    const bg = c.language === 'bg';
    this.setState(c, 'checking');
    void this.sendUser(c, yes ? (bg ? 'Да' : 'Yes') : bg ? 'Не' : 'No');
  }

  talkEvent(p: { id?: unknown; kind?: unknown; data?: unknown } | null): void {
    const c = this.open;
    if (!c || c.ending || !p || p.id !== c.native.id || c.native.id === null) return;
    const t = this.now();
    switch (p.kind) {
      case 'open':
        c.native.open = true;
        c.steps.mark('open');
        c.steps.watch('started', STEP_MS.started, (e) => this.stuck(c, e));
        return;
      case 'message': {
        let m: unknown;
        try {
          m = typeof p.data === 'string' ? JSON.parse(p.data) : p.data;
        } catch (err) {
          this.d.report('hey_nupi_message', err);
          return;
        }
        if (!isObject(m) || typeof m.type !== 'string') {
          this.d.report('hey_nupi_message', new Error('not a service message'));
          return;
        }
        if (m.type !== 'session.usage.updated') c.quiet.activity(t);
        this.message(c, m);
        return;
      }
      case 'level': {
        const data = isObject(p.data) ? p.data : {};
        const level = typeof data.level === 'number' ? data.level : 0;
        if (level > VOICE_LEVEL) c.quiet.activity(t);
        if (data.output !== true) return;
        if (level > VOICE_LEVEL) {
          c.speakingLowSince = null;
          if (c.state !== 'confirm' && c.state !== 'speaking') this.setState(c, 'speaking');
        } else if (c.state === 'speaking') {
          c.speakingLowSince ??= t;
          if (t - c.speakingLowSince > SPEAKING_HOLD_MS) {
            c.speakingLowSince = null;
            this.setState(c, 'listening');
          }
        }
        if (c.state === 'speaking') void this.d.emit('nupi://pill-hey-level', { level });
        return;
      }
      case 'error':
        this.d.report('hey_nupi_transport', new Error(typeof p.data === 'string' ? p.data : JSON.stringify(p.data ?? null)));
        void this.end(c, 'failed');
        return;
      case 'closed':
        void this.end(c, 'closed');
        return;
    }
  }

  // ---- what the talk screen reads ------------------------------------------

  view(): TalkView | null {
    return this.last;
  }

  onChange(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  }

  // ---- beginning ---------------------------------------------------------------

  private async begin(o: { door: Conversation['door']; talk: Conversation['talk']; language: string; queued: string[]; releasedAt: number }): Promise<void> {
    if (this.open && !this.open.ending) return;
    const t = this.now();
    const c: Conversation = {
      n: ++this.count,
      user: this.d.user(),
      ...o,
      state: 'heard',
      question: null,
      destroys: false,
      asked: 'none',
      lastTool: null,
      startedAt: t,
      connectedAt: null,
      firstWordAt: null,
      tools: 0,
      seconds: null,
      quiet: new QuietClock(t),
      steps: new StepWatch(this.now),
      native: { id: null, open: false, closed: false },
      ending: false,
      stuck: null,
      timers: [],
      quietTimer: null,
      speakingLowSince: null,
      abort: new AbortController(),
    };
    this.open = c;
    void this.conversationSwitch(c.n, true);
    this.setState(c, 'connecting');
    const gone = () => c.ending || this.open !== c;
    try {
      const offerState = invokeCommand(this.d.invoke, 'offer_state').then(
        (s) => (s as { recording?: unknown } | null)?.recording === true,
        () => true,
      );
      const running = this.d.recording() || (await c.steps.run('offer_state', STEP_MS.offer_state, offerState));
      if (gone()) return;
      if (running) return void (await this.end(c, 'recording'));

      const id = this.uuid();
      c.native.id = id;
      c.quietTimer = setInterval(() => {
        if (c.connectedAt !== null && !c.ending && c.quiet.quiet(this.now())) void this.end(c, 'quiet');
      }, QUIET_CHECK_MS);
      const offer = await c.steps.run('offer', STEP_MS.offer, invokeCommand(this.d.invoke, 'linux_talk_open', { id }), {
        trip: () => this.closeHelper(c),
      });
      if (gone()) return;
      if (this.d.recording()) return void (await this.end(c, 'recording'));

      const session = await c.steps.run(
        'session',
        STEP_MS.session,
        this.d.post('heySession', { sdp: offer, request: c.queued.join(' '), language: c.language, talk: c.talk }, c.abort.signal),
        { trip: () => c.abort.abort() },
      );
      if (gone()) return;
      const s = isObject(session) ? session : {};
      if (typeof s.sdp !== 'string' || s.sdp === '') throw new Error('the voice session came without an answer');

      await c.steps.run('answer', STEP_MS.answer, invokeCommand(this.d.invoke, 'linux_talk_answer', { id, sdp: s.sdp }));
      if (gone()) return;
      if (!c.native.open) c.steps.watch('open', STEP_MS.open, (e) => this.stuck(c, e));
      if (typeof s.maxSeconds === 'number' && s.maxSeconds > 0) {
        c.timers.push(setTimeout(() => void this.end(c, 'limit'), s.maxSeconds * 1000));
      }
    } catch (err) {
      if (gone()) return;
      if (err instanceof StepStuck) return this.stuck(c, err);
      this.d.report('hey_nupi_start', err, { connected: false });
      await this.end(c, 'failed');
    }
  }

  private stuck(c: Conversation, e: StepStuck): void {
    if (c.ending || this.open !== c) return;
    c.stuck = e.step;
    this.d.report('hey_nupi_step', e, { step: e.step, limit_ms: e.limitMs, connected: c.connectedAt !== null });
    void this.end(c, 'stuck');
  }

  // ---- service messages ----------------------------------------------------------

  private message(c: Conversation, m: Record<string, unknown>): void {
    const t = this.now();
    const restartFirstWord = () => {
      if (c.steps.waiting('first_word')) c.steps.watch('first_word', STEP_MS.first_word, (e) => this.stuck(c, e));
    };
    switch (m.type) {
      case 'session.started': {
        c.connectedAt = t;
        c.quiet = new QuietClock(t);
        c.steps.mark('started');
        if (c.queued.length > 0 || c.talk === 'hands_free') c.steps.watch('first_word', STEP_MS.first_word, (e) => this.stuck(c, e));
        if (c.state === 'heard' || c.state === 'connecting') this.setState(c, 'listening');
        if (c.queued.length === 0 && c.talk === 'hands_free') {
          void this.send(c, { type: 'session.commentary.append', event_id: 'hello', delegation_id: null, content: HELLO_NOTE });
        }
        const queued = c.queued;
        c.queued = [];
        for (const text of queued) void this.sendUser(c, text);
        return;
      }
      case 'session.input_transcript.delta':
        if (c.asked === 'waiting') c.asked = 'spoke';
        restartFirstWord();
        return;
      case 'session.delegation.created':
        restartFirstWord();
        if (c.state !== 'confirm') this.setState(c, 'checking');
        return;
      case 'session.output_transcript.delta':
        if (c.firstWordAt === null) c.firstWordAt = t;
        c.steps.mark('first_word');
        return;
      case 'session.usage.updated':
      case 'session.closed': {
        const usage = isObject(m.usage) ? m.usage : {};
        if (typeof usage.seconds === 'number') c.seconds = usage.seconds;
        if (m.type === 'session.closed') void this.end(c, 'closed');
        return;
      }
      case 'response.event': {
        const e = isObject(m.event) ? m.event : null;
        const item = e && isObject(e.item) ? e.item : null;
        if (e?.type !== 'response.output_item.done' || item?.type !== 'function_call') return;
        void this.tool(
          c,
          String(item.name ?? ''),
          typeof item.arguments === 'string' ? item.arguments : '{}',
          String(item.call_id ?? ''),
        );
        return;
      }
      case 'error': {
        const err = isObject(m.error) ? m.error : {};
        this.d.report('hey_nupi_vendor', new Error(String(err.message ?? err.code ?? 'the voice service failed')));
        return;
      }
    }
  }

  // ---- sending -------------------------------------------------------------------

  private async sendUser(c: Conversation, text: string): Promise<void> {
    if (c.connectedAt === null) {
      c.queued.push(text);
      return;
    }
    if (await this.send(c, { type: 'response.item.create', item: { type: 'message', role: 'user', content: [{ type: 'input_text', text }] } })) {
      await this.send(c, { type: 'response.create' });
    }
  }

  /** Sends one message; a tool output too large for the channel goes as the limit note. */
  private async send(c: Conversation, message: unknown, tool = false): Promise<boolean> {
    if (c.ending || !c.native.open || c.native.id === null) return false;
    let text = JSON.stringify(message);
    const bytes = bytesOf(text);
    if (bytes > MESSAGE_LIMIT) {
      this.d.report('hey_nupi_send', new Error(TOO_LARGE), { bytes, tool_notice: tool });
      const m = message as { item?: Record<string, unknown> };
      text = tool ? JSON.stringify({ ...m, item: { ...m.item, output: JSON.stringify(TOO_LARGE_OUTPUT) } }) : '';
      if (text === '' || bytesOf(text) > MESSAGE_LIMIT) {
        await this.end(c, 'failed');
        return false;
      }
    }
    try {
      await invokeCommand(this.d.invoke, 'linux_talk_send', { id: c.native.id, message: text });
      return true;
    } catch (err) {
      this.d.report('hey_nupi_send', err);
      await this.end(c, 'failed');
      return false;
    }
  }

  // ---- tools -----------------------------------------------------------------------

  private async tool(c: Conversation, name: string, argsText: string, callId: string): Promise<void> {
    let args: Record<string, unknown> = {};
    try {
      const v: unknown = JSON.parse(argsText);
      if (isObject(v)) args = v;
    } catch {
      // Bad arguments count as none.
    }
    c.tools += 1;
    const paused = c.steps.pause('first_word');
    const began = this.now();
    c.quiet.toolStart(began);
    const where = { at: 'computer' as 'computer' | 'server' };
    let result: Record<string, unknown>;
    try {
      result = await this.runTool(c, name, args, where);
    } catch (err) {
      result = { ok: false, error: errorText(err) };
      this.d.report('hey_nupi_tool', err, { tool: name });
    } finally {
      c.quiet.toolEnd(this.now());
    }
    this.d.usage('hey_nupi_tool', { tool: name, ok: result.ok !== false, ms: this.now() - began, where: where.at });
    if (c.ending || this.open !== c) return;
    const output = 'output' in result ? (typeof result.output === 'string' ? result.output : JSON.stringify(result.output)) : JSON.stringify(result);
    if (!(await this.send(c, { type: 'response.item.create', item: { type: 'function_call_output', call_id: callId, output } }, true))) return;
    if (!(await this.send(c, { type: 'response.create' }))) return;
    if (paused && c.firstWordAt === null) c.steps.watch('first_word', STEP_MS.first_word, (e) => this.stuck(c, e));
  }

  private async runTool(c: Conversation, name: string, args: Record<string, unknown>, where: { at: 'computer' | 'server' }): Promise<Record<string, unknown>> {
    switch (name) {
      case 'type_at_cursor': {
        const text = typeof args.text === 'string' ? args.text : '';
        if (text === '') return { ok: false, error: 'no text to type' };
        const outcome = await this.d.type(text, c.language);
        return outcome === 'pasted' ? { ok: true, typed: true } : { ok: true, typed: false, note: NO_KEYBOARD };
      }
      case 'start_recording':
        await invokeCommand(this.d.invoke, 'pill_record', { fromVoice: true });
        return { ok: true, recording: 'started on this computer' };
      case 'open_ask': {
        await invokeCommand(this.d.invoke, 'pill_open');
        const q = typeof args.question === 'string' && args.question !== '' ? args.question : null;
        this.d.openAsk(q);
        return { ok: true, shown: 'Питай нупи is open on screen' };
      }
      case 'ask_to_confirm': {
        c.asked = 'waiting';
        c.question = (typeof args.question === 'string' ? args.question : '').slice(0, QUESTION_CHARS);
        c.destroys = c.lastTool === 'prepare_delete_meeting';
        this.setState(c, 'confirm');
        return { ok: true, shown: 'the yes/no card is on screen; wait for their answer' };
      }
      case 'end_conversation':
        c.timers.push(setTimeout(() => this.endWhenQuietVoice(c), 500));
        return { ok: true };
    }
    if (NEEDS_YES.has(name)) {
      if (c.asked !== 'yes' && c.asked !== 'spoke') return { ok: false, error: c.asked === 'no' ? SAID_NO : CONFIRM_FIRST };
      c.asked = 'none';
      this.setState(c, 'checking');
    }
    where.at = 'server';
    if (this.d.user() !== c.user) {
      await this.end(c, 'account');
      return { ok: false, error: 'the account changed' };
    }
    c.lastTool = name;
    const screen = this.d.screen();
    const body: Record<string, unknown> = { name, arguments: args, surface: this.d.surface, build: this.d.build };
    if (screen !== null) body.screen = screen;
    const answer = await this.d.post('heyTool', body, c.abort.signal);
    return isObject(answer) ? answer : { ok: false, error: 'the tool answered no result' };
  }

  /** After the assistant's goodbye: waits until it has stopped speaking a while, 8 s at most. */
  private endWhenQuietVoice(c: Conversation): void {
    const from = this.now();
    const check = () => {
      if (c.ending) return;
      const t = this.now();
      const silentFor = c.state === 'speaking' ? 0 : c.speakingLowSince !== null ? t - c.speakingLowSince : t - c.quiet.last;
      if (silentFor >= 1000 || t - from >= 8000) return void this.end(c, 'model');
      c.timers.push(setTimeout(check, 100));
    };
    check();
  }

  // ---- ending ------------------------------------------------------------------------

  private async end(c: Conversation, reason: Reason): Promise<void> {
    if (c.ending) return;
    c.ending = true;
    c.steps.stop();
    for (const t of c.timers) clearTimeout(t);
    c.timers = [];
    if (c.quietTimer !== null) clearInterval(c.quietTimer);
    c.abort.abort();
    this.closeHelper(c);
    const t = this.now();
    if (this.open === c) {
      this.open = null;
      void this.conversationSwitch(c.n, false);
      const failed = reason === 'stuck' || reason === 'failed' || (reason === 'closed' && c.connectedAt === null);
      this.show({ state: failed ? 'failed' : 'off', question: null, destroys: false, talk: c.talk });
    }
    const seconds = c.seconds ?? (c.connectedAt === null ? 0 : Math.floor((t - c.connectedAt) / 1000));
    this.d.usage('hey_nupi_call', {
      mode: 'conversation',
      voice_transport: 'gstreamer',
      door: c.door,
      talk: c.talk,
      how: reason,
      connected: c.connectedAt !== null,
      seconds,
      first_word_ms: c.door === 'tap' || c.firstWordAt === null ? null : c.firstWordAt - c.releasedAt,
      connect_ms: c.connectedAt === null ? null : c.connectedAt - c.startedAt,
      tools: c.tools,
      idle_max_ms: c.quiet.idleMax(t),
      ...c.steps.fields(),
      stuck: c.stuck,
      cost_usd: Math.round((seconds / 60) * COST_PER_MINUTE * 10_000) / 10_000,
    });
  }

  private closeHelper(c: Conversation): void {
    if (c.native.id === null || c.native.closed) return;
    c.native.closed = true;
    invokeCommand(this.d.invoke, 'linux_talk_close', { id: c.native.id }).catch((err) => this.d.report('hey_nupi_close', err));
  }

  private conversationSwitch(call: number, on: boolean): Promise<void> {
    return invokeCommand(this.d.invoke, 'dictate_conversation', { call, on }).then(
      () => {},
      (err) => this.d.report('dictate_conversation', err, { on }),
    );
  }

  private setState(c: Conversation, state: State): void {
    if (c.ending || this.open !== c) return;
    c.state = state;
    if (state !== 'confirm') {
      c.question = null;
      c.destroys = false;
    }
    this.show({ state, question: c.question, destroys: c.destroys, talk: c.talk });
  }

  private show(v: TalkView): void {
    this.last = v.state === 'off' ? null : v;
    if (v.state === 'failed') {
      const shown = v;
      setTimeout(() => {
        if (this.last !== shown) return;
        this.last = null;
        for (const fn of this.listeners) fn();
      }, FAILED_SHOWN_MS);
    }
    const payload: Record<string, unknown> = { state: v.state, destroys: v.destroys, talk: v.talk };
    if (v.state === 'confirm') payload.question = v.question;
    void this.d.emit('nupi://pill-hey', payload).catch((err) => this.d.report('hey_nupi_pill', err));
    for (const fn of this.listeners) fn();
  }
}
