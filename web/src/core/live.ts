// The change channel: one WebSocket to "/v1/live" for the life of the page,
// which tells the screens when something changed on the server. It carries
// the session token as a subprotocol, so it only opens over wss:, or ws: to
// this machine.
import { platform } from './platform';

export const TICK_MS = 25_000;
export const SLEPT_MS = 50_000;
export const PONG_WAIT_MS = 5_000;
export const BACKOFF_CAP_MS = 30_000;
export const SUBPROTOCOL = 'nupi-live';

/** "connected", "dropped", or the kind the server says changed. */
export type LiveListener = (kind: string, at: number) => void;

export interface LiveSocket {
  readonly protocol: string;
  readonly readyState: number;
  send(data: string): void;
  close(code?: number, reason?: string): void;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: { code: number; reason: string }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
}

export interface LiveLinks {
  token(): string | null;
  socket(url: string, protocols: string[]): LiveSocket;
  usage(event: string, props: Record<string, unknown>): void;
  now(): number;
  random(): number;
  setTimer(f: () => void, ms: number): unknown;
  clearTimer(t: unknown): void;
  setTick(f: () => void, ms: number): unknown;
  clearTick(t: unknown): void;
}

const notYet = (what: string): never => {
  throw new Error(`${what}: not yet`);
};

/** The channel's address for an API base, or null when it may not carry a token. */
export function liveUrl(apiBase: string, surface: string): string | null {
  return notYet(`liveUrl ${apiBase} ${surface}`);
}

export function backoffMs(tries: number, random: number): number {
  return notYet(`backoffMs ${tries} ${random}`);
}

export function linkLive(parts: Partial<LiveLinks>): void {
  notYet(`linkLive ${typeof parts}`);
}

/** Subscribes; the first subscriber opens the channel. */
export function subscribeLive(listener: LiveListener): () => void {
  return notYet(`subscribeLive ${typeof listener}`);
}

/** Checks the channel now (back online, focus, visible). */
export function checkLive(): void {
  notYet('checkLive');
}

/** Server time minus ours, in milliseconds, from the last "hello". */
export function clockOffset(): number {
  return notYet('clockOffset');
}

export function liveConnected(): boolean {
  return notYet('liveConnected');
}

export function resetLive(): void {
  // filled in with the module
}

void platform;
