// Speech recognised by the page itself: 16 kHz PCM streamed to the service
// a ticket from the product's server names. The ticket's key never appears
// in a text this module makes, and no text carries a socket address.
import { apiRequest } from '../api';
import { platform } from '../platform';
import { Chunker, Downsampler, RATE, blockLevel, shownLevel } from './audio';
import { MicrosoftSocket } from './microsoft';

export type Stage = 'audio' | 'audio_start' | 'key' | 'engine' | 'connect' | 'send' | 'socket' | 'closed' | 'finish' | 'earlier';

export class SpeechFailure extends Error {
  override readonly name = 'SpeechFailure';
  constructor(
    readonly stage: Stage,
    message: string,
  ) {
    super(message);
  }
}

export interface Ticket {
  engine?: unknown;
  url?: unknown;
  key?: unknown;
  model?: unknown;
  terms?: unknown;
  transcription?: unknown;
}

export interface Finished {
  text: string;
  language: string | null;
  ms: number;
}

/** The part of a WebSocket this module uses. */
export interface SocketLike {
  binaryType: string;
  readyState: number;
  onopen: ((e: unknown) => void) | null;
  onmessage: ((e: { data: unknown }) => void) | null;
  onerror: ((e: unknown) => void) | null;
  onclose: ((e: { code: number }) => void) | null;
  send(data: string | ArrayBufferLike | ArrayBufferView): void;
  close(code?: number): void;
}

export interface StreamDeps {
  ticket: Promise<Ticket>;
  language: string;
  level?(shown: number): void;
  words?(said: string, guess: string): void;
  failed?(err: SpeechFailure): void;
  /** Opens a socket; the page's WebSocket by default. */
  socket?(url: string, protocols: string[]): SocketLike;
  /** A Soniox ticket when Microsoft falls back; asked of the server by default. */
  fallbackTicket?(keyPath: string): Promise<Ticket>;
  report?(area: string, err: unknown, facts?: Record<string, unknown>): void;
  usage?(name: string, props: Record<string, unknown>): void;
  now?(): number;
}

function askFallbackTicket(keyPath: string): Promise<Ticket> {
  const body = { surface: 'linux', build: platform().build, speaks: ['soniox'], engine: 'soniox', fromEngine: 'microsoft' };
  return apiRequest<Ticket>(keyPath, { method: 'POST', body: JSON.stringify(body) });
}

export const BUFFER_CAP = 160_000;
export const SOCKET_WAIT_MS = 8_000;
export const FINISH_WAIT_MS = 5_000;
// Microsoft may need a fallback ticket and a replay before it can answer.
const MICROSOFT_WAIT_MS = 20_000;
const OPEN = 1;

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]']);

/** Only a secure socket, or a plain one to this machine (tests), may carry speech. */
export function socketAllowed(url: string): boolean {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  return u.protocol === 'wss:' || (u.protocol === 'ws:' && LOOPBACK.has(u.hostname));
}

export class SpeechStream {
  private readonly chunker = new Chunker();
  private pending: Int16Array[] = [];
  private pendingSamples = 0;
  private sock: SocketLike | null = null;
  private open = false;
  private failure: SpeechFailure | null = null;
  private key = '';
  private said = '';
  private langs = new Map<string, number>();
  private finishing: { at: number; resolve(f: Finished): void; reject(e: unknown): void; timer: ReturnType<typeof setTimeout> } | null = null;
  private done = false;
  private socketTimer: ReturnType<typeof setTimeout>;
  private readonly now: () => number;
  private firstWordMs: number | null = null;
  private readonly started: number;
  sentSamples = 0;
  readonly ready: Promise<void>;

  constructor(private readonly d: StreamDeps) {
    this.now = d.now ?? Date.now;
    this.started = this.now();
    this.socketTimer = this.socketWait(SOCKET_WAIT_MS);
    this.ready = this.connect().catch((err) => {
      this.fail(err instanceof SpeechFailure ? err.stage : 'key', this.text(err));
    });
  }

  private socketWait(ms: number): ReturnType<typeof setTimeout> {
    return setTimeout(() => {
      if (!this.open) this.fail('connect', `no live socket ${ms / 1000} s after the microphone opened`);
    }, Math.max(0, ms - (this.now() - this.started)));
  }

  private readonly keys: string[] = [];
  private waitMs = FINISH_WAIT_MS;
  private micro: MicrosoftSocket | null = null;

  /** A text without any ticket's key. */
  private text(err: unknown): string {
    let t = err instanceof Error ? err.message : String(err);
    for (const k of [this.key, ...this.keys]) if (k !== '') t = t.split(k).join('<key>');
    return t;
  }

  private fail(stage: Stage, message: string): void {
    if (this.failure || this.done) return;
    this.failure = new SpeechFailure(stage, this.text(new Error(message)));
    clearTimeout(this.socketTimer);
    if (this.finishing) {
      clearTimeout(this.finishing.timer);
      this.finishing.reject(this.failure);
      this.finishing = null;
    }
    try {
      this.sock?.close();
    } catch {
      // Closing a failed socket can throw; it is gone either way.
    }
    this.d.failed?.(this.failure);
  }

