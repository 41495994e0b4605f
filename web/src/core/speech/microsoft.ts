// The Microsoft speech service behind a socket that speaks Soniox towards
// the stream: it takes the Soniox configuration, audio and "finalize", and
// answers Soniox tokens and "<fin>". When Microsoft cannot be trusted with
// the rest (a phrase past the audio sent, a stall, too many turns) it
// switches to Soniox once, with a new ticket, and replays the kept audio.
import { RATE } from './audio';
import type { SocketLike, Ticket } from './stream';

export const KEEP_CAP_BYTES = 19_200_000;
export const TURN_CAP = 50;
const SPEECH_SAMPLE = 184;
const STALL_MS = 8_000;
const FINISH_STALL_MS = 3_000;
const FALLBACK_TICKET_MS = 6_000;

export interface MicrosoftDeps {
  open(url: string, protocols: string[]): SocketLike;
  /** A Soniox ticket from the server, in place of this one. */
  fallbackTicket(): Promise<Ticket>;
  report(area: string, err: unknown, facts?: Record<string, unknown>): void;
  usage(name: string, props: Record<string, unknown>): void;
  now?(): number;
  uuid?(): string;
}

const hex = () => (crypto.randomUUID ? crypto.randomUUID() : `${Date.now()}-${Math.random()}`).replace(/-/g, '');

/** The ticket's address with the key and connection in its query ("&" when it has one already). */
export function microsoftUrl(url: string, key: string, connection: string): string {
  const q = new URLSearchParams({ Authorization: `Bearer ${key}`, 'X-ConnectionId': connection, format: 'simple', enableLanguageId: 'true' });
  return `${url}${url.includes('?') ? '&' : '?'}${q.toString()}`;
}

function textFrame(path: string, request: string, type: string, body: unknown): string {
  return `Path: ${path}\r\nX-RequestId: ${request}\r\nX-Timestamp: ${new Date().toISOString()}\r\nContent-Type: ${type}\r\n\r\n${JSON.stringify(body)}`;
}

function audioFrame(request: string, bytes: Uint8Array, wavType: boolean): ArrayBuffer {
  const head = `Path: audio\r\nX-RequestId: ${request}\r\nX-Timestamp: ${new Date().toISOString()}\r\n${wavType ? 'Content-Type: audio/x-wav\r\n' : ''}`;
  const h = new TextEncoder().encode(head);
  const out = new Uint8Array(2 + h.length + bytes.length);
  out[0] = (h.length >> 8) & 0xff;
  out[1] = h.length & 0xff;
  out.set(h, 2);
  out.set(bytes, 2 + h.length);
  return out.buffer;
}

function wavHeader(): Uint8Array {
  const b = new DataView(new ArrayBuffer(44));
  const tag = (at: number, s: string) => [...s].forEach((c, i) => b.setUint8(at + i, c.charCodeAt(0)));
  tag(0, 'RIFF');
  b.setUint32(4, 0xffffffff, true);
  tag(8, 'WAVE');
  tag(12, 'fmt ');
  b.setUint32(16, 16, true);
  b.setUint16(20, 1, true);
  b.setUint16(22, 1, true);
  b.setUint32(24, RATE, true);
  b.setUint32(28, RATE * 2, true);
  b.setUint16(32, 2, true);
  b.setUint16(34, 16, true);
  tag(36, 'data');
  b.setUint32(40, 0xffffffff, true);
  return new Uint8Array(b.buffer);
}

function parseText(data: string): { path: string; body: Record<string, unknown> } | null {
  const at = data.indexOf('\r\n\r\n');
  if (at < 0) return null;
  let path = '';
  for (const line of data.slice(0, at).split('\r\n')) {
    const [name, ...rest] = line.split(':');
    if (name!.trim().toLowerCase() === 'path') path = rest.join(':').trim();
  }
  try {
    const body = JSON.parse(data.slice(at + 4) || '{}') as unknown;
    return { path, body: body !== null && typeof body === 'object' ? (body as Record<string, unknown>) : {} };
  } catch {
    return { path, body: {} };
  }
}

const PASSING = new Set(['NoMatch', 'InitialSilenceTimeout', 'EndOfDictation', 'BabbleTimeout']);

export class MicrosoftSocket implements SocketLike {
  binaryType = 'arraybuffer';
  readyState = 0;
  onopen: SocketLike['onopen'] = null;
  onmessage: SocketLike['onmessage'] = null;
  onerror: SocketLike['onerror'] = null;
  onclose: SocketLike['onclose'] = null;

