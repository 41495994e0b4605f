import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PONG_WAIT_MS, TICK_MS, backoffMs, checkLive, clockOffset, linkLive, liveConnected, liveUrl, resetLive, subscribeLive, type LiveSocket } from './live';

class FakeSocket implements LiveSocket {
  protocol = 'nupi-live';
  readyState = 1;
  sent: string[] = [];
  closedWith: [number | undefined, string | undefined] | null = null;
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: { code: number; reason: string }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  constructor(
    readonly url: string,
    readonly protocols: string[],
  ) {}
  send(data: string): void {
    if (this.readyState !== 1) throw new Error('not open');
    this.sent.push(data);
  }
  close(code?: number, reason?: string): void {
    this.closedWith = [code, reason];
    this.readyState = 3;
  }
  say(msg: unknown): void {
    this.onmessage?.({ data: typeof msg === 'string' ? msg : JSON.stringify(msg) });
  }
  serverCloses(code: number, reason = ''): void {
    this.readyState = 3;
    this.onclose?.({ code, reason });
  }
}

let sockets: FakeSocket[];
let token: string | null;
let usage: Array<[string, Record<string, unknown>]>;
let heard: Array<[string, number]>;
let random: number;
const last = (): FakeSocket => sockets[sockets.length - 1]!;

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2026-06-01T12:00:00Z') });
  sockets = [];
  token = 'tok-1';
  usage = [];
  heard = [];
  random = 0.5;
  linkLive({
    apiBase: () => 'http://127.0.0.1:4567',
    surface: () => 'linux',
    token: () => token,
    socket: (url, protocols) => {
      const s = new FakeSocket(url, protocols);
      sockets.push(s);
      return s;
    },
    usage: (e, p) => void usage.push([e, p]),
    random: () => random,
  });
});

afterEach(() => {
  resetLive();
  vi.useRealTimers();
});

const listen = (): (() => void) => subscribeLive((kind, at) => void heard.push([kind, at]));

describe('change channel address', () => {
  it.each([
    ['https://api.example', 'wss://api.example/v1/live?surface=linux'],
    ['https://api.example/', 'wss://api.example/v1/live?surface=linux'],
    ['http://127.0.0.1:8080', 'ws://127.0.0.1:8080/v1/live?surface=linux'],
    ['http://localhost:8080', 'ws://localhost:8080/v1/live?surface=linux'],
    ['http://[::1]:8080', 'ws://[::1]:8080/v1/live?surface=linux'],
    ['http://api.example', null],
    ['http://10.0.0.5', null],
    ['http://127.0.0.1.example.org', null],
    ['', null],
    ['ftp://x', null],
  ])('%j → %j', (base, want) => {
    expect(liveUrl(base, 'linux')).toBe(want);
  });

  it('a ws: address to another machine never opens, with one console line', () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    linkLive({ apiBase: () => 'http://api.example' });
    listen();
    vi.advanceTimersByTime(TICK_MS * 3);
    checkLive();
    expect(sockets).toEqual([]);
    expect(err).toHaveBeenCalledTimes(1);
    err.mockRestore();
  });
});