  private async connect(): Promise<void> {
    const t = await this.d.ticket;
    this.key = typeof t.key === 'string' ? t.key : '';
    if (this.failure) return;
    const engine = t.engine;
    if (engine !== 'soniox' && engine !== 'microsoft') {
      throw new SpeechFailure('engine', `the server named an engine this build does not speak: ${String(engine)}`);
    }
    const url = typeof t.url === 'string' ? t.url : '';
    if (!socketAllowed(url)) throw new SpeechFailure('connect', 'the ticket names no secure speech socket');
    const plain = this.d.socket ?? ((u: string, p: string[]) => new WebSocket(u, p) as unknown as SocketLike);
    // Every socket, the fallback's too, only to an allowed address.
    const open = (u: string, p: string[]): SocketLike => {
      if (!socketAllowed(u)) throw new Error('the ticket names no secure speech socket');
      return plain(u, p);
    };
    let sock: SocketLike;
    try {
      if (engine === 'microsoft') {
        this.waitMs = MICROSOFT_WAIT_MS;
        clearTimeout(this.socketTimer);
        this.socketTimer = this.socketWait(MICROSOFT_WAIT_MS);
        const keyPath = typeof (t as { keyPath?: unknown }).keyPath === 'string' ? String((t as { keyPath?: unknown }).keyPath) : '/v1/dictation/key';
        sock = new MicrosoftSocket(t, {
          open,
          fallbackTicket: async () => {
            const next = await (this.d.fallbackTicket ?? askFallbackTicket)(keyPath);
            if (typeof next.key === 'string' && next.key !== '') this.keys.push(next.key);
            return next;
          },
          report: (a, e, f) => this.d.report?.(a, e, f),
          usage: (n, p) => this.d.usage?.(n, p),
        });
        this.micro = sock as MicrosoftSocket;
      } else sock = open(url, ['soniox-api-key', this.key]);
    } catch (err) {
      throw new SpeechFailure('connect', `the live socket could not open: ${this.text(err)}`);
    }
    this.sock = sock;
    sock.binaryType = 'arraybuffer';
    sock.onopen = () => {
      if (this.failure) return;
      clearTimeout(this.socketTimer);
      this.open = true;
      const terms = Array.isArray(t.terms) ? t.terms.filter((x) => typeof x === 'string') : [];
      const config: Record<string, unknown> = {
        model: t.model,
        audio_format: 'pcm_s16le',
        sample_rate: RATE,
        num_channels: 1,
        language_hints: [this.d.language.split('-')[0]!.toLowerCase()],
        enable_language_identification: true,
      };
      if (terms.length > 0) config.context = { terms };
      this.sendText(JSON.stringify(config));
      for (const c of this.pending) this.sendAudio(c);
      this.pending = [];
      this.pendingSamples = 0;
      if (this.finishing) this.sendEnd();
    };
    sock.onmessage = (e) => this.message(e.data);
    sock.onerror = () => this.fail('socket', 'the live socket failed');
    sock.onclose = (e) => {
      if (!this.done) this.fail('closed', `the live socket closed (${e.code})`);
    };
  }

  private sendText(s: string): void {
    try {
      this.sock?.send(s);
    } catch (err) {
      this.fail('send', this.text(err));
    }
  }

  private sendAudio(c: Int16Array): void {
    try {
      this.sock?.send(c.buffer.slice(c.byteOffset, c.byteOffset + c.byteLength));
      this.sentSamples += c.length;
    } catch (err) {
      this.fail('send', this.text(err));
    }
  }

  private sendEnd(): void {
    const rest = this.chunker.drain();
    if (rest.length > 0) this.sendAudio(rest);
    this.sendText(JSON.stringify({ type: 'finalize' }));
  }

  /** 16 kHz samples from the audio path. */
  push(samples: Int16Array): void {
    if (this.failure || this.done) return;
    for (const c of this.chunker.push(samples)) {
      if (this.open) {
        this.sendAudio(c);
        continue;
      }
      if (this.pendingSamples + c.length > BUFFER_CAP) {
        this.fail('connect', 'more audio than can be held before the socket opened');
        return;
      }
      this.pending.push(c);
      this.pendingSamples += c.length;
    }
  }

