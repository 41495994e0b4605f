import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CHUNK, Chunker, Downsampler, blockLevel, shownLevel } from './audio';
import { SpeechFailure, SpeechStream, socketAllowed, type Ticket } from './stream';
import { TestSocket } from './test-socket';

class FakeSocket extends TestSocket {
  tell(m: unknown): void {
    this.onmessage?.({ data: JSON.stringify(m) });
  }
  texts(): unknown[] {
    return this.sent.filter((s): s is string => typeof s === 'string').map((s) => JSON.parse(s) as unknown);
  }
  samples(): number {
    return this.sent.filter((s): s is ArrayBuffer => typeof s !== 'string').reduce((n, b) => n + b.byteLength / 2, 0);
  }
}

const TICKET: Ticket = { engine: 'soniox', url: 'wss://stt.example/transcribe-websocket', key: 'sk-secret-123', model: 'stt-rt', terms: ['Nupi'] };
let sockets: FakeSocket[];
let failures: SpeechFailure[];
let words: Array<[string, string]>;

function stream(ticket: Partial<Ticket> = {}, language = 'de-AT'): SpeechStream {
  return new SpeechStream({
    ticket: Promise.resolve({ ...TICKET, ...ticket }),
    language,
    words: (s, g) => void words.push([s, g]),
    failed: (e) => void failures.push(e),
    socket: (url, protocols) => {
      const s = new FakeSocket(url, protocols);
      sockets.push(s);
      return s;
    },
  });
}

const samples = (n: number, v = 1000) => new Int16Array(n).fill(v);

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2026-03-01T10:00:00Z') });
  sockets = [];
  failures = [];
  words = [];
});

afterEach(() => vi.useRealTimers());

describe('sound for the service', () => {
  it('averages 48 kHz into 16 kHz, whatever the block cuts, with the int16 ends', () => {
    const input = Float32Array.from({ length: 4_800 }, (_, i) => Math.sin((2 * Math.PI * 440 * i) / 48_000));
    const whole = new Downsampler(48_000).push(input);
    const d = new Downsampler(48_000);
    const cut = [d.push(input.subarray(0, 1_001)), d.push(input.subarray(1_001, 2_048)), d.push(input.subarray(2_048))];
    expect(whole.length).toBe(1_600);
    expect(Int16Array.from(cut.flatMap((c) => [...c]))).toEqual(whole);
    expect([...new Downsampler(48_000).push(Float32Array.from([1, 1, 1, -1, -1, -1, 2, 2, 2, -0.5, -0.5, -0.5]))]).toEqual([32767, -32768, 32767, -16384]);
    expect(new Downsampler(44_100).push(new Float32Array(44_100)).length).toBe(16_000);
  });

  it('cuts 1,600-sample chunks and keeps the rest for the next block', () => {
    const c = new Chunker();
    expect(c.push(samples(1_000)).length).toBe(0);
    const out = c.push(samples(2_500));
    expect(out.map((x) => x.length)).toEqual([CHUNK, CHUNK]);
    expect(c.drain().length).toBe(300);
  });

  it.each([
    [new Float32Array(2048), 0, 0],
    [new Float32Array(2048).fill(0.25), 1, 1],
    [new Float32Array(2048).fill(0.01), 0.04, (20 * Math.log10(0.01) + 55) / 40],
  ])('level of a block', (block, level, shown) => {
    expect(blockLevel(block)).toBeCloseTo(level, 6);
    expect(shownLevel(blockLevel(block))).toBeCloseTo(shown, 6);
  });
});

