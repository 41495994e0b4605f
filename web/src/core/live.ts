// The change channel: one WebSocket to "/v1/live" for the life of the page,
// which tells the screens when something changed on the server. It carries
// the session token as a subprotocol, so it only opens over wss:, or ws: to
// this machine.
import { page } from './page-links';
import { platform } from './platform';
import { currentToken } from './session';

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
  apiBase(): string;
  surface(): string;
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

const OPEN = 1;

function isLoopback(host: string): boolean {
  const h = host.toLowerCase();
  return h === 'localhost' || h.endsWith('.localhost') || h === '[::1]' || /^127(\.\d{1,3}){3}$/.test(h);
}

/**
 * The channel's address for an API base, or null when it may not carry the
 * token: only wss:, or ws: to this machine.
 */
export function liveUrl(apiBase: string, surface: string): string | null {
  const bare = apiBase.replace(/\/+$/, '');
  if (!/^https?:\/\//i.test(bare)) return null;
  const address = `ws${bare.slice(4)}/v1/live?surface=${encodeURIComponent(surface)}`;
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  if (url.protocol === 'wss:') return address;
  if (url.protocol === 'ws:' && isLoopback(url.hostname)) return address;
  return null;
}

/** min(30 s, 1 s × 2^min(tries, 5)) × a factor between 0.75 and 1.25. */
export function backoffMs(tries: number, random: number): number {
  return Math.min(BACKOFF_CAP_MS, 1000 * 2 ** Math.min(Math.max(0, tries), 5)) * (0.75 + 0.5 * random);
}

const defaults: LiveLinks = {
  apiBase: () => platform().apiBase,
  surface: () => platform().surface,
  token: () => currentToken(),
  socket: (url, protocols) => new WebSocket(url, protocols) as unknown as LiveSocket,
  usage: (event, props) => page().usage(event, props),
  now: () => Date.now(),
  random: () => Math.random(),
  setTimer: (f, ms) => setTimeout(f, ms),
  clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  setTick: (f, ms) => setInterval(f, ms),
  clearTick: (t) => clearInterval(t as ReturnType<typeof setInterval>),
};

let links: LiveLinks = { ...defaults };

export function linkLive(parts: Partial<LiveLinks>): void {
  links = { ...links, ...parts };
}

const listeners = new Set<LiveListener>();
let started = false;
let tick: unknown = null;
let lastTick = 0;
let sock: LiveSocket | null = null;
let sockToken: string | null = null;
let openedAt = 0;
let connected = false;
let pingOut = false;
let pongTimer: unknown = null;
let reopenTimer: unknown = null;
let tries = 0;
let lastDrop: number | null = null;
let connectedAt = 0;
let offset = 0;
let refusedTold = false;
let unhookPage: (() => void) | null = null;

function tell(kind: string, at: number): void {
  for (const f of [...listeners]) {
    try {
      f(kind, at);
    } catch (err) {
      // A subscriber that throws is skipped; the others still hear it.
      console.error('[nupi] live subscriber failed', err);
    }
  }
}

function clearPong(): void {
  if (pongTimer !== null) links.clearTimer(pongTimer);
  pongTimer = null;
}

function clearReopen(): void {
  if (reopenTimer !== null) links.clearTimer(reopenTimer);
  reopenTimer = null;
}

function open(): void {
  clearReopen();
  const token = links.token();
  if (!token) return;
  let url: string | null = null;
  try {
    url = liveUrl(links.apiBase(), links.surface());
  } catch {
    url = null;
  }
  if (url === null) {
    if (!refusedTold) console.error('[nupi] change channel stays closed: it carries the session token, so it needs wss:, or ws: to this machine');
    refusedTold = true;
    return;
  }
  let s: LiveSocket;
  try {
    s = links.socket(url, [SUBPROTOCOL, token]);
  } catch (err) {
    console.error('[nupi] change channel could not open', err);
    reopenLater();
    return;
  }
  sock = s;
  sockToken = token;
  openedAt = links.now();
  connected = false;
  pingOut = false;
  s.onmessage = (ev) => {
    if (sock === s) onMessage(ev.data);
  };
  s.onclose = (ev) => {
    if (sock !== s) return;
    closed(ev.code, ev.reason);
    reopenLater();
  };
  s.onerror = () => {};
}

function onMessage(data: unknown): void {
  if (typeof data !== 'string') return;
  if (data === 'pong') {
    pingOut = false;
    clearPong();
    return;
  }
  let msg: unknown;
  try {
    msg = JSON.parse(data);
  } catch {
    return;
  }
  if (msg === null || typeof msg !== 'object') return;
  const m = msg as { t?: unknown; at?: unknown; kind?: unknown };
  const now = links.now();
  if (m.t === 'hello' && typeof m.at === 'number' && Number.isFinite(m.at)) {
    offset = m.at - (now - Math.round((now - openedAt) / 2));
    links.usage('live_connected', { ms: now - openedAt, tries, down_sec: lastDrop === null ? null : Math.round((now - lastDrop) / 1000) });
    connected = true;
    connectedAt = now;
    tries = 0;
    tell('connected', now);
  } else if (m.t === 'changed' && typeof m.kind === 'string') {
    tell(m.kind, typeof m.at === 'number' && Number.isFinite(m.at) ? m.at : now);
  }
}

/** The socket is gone (closed by the server, or by us with a code). */
function closed(code: number, why: string): void {
  const wasConnected = connected;
  const s = sock;
  sock = null;
  sockToken = null;
  connected = false;
  pingOut = false;
  clearPong();
  if (s) {
    s.onmessage = null;
    s.onclose = null;
    s.onerror = null;
  }
  if (wasConnected) {
    const now = links.now();
    links.usage('live_dropped', { held_sec: Math.round((now - connectedAt) / 1000), code, why });
    lastDrop = now;
    tell('dropped', now);
  }
}

function reopenLater(): void {
  clearReopen();
  const delay = backoffMs(tries, links.random());
  tries += 1;
  reopenTimer = links.setTimer(() => {
    reopenTimer = null;
    open();
  }, delay);
}

/** Closes our socket with a code; we do not wait for the server's answer to the close. */
function drop(code: number, why: string, reopenNow: boolean): void {
  const s = sock;
  closed(code, why);
  try {
    s?.close(code, why);
  } catch {
    // Already closing.
  }
  if (reopenNow) open();
  else reopenLater();
}

function sendPing(withDeadline: boolean): void {
  if (!sock || sock.readyState !== OPEN) return;
  try {
    sock.send('ping');
  } catch {
    drop(4001, 'send', false);
    return;
  }
  pingOut = true;
  if (withDeadline && pongTimer === null) {
    pongTimer = links.setTimer(() => {
      pongTimer = null;
      if (pingOut) drop(4000, 'silent', false);
    }, PONG_WAIT_MS);
  }
}

const tokenChanged = (): boolean => sock !== null && links.token() !== sockToken;

function onTick(): void {
  const now = links.now();
  const slept = now - lastTick > SLEPT_MS;
  lastTick = now;
  if (slept) {
    checkLive();
    return;
  }
  if (tokenChanged()) {
    drop(4002, 'account', true);
    return;
  }
  if (!sock) {
    if (reopenTimer === null) open();
    return;
  }
  if (connected && pingOut) {
    drop(4000, 'silent', false);
    return;
  }
  sendPing(false);
}

function hookPage(): void {
  const g = globalThis as { addEventListener?: (t: string, f: () => void) => void; removeEventListener?: (t: string, f: () => void) => void; document?: Document };
  if (typeof g.addEventListener !== 'function') return;
  const check = (): void => checkLive();
  const visible = (): void => {
    if (g.document?.visibilityState === 'visible') checkLive();
  };
  g.addEventListener('online', check);
  g.addEventListener('focus', check);
  g.document?.addEventListener('visibilitychange', visible);
  unhookPage = () => {
    g.removeEventListener?.('online', check);
    g.removeEventListener?.('focus', check);
    g.document?.removeEventListener('visibilitychange', visible);
  };
}

/** Subscribes; the first subscriber opens the channel, which stays for the life of the page. */
export function subscribeLive(listener: LiveListener): () => void {
  listeners.add(listener);
  if (!started) {
    started = true;
    lastTick = links.now();
    tick = links.setTick(onTick, TICK_MS);
    hookPage();
    open();
  }
  return () => listeners.delete(listener);
}

/** Checks the channel now (back online, focus, visible). */
export function checkLive(): void {
  if (!started) return;
  if (tokenChanged()) {
    drop(4002, 'account', true);
    return;
  }
  if (!sock || !connected) {
    if (sock) {
      const s = sock;
      closed(1000, 'check');
      try {
        s.close(1000, 'check');
      } catch {
        // Already closing.
      }
    }
    tries = 0;
    open();
    return;
  }
  sendPing(true);
}

/** Server time minus ours, in milliseconds, from the last "hello". */
export function clockOffset(): number {
  return offset;
}

export function liveConnected(): boolean {
  return connected;
}

/** For tests: close everything and forget. */
export function resetLive(): void {
  if (tick !== null) links.clearTick(tick);
  tick = null;
  clearPong();
  clearReopen();
  if (sock) {
    const s = sock;
    s.onmessage = null;
    s.onclose = null;
    s.onerror = null;
    try {
      s.close(1000, 'reset');
    } catch {
      // Already closing.
    }
  }
  sock = null;
  sockToken = null;
  unhookPage?.();
  unhookPage = null;
  listeners.clear();
  started = false;
  connected = false;
  pingOut = false;
  tries = 0;
  lastDrop = null;
  offset = 0;
  refusedTold = false;
  links = { ...defaults };
}
