// The one way the pages talk to the product's API server: token choice per
// path, busy retries, the region header, refused tokens, owner recovery on
// a recording that is not found, and one error type for HTTP failures.
import { uiLanguage } from '../i18n/index';
import { platform } from './platform';
import { readJson, writeJson } from './storage';

// ---- errors ----------------------------------------------------------------

export const NOT_SIGNED_IN = 'not signed in';
export const NO_KEY_RECORDING = 'this device holds no key to the account that recorded it';
export const NO_KEY_ACCOUNT = 'this device holds no key to that account';
export const NOT_CONFIGURED = 'no API address is configured';

export class ApiError extends Error {
  override readonly name = 'ApiError';
  constructor(
    message: string,
    readonly status: number,
    readonly detail?: unknown,
  ) {
    super(message);
  }
}

const networkFailures = new WeakSet<object>();

/** Marks an error as a request that never reached the server. */
export function markNetworkFailure<T>(err: T): T {
  if (err !== null && (typeof err === 'object' || typeof err === 'function')) networkFailures.add(err as object);
  return err;
}

export type NetKind = 'connect' | 'timeout' | 'no_answer' | 'builder';

const NET_PHRASES: ReadonlyArray<[string, NetKind]> = [
  ['could not connect', 'connect'],
  ['timed out', 'timeout'],
  ['no answer', 'no_answer'],
  ['could not be built', 'builder'],
];

function messageOf(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err !== null && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string') {
    return (err as { message: string }).message;
  }
  return '';
}

/** The network kind a native error text names, if any. */
export function networkKind(err: unknown): NetKind | null {
  const text = messageOf(err);
  for (const [phrase, kind] of NET_PHRASES) {
    const at = `${phrase}: `;
    if (text.startsWith(at) || text.includes(`: ${at}`)) return kind;
  }
  return null;
}

/** True when the failure never reached the server. */
export function isUnsent(err: unknown): boolean {
  if (err instanceof ApiError || err instanceof SyntaxError) return false;
  if (err !== null && typeof err === 'object' && networkFailures.has(err)) return true;
  return networkKind(err) !== null;
}

/**
 * Reports a failure of an area: a request that never reached the server as
 * the usage event "<area>_unsent", being signed out not at all, and every
 * other failure as an error report.
 */
export function reportFailure(area: string, err: unknown): void {
  if (isSignedOut(messageOf(err))) return;
  if (isUnsent(err)) {
    hooks.usage(`${area}_unsent`, { reason: messageOf(err).slice(0, 200), net_kind: networkKind(err) });
    return;
  }
  hooks.report(area, err);
}

// Tests on error texts of native commands and of this client.
const has = (text: string, s: string): boolean => text.includes(s);
export const isUnauthorised = (t: string): boolean => has(t, 'HTTP 401');
export const isNotFound = (t: string): boolean => has(t, 'HTTP 404');
export const isForeign = (t: string): boolean => has(t, 'HTTP 409') && has(t, 'belongs to another account');
export const isGone = (t: string): boolean => has(t, 'HTTP 410');
export const isTooLarge = (t: string): boolean => has(t, 'HTTP 413');
export const isUnprocessable = (t: string): boolean => has(t, 'HTTP 422');
export const isClientError = (t: string): boolean => /HTTP 4\d\d/.test(t);
export const isNoAudio = (t: string): boolean => t.startsWith('no audio at ');
export const isUnreadable = (t: string): boolean => t.startsWith('cannot read ');
export const isSignedOut = (t: string): boolean => t === NOT_SIGNED_IN;

export function statusOf(t: string): number | null {
  const m = /HTTP (4\d\d)/.exec(t);
  return m ? Number(m[1]) : null;
}

// Refusals that can pass, or that the callers handle on their own, are not
// permanent: a later try may succeed, so nothing may be given up for them.
const NOT_PERMANENT = new Set([401, 404, 408, 410, 413, 422, 425, 429]);

export function isPermanentRefusal(t: string): boolean {
  const s = statusOf(t);
  return s !== null && !NOT_PERMANENT.has(s);
}

// ---- what the client needs from the session and account stores ---------

export interface ApiHooks {
  /** The current session token, or null when signed out. */
  sessionToken(): string | null;
  /** The signed-in user's account id. */
  sessionUserId(): string | null;
  /** A held token of another account. */
  tokenOf(account: string): string | null;
  /** Whether tokens of other accounts are held. */
  holdsOtherTokens(): boolean;
  ownerOf(recordingId: string): string | null;
  recordOwner(recordingId: string, account: string): void;
  /** Ids of the signed-in user's accounts, or null when not known. */
  accountIds(): readonly string[] | null;
  /** Whether the recording waits in the upload queue. */
  isQueued(recordingId: string): boolean;
  /** The server refused this token (401). */
  tokenRefused(token: string): void;
  usage(event: string, props: Record<string, unknown>): void;
  report(area: string, err: unknown): void;
  uiLanguage(): string;
  random(): number;
  sleep(ms: number, signal?: AbortSignal): Promise<void>;
}