  private ms: SocketLike | null = null;
  private soniox: SocketLike | null = null;
  private config: Record<string, unknown> | null = null;
  /** Kept chunks with their byte position in the whole sound. */
  private kept: Array<{ at: number; bytes: Uint8Array }> = [];
  private keptBytes = 0;
  private sent = 0;
  private heard = 0;
  private turnStart = 0;
  private turns = 0;
  private request = '';
  private finishing = false;
  private closed = false;
  private fellBack = false;
  private speechMs = 0;
  private lastWordAt = 0;
  private finishTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly now: () => number;
  private readonly uuid: () => string;
  fallbackReason: string | null = null;

  constructor(
    private readonly ticket: Ticket,
    private readonly d: MicrosoftDeps,
  ) {
    this.now = d.now ?? Date.now;
    this.uuid = d.uuid ?? hex;
    this.turn();
  }

  get microsoftTurns(): number {
    return this.turns;
  }

  private turn(): void {
    if (this.turns >= TURN_CAP) return void this.fallback('turn_limit');
    this.turns++;
    this.request = this.uuid();
    const key = typeof this.ticket.key === 'string' ? this.ticket.key : '';
    const sock = this.d.open(microsoftUrl(String(this.ticket.url), key, this.uuid()), []);
    this.ms = sock;
    sock.binaryType = 'arraybuffer';
    sock.onopen = () => {
      if (this.ms !== sock) return;
      if (this.readyState === 0) {
        this.readyState = 1;
        this.onopen?.({});
      } else this.start(true);
    };
    sock.onmessage = (e) => {
      if (this.ms === sock && typeof e.data === 'string') this.message(e.data);
    };
    sock.onerror = (e) => {
      if (this.ms === sock) this.onerror?.(e);
    };
    sock.onclose = (e) => {
      if (this.ms === sock && !this.closed) this.onclose?.(e);
    };
  }

  /** Configuration, context and the WAV header of a turn; a new turn replays what was not heard. */
  private start(replay: boolean): void {
    const ms = this.ms!;
    ms.send(
      textFrame('speech.config', this.request, 'application/json', {
        context: { system: { name: 'Nupi', version: '1' }, audio: { source: { bitspersample: 16, channelcount: 1, samplerate: RATE, type: 'Stream' } } },
        recognition: 'conversation',
      }),
    );
    ms.send(
      textFrame('speech.context', this.request, 'application/json', {
        phraseDetection: { mode: 'Conversation', conversation: { segmentation: { mode: 'Custom', segmentationSilenceTimeoutMs: 2_000 } } },
        languageId: { languages: ['UND'], mode: 'DetectContinuous', onSuccess: { action: 'Recognize' }, onUnknown: { action: 'None' }, priority: 'PrioritizeLatency' },
        phraseOutput: { interimResults: { resultType: 'Auto' }, phraseResults: { resultType: 'Always' } },
        model: { name: 'mai-transcribe-2-streaming' },
      }),
    );
    ms.send(audioFrame(this.request, wavHeader(), true));
    if (replay) {
      this.turnStart = this.heard;
      this.sent = this.heard;
      for (const k of this.kept) {
        const skip = Math.max(0, this.heard - k.at);
        if (skip < k.bytes.length) this.sendAudio(k.bytes.subarray(skip));
      }
      if (this.finishing) ms.send(audioFrame(this.request, new Uint8Array(0), false));
    }
  }

  private sendAudio(bytes: Uint8Array): void {
    this.ms?.send(audioFrame(this.request, bytes, false));
    this.sent += bytes.length;
  }

  send(data: string | ArrayBufferLike | ArrayBufferView): void {
    if (this.closed) return;
    if (this.soniox) return this.soniox.send(data);
    if (typeof data === 'string') {
      const m = JSON.parse(data) as Record<string, unknown>;
      if (m.audio_format !== undefined) {
        this.config = m;
        this.start(false);
      } else if (m.type === 'finalize') {
        this.finishing = true;
        this.ms?.send(audioFrame(this.request, new Uint8Array(0), false));
        this.finishTimer = setTimeout(() => this.fallback('finish_stalled'), FINISH_STALL_MS);
      }
      return;
    }
    const bytes = ArrayBuffer.isView(data) ? new Uint8Array(data.buffer, data.byteOffset, data.byteLength) : new Uint8Array(data);
    if (bytes.length === 0) return;
    const copy = bytes.slice();
    this.kept.push({ at: this.keptBytes + this.heardDropped, bytes: copy });
    this.keptBytes += copy.length;
    if (this.keptBytes > KEEP_CAP_BYTES) return void this.fallback('replay_limit');
    this.countSpeech(copy);
    this.sendAudio(copy);
  }

  /** Bytes released from the front of the kept sound. */
  private heardDropped = 0;