describe('Soniox stream', () => {
  it('opens with the key as subprotocol, configures, sends buffered audio, and finishes with text, language and time', async () => {
    const s = stream();
    s.push(samples(4_000));
    await s.ready;
    const sock = sockets[0]!;
    expect(sock.protocols).toEqual(['soniox-api-key', 'sk-secret-123']);
    sock.opened();
    expect(sock.texts()[0]).toEqual({
      model: 'stt-rt',
      audio_format: 'pcm_s16le',
      sample_rate: 16_000,
      num_channels: 1,
      language_hints: ['de'],
      enable_language_identification: true,
      context: { terms: ['Nupi'] },
    });
    expect(sock.samples()).toBe(3_200);
    sock.tell({ tokens: [{ text: 'Hallo', is_final: true, language: 'de' }, { text: ' Welt', is_final: false }] });
    expect(words.at(-1)).toEqual(['Hallo', 'Welt']);
    const done = s.finish();
    expect(sock.samples()).toBe(4_000);
    expect(sock.texts().at(-1)).toEqual({ type: 'finalize' });
    vi.advanceTimersByTime(700);
    sock.tell({ tokens: [{ text: ' Welt', is_final: true, language: 'de' }, { text: ' ok', is_final: true, language: 'en' }, { text: '<fin>', is_final: true }] });
    await expect(done).resolves.toEqual({ text: 'Hallo Welt ok', language: 'de', ms: 700 });
    expect(sock.sent.at(-1)).toEqual(new ArrayBuffer(0));
  });

  it('11 s of sound before the socket opens fails "connect"', async () => {
    const s = stream();
    await s.ready;
    for (let i = 0; i < 110; i++) s.push(samples(1_600));
    expect(failures.map((f) => [f.stage, f.message])).toEqual([['connect', 'more audio than can be held before the socket opened']]);
  });

  it('no socket 8 s after the start fails "connect", and finish then rejects "earlier"', async () => {
    const s = stream();
    await s.ready;
    vi.advanceTimersByTime(8_000);
    expect(failures.map((f) => f.stage)).toEqual(['connect']);
    await expect(s.finish()).rejects.toMatchObject({ stage: 'earlier', message: 'live failed earlier' });
  });

  it.each([
    ['a plain socket to another machine', { url: 'ws://stt.example/ws' }, 'connect'],
    ['an address that is none', { url: 'not a url' }, 'connect'],
    ['an engine this build does not speak', { engine: 'whisper' }, 'engine'],
  ])('%s opens nothing', async (_n, ticket, stage) => {
    const s = stream(ticket);
    await s.ready;
    expect(sockets).toEqual([]);
    expect(failures.map((f) => f.stage)).toEqual([stage]);
  });

  it.each([
    ['wss://stt.example/ws', true],
    ['ws://127.0.0.1:4444/ws', true],
    ['ws://localhost:4444/ws', true],
    ['ws://[::1]:4444/ws', true],
    ['ws://10.0.0.1/ws', false],
    ['https://stt.example/ws', false],
  ])('socket %s allowed: %s', (url, ok) => {
    expect(socketAllowed(url)).toBe(ok);
  });

  it('an engine error fails with its code, and the key is in no failure text', async () => {
    const s = stream();
    await s.ready;
    sockets[0]!.opened();
    sockets[0]!.tell({ error_code: 401, error_message: `key sk-secret-123 refused ${'x'.repeat(300)}` });
    expect(failures[0]!.stage).toBe('engine');
    expect(failures[0]!.message.startsWith('Soniox 401: key <key> refused')).toBe(true);
    expect(failures[0]!.message).not.toContain('sk-secret-123');
    expect(failures[0]!.message.length).toBeLessThanOrEqual('Soniox 401: '.length + 200);
  });

  it.each([
    ['an error', (s: FakeSocket) => s.onerror?.({}), 'socket', 'the live socket failed'],
    ['a close', (s: FakeSocket) => s.onclose?.({ code: 1006 }), 'closed', 'the live socket closed (1006)'],
  ])('%s before the end fails the stream', async (_n, act, stage, text) => {
    const s = stream();
    await s.ready;
    sockets[0]!.opened();
    const done = s.finish();
    act(sockets[0]!);
    await expect(done).rejects.toMatchObject({ stage, message: text });
  });

  it('no <fin> 5 s after stop fails "finish"', async () => {
    const s = stream();
    await s.ready;
    sockets[0]!.opened();
    const done = s.finish();
    vi.advanceTimersByTime(5_000);
    await expect(done).rejects.toMatchObject({ stage: 'finish', message: 'no <fin> 5 s after stop' });
  });

  it('a finish asked before the socket opened ends as soon as it opens', async () => {
    const s = stream();
    s.push(samples(2_000));
    const done = s.finish();
    await s.ready;
    sockets[0]!.opened();
    expect(sockets[0]!.samples()).toBe(2_000);
    expect(sockets[0]!.texts().at(-1)).toEqual({ type: 'finalize' });
    sockets[0]!.tell({ tokens: [{ text: '<fin>' }] });
    await expect(done).resolves.toMatchObject({ text: '', language: null });
  });
});
