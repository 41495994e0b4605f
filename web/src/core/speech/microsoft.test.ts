import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { microsoftUrl } from './microsoft';
import { SpeechStream, type SpeechFailure, type Ticket } from './stream';
import { TestSocket } from './test-socket';

class Sock extends TestSocket {
  ms(path: string, body: unknown): void {
    this.onmessage?.({ data: `Path:${path}\r\nX-RequestId:r\r\nContent-Type:application/json\r\n\r\n${JSON.stringify(body)}` });
  }
  paths(): string[] {
    return this.sent.filter((s): s is string => typeof s === 'string').map((s) => /Path: ([^\r]+)/.exec(s)?.[1] ?? s);
  }
  /** The audio payload bytes of the binary frames (after their header). */
  audio(): number[] {
    return this.sent
      .filter((s): s is ArrayBuffer => typeof s !== 'string')
      .map((b) => {
        const u = new Uint8Array(b);
        return u.length - 2 - ((u[0]! << 8) | u[1]!);
      });
  }
}

const MS: Ticket & { keyPath: string } = { engine: 'microsoft', url: 'wss://ms.example/speech/recognition?lang=en', key: 'ms-key-42', model: 'x', keyPath: '/v1/dictation/key' };
let socks: Sock[];
let failures: SpeechFailure[];
let reports: string[];
let usage: Array<[string, Record<string, unknown>]>;
let asked: string[];

function stream(): SpeechStream {
  return new SpeechStream({
    ticket: Promise.resolve(MS),
    language: 'en',
    failed: (e) => void failures.push(e),
    report: (_a, e) => void reports.push((e as Error).message),
    usage: (n, p) => void usage.push([n, p]),
    fallbackTicket: async (path) => {
      asked.push(path);
      return { engine: 'soniox', url: 'wss://stt.example/ws', key: 'sx-key-7', model: 'stt-rt-fallback' };
    },
    socket: (url, protocols) => {
      const s = new Sock(url, protocols);
      socks.push(s);
      return s;
    },
  });
}

const pcm = (n: number) => new Int16Array(n).fill(3000);

beforeEach(() => {
  vi.useFakeTimers();
  socks = [];
  failures = [];
  reports = [];
  usage = [];
  asked = [];
});
afterEach(() => vi.useRealTimers());

describe('Microsoft speech', () => {
  it('joins its query to an address that has one, and keeps the key out of every text', async () => {
    expect(microsoftUrl('wss://a/b', 'k', 'c1')).toBe('wss://a/b?Authorization=Bearer+k&X-ConnectionId=c1&format=simple&enableLanguageId=true');
    expect(microsoftUrl('wss://a/b?x=1', 'k', 'c1').startsWith('wss://a/b?x=1&Authorization=')).toBe(true);
    const s = stream();
    await s.ready;
    socks[0]!.opened();
    socks[0]!.onclose?.({ code: 1006 });
    expect(failures.map((f) => f.message)).toEqual(['the live socket closed (1006)']);
    expect(failures[0]!.message).not.toContain('ms.example');
  });

  it('configures a turn, streams its audio, and ends with the phrases as said text', async () => {
    const s = stream();
    s.push(pcm(3_200));
    await s.ready;
    const ms = socks[0]!;
    expect(ms.url).toContain('Authorization=Bearer+ms-key-42');
    ms.opened();
    expect(ms.paths()).toEqual(['speech.config', 'speech.context']);
    // WAV header, then the two buffered chunks.
    expect(ms.audio()).toEqual([44, 3_200, 3_200]);
    // 0.2 s of phrase: (Offset + Duration) / 625 × 2 = 6,400 bytes, all sent.
    ms.ms('speech.phrase', { RecognitionStatus: 'Success', DisplayText: 'Hello there.', Offset: 0, Duration: 2_000_000, PrimaryLanguage: { Language: 'en-US' } });
    const done = s.finish();
    expect(ms.audio().at(-1)).toBe(0);
    ms.ms('turn.end', {});
    await expect(done).resolves.toMatchObject({ text: 'Hello there.', language: 'en' });
    expect(usage).toEqual([]);
  });

  it('a phrase beyond the audio sent switches to Soniox with a new ticket and replays the kept audio', async () => {
    const s = stream();
    s.push(pcm(3_200));
    await s.ready;
    const ms = socks[0]!;
    ms.opened();
    ms.ms('speech.phrase', { RecognitionStatus: 'Success', DisplayText: 'Too far.', Offset: 0, Duration: 50_000_000 });
    await vi.advanceTimersByTimeAsync(0);
    expect(ms.closed).toBe(true);
    expect(reports).toEqual(['Microsoft timestamp; switching to Soniox']);
    expect(usage).toEqual([['dictation_fallback', { engine: 'microsoft', to_engine: 'soniox', reason: 'timestamp', fallback_count: 1, microsoft_turns: 1 }]]);
    expect(asked).toEqual(['/v1/dictation/key']);
    const sx = socks[1]!;
    expect([sx.url, sx.protocols]).toEqual(['wss://stt.example/ws', ['soniox-api-key', 'sx-key-7']]);
    s.push(pcm(1_600));
    sx.opened();
    expect(JSON.parse(sx.sent[0] as string)).toMatchObject({ model: 'stt-rt-fallback', sample_rate: 16_000 });
    const replayed = sx.sent.slice(1).filter((x): x is ArrayBuffer => typeof x !== 'string');
    expect(replayed.reduce((n, b) => n + b.byteLength, 0)).toBe(3 * 3_200);
    const done = s.finish();
    expect(JSON.parse(sx.sent.at(-1) as string)).toEqual({ type: 'finalize' });
    sx.onmessage?.({ data: JSON.stringify({ tokens: [{ text: 'Said again', is_final: true, language: 'en' }, { text: '<fin>' }] }) });
    await expect(done).resolves.toMatchObject({ text: 'Said again', language: 'en' });
    expect(s.stats()).toMatchObject({ engine: 'microsoft', fallback_count: 1, microsoft_turns: 1 });
  });

  it.each([
    ['an unknown status', { RecognitionStatus: 'Error', Offset: 0, Duration: 0 }, 'engine'],
    ['a malformed language', { RecognitionStatus: 'Success', DisplayText: 'x', Offset: 0, Duration: 0, PrimaryLanguage: { Language: 7 } }, 'language'],
  ])('%s falls back', async (_n, body, reason) => {
    const s = stream();
    await s.ready;
    socks[0]!.opened();
    socks[0]!.ms('speech.phrase', body);
    await vi.advanceTimersByTimeAsync(0);
    expect(usage[0]![1].reason).toBe(reason);
  });

  it('waits 20 s for its socket, not 8', async () => {
    const s = stream();
    await s.ready;
    vi.advanceTimersByTime(19_999);
    expect(failures).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(failures.map((f) => [f.stage, f.message])).toEqual([['connect', 'no live socket 20 s after the microphone opened']]);
  });

  it('a turn that ends before the finish opens a new turn that replays what was not heard', async () => {
    const s = stream();
    s.push(pcm(3_200));
    await s.ready;
    socks[0]!.opened();
    // 0.1 s heard of the 0.2 s sent: the second chunk is replayed.
    socks[0]!.ms('speech.phrase', { RecognitionStatus: 'Success', DisplayText: 'One.', Offset: 0, Duration: 1_000_000 });
    socks[0]!.ms('turn.end', {});
    const next = socks[1]!;
    expect(next.url).toContain('X-ConnectionId=');
    next.opened();
    expect(next.paths()).toEqual(['speech.config', 'speech.context']);
    expect(next.audio()).toEqual([44, 3_200]);
  });
});