  private release(upTo: number): void {
    while (this.kept.length > 0) {
      const k = this.kept[0]!;
      if (k.at + k.bytes.length > upTo) break;
      this.kept.shift();
      this.keptBytes -= k.bytes.length;
      this.heardDropped += k.bytes.length;
    }
  }

  private countSpeech(bytes: Uint8Array): void {
    const s = new Int16Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 2));
    let loud = 0;
    for (const v of s) if (Math.abs(v) > SPEECH_SAMPLE) loud++;
    this.speechMs += (loud / RATE) * 1000;
    if (this.speechMs - this.lastWordAt > STALL_MS) this.fallback('stalled');
  }

  private tell(tokens: unknown[]): void {
    this.onmessage?.({ data: JSON.stringify({ tokens }) });
  }

  private message(data: string): void {
    const m = parseText(data);
    if (!m) return;
    const b = m.body;
    if (m.path === 'speech.hypothesis') {
      if (typeof b.Text === 'string') this.tell([{ text: b.Text, is_final: false }]);
      return;
    }
    if (m.path === 'speech.phrase') {
      const status = String(b.RecognitionStatus ?? '');
      const end = this.turnStart + Math.round(((Number(b.Offset ?? 0) + Number(b.Duration ?? 0)) / 625) * 2);
      if (status === 'Success') {
        if (!(end <= this.sent)) return void this.fallback('timestamp');
        const lang = (b.PrimaryLanguage as { Language?: unknown } | undefined)?.Language;
        if (lang !== undefined && typeof lang !== 'string') return void this.fallback('language');
        this.heard = Math.max(this.heard, end);
        this.lastWordAt = this.speechMs;
        this.release(this.heard);
        const text = typeof b.DisplayText === 'string' ? b.DisplayText : '';
        this.tell([{ text: `${text} `, is_final: true, language: typeof lang === 'string' ? lang.split('-')[0]!.toLowerCase() : undefined }]);
        return;
      }
      if (PASSING.has(status)) {
        this.heard = Math.max(this.heard, Math.min(end, this.sent));
        this.release(this.heard);
        return;
      }
      return void this.fallback('engine');
    }
    if (m.path === 'turn.end') {
      if (this.finishing && this.heard >= this.sent - 2) return this.end();
      if (this.finishing) return this.end();
      this.turn();
    }
  }

  private end(): void {
    if (this.finishTimer) clearTimeout(this.finishTimer);
    this.tell([{ text: '<fin>', is_final: true }]);
    this.closeMs();
  }

  private closeMs(): void {
    const ms = this.ms;
    this.ms = null;
    try {
      ms?.close();
    } catch {
      // Gone already.
    }
  }

  private async fallback(reason: string): Promise<void> {
    if (this.fellBack || this.closed) return;
    this.fellBack = true;
    this.fallbackReason = reason;
    if (this.finishTimer) clearTimeout(this.finishTimer);
    this.closeMs();
    this.d.report('dictation_fallback', new Error(`Microsoft ${reason}; switching to Soniox`));
    this.d.usage('dictation_fallback', { engine: 'microsoft', to_engine: 'soniox', reason, fallback_count: 1, microsoft_turns: this.turns });
    let t: Ticket;
    try {
      t = await Promise.race([
        this.d.fallbackTicket(),
        new Promise<never>((_r, reject) => setTimeout(() => reject(new Error('no Soniox ticket in 6 s')), FALLBACK_TICKET_MS)),
      ]);
    } catch (err) {
      if (!this.closed) this.onerror?.(err);
      return;
    }
    if (this.closed) return;
    const key = typeof t.key === 'string' ? t.key : '';
    const sock = this.d.open(String(t.url), ['soniox-api-key', key]);
    sock.binaryType = 'arraybuffer';
    sock.onopen = () => {
      sock.send(JSON.stringify({ ...(this.config ?? {}), model: t.model }));
      for (const k of this.kept) sock.send(k.bytes.slice().buffer);
      if (this.finishing) sock.send(JSON.stringify({ type: 'finalize' }));
      this.soniox = sock;
    };
    sock.onmessage = (e) => {
      if (typeof e.data === 'string') {
        try {
          const m = JSON.parse(e.data) as { final_audio_proc_ms?: unknown };
          if (typeof m.final_audio_proc_ms === 'number') this.release(this.heardDropped + m.final_audio_proc_ms * 32);
        } catch {
          // Passed on as it came.
        }
      }
      this.onmessage?.(e);
    };
    sock.onerror = (e) => this.onerror?.(e);
    sock.onclose = (e) => {
      if (!this.closed) this.onclose?.(e);
    };
  }

  close(): void {
    this.closed = true;
    if (this.finishTimer) clearTimeout(this.finishTimer);
    this.closeMs();
    try {
      this.soniox?.close();
    } catch {
      // Gone already.
    }
  }
}