  private message(data: unknown): void {
    if (this.failure || typeof data !== 'string') return;
    let m: { error_code?: unknown; error_message?: unknown; tokens?: unknown };
    try {
      m = JSON.parse(data) as typeof m;
    } catch {
      return;
    }
    if (m.error_code !== undefined && m.error_code !== null) {
      this.fail('engine', `Soniox ${String(m.error_code)}: ${String(m.error_message ?? '').slice(0, 200)}`);
      return;
    }
    const tokens = Array.isArray(m.tokens) ? (m.tokens as Array<{ text?: unknown; is_final?: unknown; language?: unknown }>) : [];
    let guess = '';
    let fin = false;
    for (const tok of tokens) {
      const text = typeof tok.text === 'string' ? tok.text : '';
      if (text === '<fin>') {
        fin = true;
        continue;
      }
      if (tok.is_final === true) {
        this.said += text;
        if (typeof tok.language === 'string') this.langs.set(tok.language, (this.langs.get(tok.language) ?? 0) + 1);
      } else guess += text;
    }
    if (this.firstWordMs === null && (this.said + guess).trim() !== '') this.firstWordMs = this.now() - this.started;
    this.d.words?.(this.said.trim(), guess.trim());
    if (fin && this.finishing) {
      const f = this.finishing;
      this.finishing = null;
      clearTimeout(f.timer);
      this.done = true;
      try {
        this.sock?.send(new ArrayBuffer(0));
      } catch {
        // The answer is in hand; the service closes its side itself.
      }
      f.resolve({ text: this.said.trim(), language: this.language(), ms: this.now() - f.at });
    }
  }

  private language(): string | null {
    let best: string | null = null;
    let n = 0;
    for (const [l, c] of this.langs) if (c > n) [best, n] = [l, c];
    return best;
  }

  /** Ends the sound: the text heard, its language and the time the end took. */
  finish(): Promise<Finished> {
    if (this.failure) return Promise.reject(new SpeechFailure('earlier', 'live failed earlier'));
    if (this.finishing || this.done) return Promise.reject(new SpeechFailure('finish', 'finish was asked twice'));
    return new Promise<Finished>((resolve, reject) => {
      const timer = setTimeout(() => this.fail('finish', `no <fin> ${this.waitMs / 1000} s after stop`), this.waitMs);
      this.finishing = { at: this.now(), resolve, reject, timer };
      if (this.open) this.sendEnd();
    });
  }

  close(): void {
    this.done = true;
    clearTimeout(this.socketTimer);
    if (this.finishing) clearTimeout(this.finishing.timer);
    try {
      this.sock?.close();
    } catch {
      // Already closed.
    }
  }

  stats(): Record<string, unknown> {
    const out: Record<string, unknown> = { engine: this.micro ? 'microsoft' : 'soniox', live: this.open, first_word_ms: this.firstWordMs, sent_samples: this.sentSamples };
    if (this.micro) {
      out.fallback_count = this.micro.fallbackReason === null ? 0 : 1;
      out.microsoft_turns = this.micro.microsoftTurns;
    }
    return out;
  }
}

/**
 * Streams a microphone through the page's audio graph; null when the page
 * has no audio context or WebSocket.
 */
export function streamSpeech(
  mic: MediaStream,
  ticket: Promise<Ticket>,
  language: string,
  cb: { level?(v: number): void; words?(said: string, guess: string): void; failed?(err: SpeechFailure): void },
): { ready: Promise<void>; finish(): Promise<Finished>; close(): void; stats(): Record<string, unknown> } | null {
  if (typeof AudioContext === 'undefined' || typeof WebSocket === 'undefined') return null;
  const stream = new SpeechStream({ ticket, language, ...cb });
  let ctx: AudioContext;
  let node: ScriptProcessorNode;
  let blocks = 0;
  let zeroBlocks = 0;
  let peak = 0;
  try {
    ctx = new AudioContext();
    const src = ctx.createMediaStreamSource(mic);
    node = ctx.createScriptProcessor(2_048, 1, 1);
    const quiet = ctx.createGain();
    quiet.gain.value = 0;
    const down = new Downsampler(ctx.sampleRate);
    node.onaudioprocess = (e) => {
      const block = e.inputBuffer.getChannelData(0);
      blocks++;
      if (block.every((v) => v === 0)) zeroBlocks++;
      const level = blockLevel(block);
      peak = Math.max(peak, level);
      cb.level?.(shownLevel(level));
      stream.push(down.push(block));
    };
    src.connect(node);
    node.connect(quiet);
    quiet.connect(ctx.destination);
    void ctx.resume();
  } catch (err) {
    stream.close();
    cb.failed?.(new SpeechFailure('audio', err instanceof Error ? err.message : String(err)));
    return null;
  }
  // A context that never delivers a block: resumed every second, given up after 5 s.
  const nudge = setInterval(() => {
    if (blocks === 0) void ctx.resume();
  }, 1_000);
  const give = setTimeout(() => {
    if (blocks === 0) cb.failed?.(new SpeechFailure('audio_start', `no sound 5 s after the microphone opened (context ${ctx.state})`));
  }, 5_000);
  const stop = () => {
    clearInterval(nudge);
    clearTimeout(give);
    node.onaudioprocess = null;
    void ctx.close().catch(() => undefined);
  };
  return {
    ready: stream.ready,
    finish: () => {
      const f = stream.finish();
      void f.finally(stop).catch(() => undefined);
      return f;
    },
    close: () => {
      stop();
      stream.close();
    },
    stats: () => ({ ...stream.stats(), buffers: blocks, zero_buffers: zeroBlocks, level_peak: peak, audio_state: ctx.state }),
  };
}