describe('change channel', () => {
  it('opens on the first subscriber with "nupi-live" and the token as subprotocols', () => {
    listen();
    listen();
    expect(sockets).toHaveLength(1);
    expect(last().url).toBe('ws://127.0.0.1:4567/v1/live?surface=linux');
    expect(last().protocols).toEqual(['nupi-live', 'tok-1']);
  });

  it('does not open without a session token, and opens on a tick once there is one', () => {
    token = null;
    listen();
    expect(sockets).toHaveLength(0);
    token = 'tok-2';
    vi.advanceTimersByTime(TICK_MS);
    expect(last().protocols).toEqual(['nupi-live', 'tok-2']);
  });

  it('"hello" sets the clock offset from the middle of the opening and tells "connected"', () => {
    listen();
    vi.advanceTimersByTime(400);
    const now = Date.now();
    last().say({ t: 'hello', at: now + 10_000 });
    // The server's clock was read half-way through the 400 ms.
    expect(clockOffset()).toBe(10_200);
    expect(liveConnected()).toBe(true);
    expect(heard).toEqual([['connected', now]]);
    expect(usage).toEqual([['live_connected', { ms: 400, tries: 0, down_sec: null }]]);
  });

  it('"changed" tells every subscriber the kind and its time; others are ignored, a throwing subscriber is skipped', () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    subscribeLive(() => {
      throw new Error('broken screen');
    });
    listen();
    last().say({ t: 'hello', at: Date.now() });
    last().say({ t: 'changed', kind: 'recordings', at: 1234 });
    last().say({ t: 'changed', kind: 'people' });
    last().say({ t: 'changed', kind: 5 });
    last().say({ t: 'other' });
    last().say('not json');
    expect(heard.map(([k]) => k)).toEqual(['connected', 'recordings', 'people']);
    expect(heard[1]![1]).toBe(1234);
    expect(heard[2]![1]).toBe(Date.now());
    err.mockRestore();
  });

  it('pings on every tick; a ping still unanswered at the next tick closes 4000 "silent" and reopens after the back-off', () => {
    listen();
    last().say({ t: 'hello', at: Date.now() });
    vi.advanceTimersByTime(TICK_MS);
    expect(last().sent).toEqual(['ping']);
    last().say('pong');
    vi.advanceTimersByTime(TICK_MS);
    expect(last().sent).toEqual(['ping', 'ping']);
    vi.advanceTimersByTime(TICK_MS);
    const first = sockets[0]!;
    expect(first.closedWith).toEqual([4000, 'silent']);
    expect(heard.map(([k]) => k)).toEqual(['connected', 'dropped']);
    expect(usage[1]).toEqual(['live_dropped', { held_sec: 75, code: 4000, why: 'silent' }]);
    // Tries were 0: the reopening waits 1 s × the random factor (here 1.0).
    vi.advanceTimersByTime(999);
    expect(sockets).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(sockets).toHaveLength(2);
  });

  it('a check pings and closes 4000 "silent" without a pong within 5 seconds', () => {
    listen();
    last().say({ t: 'hello', at: Date.now() });
    checkLive();
    expect(last().sent).toEqual(['ping']);
    vi.advanceTimersByTime(PONG_WAIT_MS - 1);
    expect(sockets[0]!.closedWith).toBeNull();
    vi.advanceTimersByTime(1);
    expect(sockets[0]!.closedWith).toEqual([4000, 'silent']);
  });

  it('a check with a pong in time keeps the socket', () => {
    listen();
    last().say({ t: 'hello', at: Date.now() });
    checkLive();
    last().say('pong');
    vi.advanceTimersByTime(PONG_WAIT_MS * 2);
    expect(sockets).toHaveLength(1);
    expect(liveConnected()).toBe(true);
  });

  it('a new session token closes 4002 "account" and opens again with the new token', () => {
    listen();
    last().say({ t: 'hello', at: Date.now() });
    token = 'tok-2';
    vi.advanceTimersByTime(TICK_MS);
    expect(sockets[0]!.closedWith).toEqual([4002, 'account']);
    expect(sockets).toHaveLength(2);
    expect(last().protocols).toEqual(['nupi-live', 'tok-2']);
  });

  it('signing out closes 4002 "account" and opens nothing', () => {
    listen();
    token = null;
    checkLive();
    expect(sockets[0]!.closedWith).toEqual([4002, 'account']);
    expect(sockets).toHaveLength(1);
  });

  it('a failed ping send closes 4001 "send"', () => {
    listen();
    last().say({ t: 'hello', at: Date.now() });
    last().send = () => {
      throw new Error('gone');
    };
    vi.advanceTimersByTime(TICK_MS);
    expect(sockets[0]!.closedWith).toEqual([4001, 'send']);
  });

  it('server closes back off as min(30 s, 1 s × 2^tries) within ±25 %', () => {
    random = 0;
    listen();
    const waits: number[] = [];
    for (let i = 0; i < 7; i++) {
      const n = sockets.length;
      last().serverCloses(1006);
      let waited = 0;
      while (sockets.length === n) {
        vi.advanceTimersByTime(50);
        waited += 50;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([750, 1500, 3000, 6000, 12_000, 22_500, 22_500]);
    for (const [tries, r, want] of [
      [0, 0, 750],
      [0, 1, 1250],
      [5, 1, 37_500],
      [9, 0.5, 30_000],
    ] as const)
      expect(backoffMs(tries, r)).toBe(want);
  });

  it('a drop after a connection is told once with how long it held; the next hello says how long it was down', () => {
    listen();
    last().say({ t: 'hello', at: Date.now() });
    vi.advanceTimersByTime(10_000);
    last().serverCloses(1011, 'restart');
    expect(usage[1]).toEqual(['live_dropped', { held_sec: 10, code: 1011, why: 'restart' }]);
    vi.advanceTimersByTime(2000);
    last().say({ t: 'hello', at: Date.now() });
    expect(usage[2]![0]).toBe('live_connected');
    expect(usage[2]![1]).toMatchObject({ tries: 1, down_sec: 2 });
  });

  it('after the machine slept a tick checks at once: a socket that never connected is replaced', () => {
    listen();
    vi.setSystemTime(Date.now() + 3_600_000);
    vi.advanceTimersByTime(TICK_MS);
    expect(sockets).toHaveLength(2);
    expect(sockets[0]!.closedWith).not.toBeNull();
  });
});