function abortError(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('The operation was aborted.', 'AbortError');
}

function defaultSleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(abortError(signal));
      return;
    }
    const onAbort = (): void => {
      clearTimeout(timer);
      reject(abortError(signal!));
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

const defaultHooks: ApiHooks = {
  sessionToken: () => null,
  sessionUserId: () => null,
  tokenOf: () => null,
  holdsOtherTokens: () => false,
  ownerOf: () => null,
  recordOwner: () => {},
  accountIds: () => null,
  isQueued: () => false,
  tokenRefused: () => {},
  usage: () => {},
  report: (area, err) => console.error(`[nupi] ${area}:`, messageOf(err)),
  uiLanguage: () => uiLanguage,
  random: () => Math.random(),
  sleep: defaultSleep,
};

let hooks: ApiHooks = { ...defaultHooks };

/** The session, account, usage and report modules plug themselves in here. */
export function connectApi(parts: Partial<ApiHooks>): void {
  hooks = { ...hooks, ...parts };
}

/** For tests: back to a client with no session. */
export function resetApi(): void {
  hooks = { ...defaultHooks };
}

// ---- token choice ----------------------------------------------------------

const RECORDING_PATH = /^\/v1\/recordings\/([^/?#]+)/;

/** The recording id a path names (URL-decoded), or null. */
export function recordingIdOf(path: string): string | null {
  const m = RECORDING_PATH.exec(path);
  if (!m) return null;
  try {
    return decodeURIComponent(m[1]!);
  } catch {
    return m[1]!;
  }
}

function currentToken(): string {
  const t = hooks.sessionToken();
  if (!t) throw new Error(NOT_SIGNED_IN);
  return t;
}

const isRead = (method: string): boolean => method === 'GET' || method === 'HEAD';

/** The token a request on a recording goes with. */
export function tokenForRecording(recordingId: string, method: string): string {
  const owner = hooks.ownerOf(recordingId);
  const user = hooks.sessionUserId();
  if (isRead(method)) {
    if (owner && owner !== user) {
      const t = hooks.tokenOf(owner);
      if (t) return t;
    }
    return currentToken();
  }
  if (!owner || owner === user) return currentToken();
  const held = hooks.tokenOf(owner);
  if (held) return held;
  if (!(hooks.accountIds() ?? []).includes(owner)) return currentToken();
  throw new Error(NO_KEY_RECORDING);
}

/** The token for a path: the recording owner's for recording paths, else the session's. */
export function tokenForPath(path: string, method = 'GET'): string {
  const id = recordingIdOf(path);
  return id === null ? currentToken() : tokenForRecording(id, method.toUpperCase());
}

/** The session token for the account itself, else a held token of that account. */
export function tokenForAccount(account: string | null | undefined): string | null {
  if (!account || account === hooks.sessionUserId()) return hooks.sessionToken();
  return hooks.tokenOf(account);
}

/** What a native network command needs: the server address and a token. */
export function nativeServer(token: string): { apiBase: string; token: string } {
  return { apiBase: platform().apiBase, token };
}

/**
 * Server, token and account for the live assist of a recording; null when
 * the recording belongs to another account (its audio is not sent then).
 */
export function liveAssistServer(recordingId: string): { api: string; token: string; account: string } | null {
  const user = hooks.sessionUserId();
  const owner = hooks.ownerOf(recordingId);
  if (!user || (owner && owner !== user)) return null;
  return { api: platform().apiBase, token: currentToken(), account: user };
}

// ---- region ------------------------------------------------------------------

interface RegionRecord {
  key: string;
  region: string;
}

function storedRegion(): RegionRecord | null {
  const v = readJson('nupi.region');
  if (v === null || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  return typeof r.key === 'string' && typeof r.region === 'string' ? { key: r.key, region: r.region } : null;
}

function noteRegion(token: string, region: string): void {
  if (token !== hooks.sessionToken()) return;
  const key = token.slice(-16);
  const had = storedRegion();
  if (had && had.key === key && had.region === region) return;
  writeJson('nupi.region', { key, region });
}

/** The region of the current session, or null ("us" counts as none). */
export function sessionRegion(): string | null {
  const token = hooks.sessionToken();
  if (!token) return null;
  const stored = storedRegion();
  if (stored && stored.key === token.slice(-16)) return stored.region === 'us' || stored.region === '' ? null : stored.region;
  const m = /^nupi_([a-z]+)_/i.exec(token);
  return m ? m[1]! : null;
}

// ---- busy retry ----------------------------------------------------------------

/** The path as the usage events name it: ids and query left out. */
export function doorOf(path: string): string {
  const bare = path.split(/[?#]/, 1)[0] ?? '';
  let shared = false;
  return bare
    .split('/')
    .map((seg) => {
      if (seg === '') return seg;
      if (shared) return ':id';
      if (seg === 'shared') {
        shared = true;
        return seg;
      }
      if (/^v\d+$/.test(seg)) return seg;
      if (/\d/.test(seg) || (seg.length >= 16 && !/^[a-z-]+$/.test(seg))) return ':id';
      return seg;
    })
    .join('/');
}

interface Busy {
  after: number;
  moving: boolean;
}

async function busyOf(res: Response): Promise<Busy | null> {
  if (res.status !== 503) return null;
  let body: unknown;
  try {
    body = JSON.parse(await res.clone().text());
  } catch {
    return null;
  }
  if (body === null || typeof body !== 'object' || (body as { code?: unknown }).code !== 'busy') return null;
  const b = body as { retryAfter?: unknown; moving?: unknown };
  const n = typeof b.retryAfter === 'number' ? b.retryAfter : typeof b.retryAfter === 'string' ? Number(b.retryAfter) : NaN;
  return { after: Number.isFinite(n) && n > 0 ? n : 1, moving: String(b.moving) === 'true' };
}

const MOVING_LIMIT_MS = 600_000;

async function sendPatiently(send: () => Promise<Response>, method: string, path: string, signal?: AbortSignal): Promise<Response> {
  let tries = 1;
  let stillBusy = 0;
  let waited = 0;
  let sawMoving = false;
  const tell = (ok: 0 | 1): void => {
    const props: Record<string, unknown> = { door: doorOf(path), tries, ok };
    if (sawMoving) {
      props.moving = 1;
      props.waited_ms = Math.round(waited);
    }
    hooks.usage('api_busy_retry', props);
  };
  for (;;) {
    const res = await send();
    const busy = await busyOf(res);
    if (!busy) {
      if (tries > 1) tell(1);
      return res;
    }
    if (!busy.moving && !isRead(method)) return res;
    if (busy.moving) sawMoving = true;
    else stillBusy++;
    const delay = Math.min(busy.after * 1000 * (0.5 + hooks.random()), busy.moving ? 60_000 : 5_000);
    if ((busy.moving && waited + delay > MOVING_LIMIT_MS) || (!busy.moving && stillBusy >= 3)) {
      tell(0);
      return res;
    }
    await hooks.sleep(delay, signal);
    waited += delay;
    tries++;
  }
}

// ---- requests ------------------------------------------------------------------

export interface ApiInit {
  method?: string;
  body?: string | FormData;
  headers?: Record<string, string>;
  signal?: AbortSignal;
}

export type ApiKind = 'json' | 'blob' | 'stream';

type Answer<K extends ApiKind, T> = K extends 'blob' ? Blob : K extends 'stream' ? Response : T;

function checkHeaders(headers: Record<string, string>): void {
  for (const [name, value] of Object.entries(headers)) {
    if (/[\r\n]/.test(name) || /[\r\n]/.test(String(value))) throw new Error(`header ${JSON.stringify(name.replace(/[\r\n]/g, ' '))} holds a line break`);
  }
}

function headersFor(token: string | null, init: ApiInit): Record<string, string> {
  const h: Record<string, string> = {};
  if (token !== null) h.authorization = `Bearer ${token}`;
  h['x-nupi-lang'] = hooks.uiLanguage();
  if (init.body !== undefined && !(typeof FormData !== 'undefined' && init.body instanceof FormData)) h['content-type'] = 'application/json';
  const caller = init.headers ?? {};
  checkHeaders(caller);
  // Header names ignore case: a caller's header replaces ours whatever its
  // case, so no request carries two tokens or two content types.
  for (const [name, value] of Object.entries(caller)) {
    const lower = name.toLowerCase();
    for (const have of Object.keys(h)) if (have.toLowerCase() === lower) delete h[have];
    h[name] = value;
  }
  return h;
}

async function fetchOnce(url: string, init: ApiInit, method: string, headers: Record<string, string>): Promise<Response> {
  try {
    return await fetch(url, { method, headers, body: init.body, signal: init.signal });
  } catch (err) {
    throw markNetworkFailure(err);
  }
}

function parseMaybe(text: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

async function failure(res: Response, token: string | null): Promise<ApiError> {
  const text = await res.text();
  const detail = parseMaybe(text);
  const err = detail !== null && typeof detail === 'object' ? (detail as { error?: unknown }).error : undefined;
  const message = typeof err === 'string' ? err : text.slice(0, 300);
  if (res.status === 401 && token !== null) {
    try {
      hooks.tokenRefused(token);
    } catch (e) {
      hooks.report('token_refused', e);
    }
  }
  return new ApiError(message, res.status, detail);
}

async function request<K extends ApiKind, T>(path: string, init: ApiInit, kind: K, token: string | null): Promise<Answer<K, T>> {
  const method = (init.method ?? 'GET').toUpperCase();
  const base = platform().apiBase;
  // Without a usable server address nothing is sent: a relative address
  // would carry the token to the page's own origin.
  if (base === '') throw new Error(NOT_CONFIGURED);
  const url = base + path;
  const headers = headersFor(token, init);
  const res = await sendPatiently(() => fetchOnce(url, init, method, headers), method, path, init.signal);
  const region = res.headers.get('x-nupi-region');
  if (region !== null && token !== null) noteRegion(token, region);
  if (res.ok && kind === 'blob') return (await res.blob()) as Answer<K, T>;
  if (res.ok && kind === 'stream') return res as Answer<K, T>;
  if (!res.ok) throw await failure(res, token);
  const text = await res.text();
  if (text.trim() === '') return {} as Answer<K, T>;
  return JSON.parse(text) as Answer<K, T>;
}

async function ownerRecovery<K extends ApiKind, T>(
  path: string,
  init: ApiInit,
  kind: K,
  used: string,
  first: ApiError,
): Promise<Answer<K, T>> {
  const id = recordingIdOf(path)!;
  let owner: string | null = null;
  try {
    const found = await request<'json', { account?: unknown }>(`/v1/accounts/for/${encodeURIComponent(id)}`, { signal: init.signal }, 'json', currentToken());
    owner = typeof found.account === 'string' && found.account !== '' ? found.account : null;
  } catch (err) {
    if (!init.signal?.aborted) hooks.report('meeting_owner_lookup', err);
    throw first;
  }
  const ownerToken = owner ? tokenForAccount(owner) : null;
  const reachable = ownerToken !== null && ownerToken !== used;
  const queued = hooks.isQueued(id);
  hooks.usage('meeting_owner_moved', {
    found: owner ? 1 : 0,
    reachable: reachable ? 1 : 0,
    to_session: owner !== null && owner === hooks.sessionUserId() ? 1 : 0,
    queued: queued ? 1 : 0,
  });
  if (!owner || !reachable) throw first;
  if (!queued) hooks.recordOwner(id, owner);
  return request<K, T>(path, init, kind, ownerToken);
}

/**
 * Calls the API server. Resolves with the parsed JSON (an empty body gives
 * {}), a Blob or the raw response; rejects with ApiError for an HTTP
 * failure and with the (marked) fetch error when the server was not reached.
 */
export async function apiRequest<T = unknown, K extends ApiKind = 'json'>(
  path: string,
  init: ApiInit = {},
  kind: K = 'json' as K,
  token?: string,
): Promise<Answer<K, T>> {
  const method = (init.method ?? 'GET').toUpperCase();
  const used = token ?? tokenForPath(path, method);
  try {
    return await request<K, T>(path, init, kind, used);
  } catch (err) {
    if (
      token === undefined &&
      err instanceof ApiError &&
      err.status === 404 &&
      isRead(method) &&
      recordingIdOf(path) !== null &&
      !init.signal?.aborted &&
      (used !== hooks.sessionToken() || hooks.holdsOtherTokens())
    ) {
      return ownerRecovery<K, T>(path, init, kind, used, err);
    }
    throw err;
  }
}

/** As `apiRequest`, with the token of the given account. */
export async function apiRequestAs<T = unknown>(account: string, path: string, init: ApiInit = {}): Promise<T> {
  const token = tokenForAccount(account);
  if (!token) throw new Error(NO_KEY_ACCOUNT);
  return apiRequest<T>(path, init, 'json', token);
}

/** A request sent without any token (sign-in, usage events, share links). */
export async function publicRequest<T = unknown>(path: string, init: ApiInit = {}): Promise<T> {
  return request<'json', T>(path, init, 'json', null);
}

// ---- serial lanes ----------------------------------------------------------------

const lanes = new Map<string, Promise<unknown>>();

/** Runs `fn(value)` after every earlier call with the same key has settled. */
export function serialLane<V, R>(key: string, value: V, fn: (value: V) => Promise<R> | R): Promise<R> {
  const before = lanes.get(key) ?? Promise.resolve();
  const run = before.then(
    () => fn(value),
    () => fn(value),
  );
  const settled = run.then(
    () => undefined,
    () => undefined,
  );
  lanes.set(key, settled);
  void settled.then(() => {
    if (lanes.get(key) === settled) lanes.delete(key);
  });
  return run;
}

/** For tests: how many lanes are open. */
export function openLanes(): number {
  return lanes.size;
}
