// The account session: one bearer token and the user record the server
// gave at sign-in, kept in "nupi.session". Loaded at start, replaced at
// sign-in and account switch, dropped at sign-out or when the server
// refuses the token; the session caches go with every change.
import { apiRequest, NOT_SIGNED_IN } from './api';
import { forgetAccount, forgetAllTokens, forgetToken, heldTokens, keepToken } from './account-keys';
import { addSecretSource } from './scrub';
import { probeText, readText, removeKey, writeChecked, writeText } from './storage';
import { identify, reidentify, resetUsage, track } from './usage';

export const SUPERSEDED = 'canceled|why=superseded';

export interface SessionUser {
  id: string;
  name?: string;
  email?: string;
  [field: string]: unknown;
}

export interface Session {
  token: string;
  user: SessionUser;
  adoptedRecordings?: number;
}

type Stored =
  | { kind: 'unreadable' }
  | { kind: 'none' }
  | { kind: 'session'; token: string; user: SessionUser | null; legacy: boolean; unverified: boolean };

let token: string | null = null;
let user: SessionUser | null = null;
let unverified = false;
let stored = false;
let generation = 0;

const signedInObservers = new Set<(signedIn: boolean) => void>();
const signedOutListeners = new Set<() => void>();
const switchedListeners = new Set<(user: SessionUser) => void>();
let lostCallback: (() => void) | null = null;
let reportHook: (kind: string, err: unknown, props?: Record<string, unknown>) => void = (kind, err) =>
  console.error(`[nupi] ${kind}:`, err instanceof Error ? err.message : String(err));

addSecretSource(() => [token, readText('nupi.prior'), ...Object.values(heldTokens())]);

/** Where failures of session caches and listeners go (the error reports). */
export function setSessionReporter(f: typeof reportHook): void {
  reportHook = f;
}

function isUser(v: unknown): v is SessionUser {
  return v !== null && typeof v === 'object' && !Array.isArray(v) && typeof (v as { id?: unknown }).id === 'string';
}

function parse(text: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

function readStored(): Stored {
  const raw = probeText('nupi.session');
  if (raw === undefined) return { kind: 'unreadable' };
  if (raw !== null) {
    const v = parse(raw) as { token?: unknown; user?: unknown; unverified?: unknown } | undefined;
    if (!v || typeof v !== 'object' || typeof v.token !== 'string' || v.token === '' || !isUser(v.user)) return { kind: 'unreadable' };
    return { kind: 'session', token: v.token, user: v.user, legacy: false, unverified: v.unverified === true };
  }
  // The older layout: two keys that another window may be changing.
  for (let round = 0; round < 3; round++) {
    const t1 = probeText('nupi.token');
    const u1 = probeText('nupi.user');
    const t2 = probeText('nupi.token');
    const u2 = probeText('nupi.user');
    if (t1 === undefined || u1 === undefined || t2 === undefined || u2 === undefined) return { kind: 'unreadable' };
    if (t1 !== t2 || u1 !== u2) continue;
    if (t1 === null || t1 === '') return { kind: 'none' };
    if (u1 === null) return { kind: 'session', token: t1, user: null, legacy: true, unverified: false };
    const parsed = parse(u1);
    if (!isUser(parsed)) return { kind: 'unreadable' };
    return { kind: 'session', token: t1, user: parsed, legacy: true, unverified: true };
  }
  return { kind: 'unreadable' };
}

function sessionText(t: string, u: SessionUser, unv: boolean): string {
  return JSON.stringify(unv ? { token: t, user: u, unverified: true } : { token: t, user: u });
}

function storedToken(): string | null {
  const s = readStored();
  return s.kind === 'session' ? s.token : null;
}

function setMemory(t: string | null, u: SessionUser | null): void {
  const was = user !== null;
  token = t;
  user = u;
  if (was !== (u !== null)) {
    for (const f of [...signedInObservers]) {
      try {
        f(u !== null);
      } catch (err) {
        reportHook('signed_in_observer', err);
      }
    }
  }
}

// ---- session caches ----------------------------------------------------------

const caches = new Map<string, () => void>();

/** Each owner of a cache that belongs to the session registers its clear here. */
export function registerSessionCache(name: string, clear: () => void): () => void {
  caches.set(name, clear);
  return () => {
    if (caches.get(name) === clear) caches.delete(name);
  };
}

registerSessionCache('calendars', () => removeKey('nupi.calendars'));
registerSessionCache('reminder', () => removeKey('nupi.reminder'));

/** Clears every session cache; one that fails does not stop the others. */
export function clearSessionCaches(): void {
  for (const [name, clear] of [...caches]) {
    try {
      clear();
    } catch (err) {
      reportHook('session_cache', err, { cache: name });
    }
  }
}

// ---- reading -----------------------------------------------------------------

export function sessionToken(): string {
  if (!token) throw new Error(NOT_SIGNED_IN);
  return token;
}

/** The token, or null when signed out. */
export function currentToken(): string | null {
  return token;
}

export function sessionUser(): SessionUser | null {
  return user;
}

export function sessionUserId(): string | null {
  return user?.id ?? null;
}

export function signInGeneration(): number {
  return generation;
}

export function isUnverified(): boolean {
  return unverified;
}

/** True when the last write of "nupi.session" read back equal. */
export function isStored(): boolean {
  return stored;
}

// ---- load ----------------------------------------------------------------------

/** Reads the stored session at page start; answers whether the user is signed in. */
export function loadSession(): boolean {
  if (readText('nupi.token') === null) removeKey('nupi.user');
  removeKey('nupi.calendars');
  const s = readStored();
  if (s.kind !== 'session') return user !== null;
  stored = true;
  unverified = s.unverified;
  setMemory(s.token, s.user);
  if (s.legacy && s.user) {
    const text = sessionText(s.token, s.user, true);
    // The older keys go only once the new one reads back with the same token.
    if (writeChecked('nupi.session', text) && storedToken() === s.token) {
      removeKey('nupi.token');
      removeKey('nupi.user');
    } else {
      stored = false;
    }
  } else if (!s.legacy) {
    removeKey('nupi.token');
    removeKey('nupi.user');
  }
  if (s.user === null) {
    dropSession();
    return false;
  }
  identify(s.user.id);
  return true;
}

/** For a migrated session: asks the server who the token belongs to. */
export async function verifySession(): Promise<void> {
  if (!unverified || !token) return;
  const t = token;
  const me = await apiRequest<{ user?: { id?: unknown } }>('/v1/me', {}, 'json', t);
  if (typeof me.user?.id === 'string') confirmSession(t, me.user.id);
}

/** A migrated session whose token belongs to another user is treated as refused. */
export function confirmSession(t: string, userId: string): void {
  if (t !== token) return;
  if (unverified && user && user.id !== userId) {
    tokenRefused(t);
    return;
  }
  if (unverified && user && user.id === userId) {
    unverified = false;
    stored = writeChecked('nupi.session', sessionText(t, user, false));
  }
}

// ---- store a new session -------------------------------------------------------

function validSession(s: Session): void {
  if (!s || typeof s.token !== 'string' || s.token === '' || !isUser(s.user)) throw new Error('the sign-in answered without a token and user');
}

function store(s: Session, emptyKeys: boolean): boolean {
  generation++;
  if (emptyKeys) forgetAllTokens();
  const u: SessionUser = { ...s.user };
  unverified = false;
  setMemory(s.token, u);
  identify(u.id);
  reidentify(u.id);
  stored = writeChecked('nupi.session', sessionText(s.token, u, false)) && storedToken() === s.token;
  if (stored) {
    removeKey('nupi.token');
    removeKey('nupi.user');
  }
  return stored;
}

const adoptedOf = (s: Session): number =>
  typeof s.adoptedRecordings === 'number' && Number.isFinite(s.adoptedRecordings) ? s.adoptedRecordings : 0;

/** Stores the session of a sign-in that began at `gen`; a newer sign-in wins. */
export function adoptSession(s: Session, gen: number): number {
  if (gen !== generation) throw new Error(SUPERSEDED);
  return adoptSessionNow(s);
}

/** Stores the session without the generation test (the code lanes). */
export function adoptSessionNow(s: Session): number {
  validSession(s);
  clearSessionCaches();
  store(s, true);
  return adoptedOf(s);
}

/** Replaces the session by another account's; false when it could not be kept. */
export function switchSession(next: Session): boolean {
  if (!token || !user) throw new Error(NOT_SIGNED_IN);
  validSession(next);
  const before = { token, user, unverified };
  if (!keepToken(before.user.id, before.token)) return false;
  // The previous account's token stays in the account keys.
  if (!store(next, false)) {
    setMemory(before.token, before.user);
    unverified = before.unverified;
    writeChecked('nupi.session', sessionText(before.token, before.user, before.unverified));
    stored = storedToken() === before.token;
    forgetAccount(before.user.id);
    reidentify(before.user.id);
    return false;
  }
  forgetAccount(next.user.id);
  clearSessionCaches();
  for (const f of [...switchedListeners]) {
    try {
      f(next.user);
    } catch (err) {
      reportHook('session_switched_listener', err);
    }
  }
  return true;
}

/**
 * Keeps the token and puts another user in (the server merged the account);
 * false when the write did not read back, and then nothing changed.
 */
export function replaceSessionUser(next: SessionUser): boolean {
  if (!token || !user || !isUser(next)) return false;
  const u: SessionUser = { id: next.id };
  if (typeof next.name === 'string') u.name = next.name;
  if (typeof next.email === 'string') u.email = next.email;
  if (!writeChecked('nupi.session', sessionText(token, u, false))) {
    writeChecked('nupi.session', sessionText(token, user, unverified));
    return false;
  }
  user = u;
  stored = true;
  return true;
}

// ---- losing the session -----------------------------------------------------------

/** The server refused this token (HTTP 401). */
export function tokenRefused(t: string): void {
  if (t !== token) {
    forgetToken(t);
    return;
  }
  dropSession();
  try {
    lostCallback?.();
  } catch (err) {
    reportHook('session_lost', err);
  }
}

function dropSession(): void {
  clearSessionCaches();
  const t = token;
  const s = readStored();
  if (s.kind !== 'unreadable') {
    const held = s.kind === 'session' ? s.token : null;
    // A session another window stored meanwhile is left alone.
    if (held === null || held === t) {
      forgetAllTokens();
      if (held !== null && readText('nupi.prior') === null) writeText('nupi.prior', held);
      removeKey('nupi.session');
      if (readText('nupi.token') === held && held !== null) {
        removeKey('nupi.token');
        removeKey('nupi.user');
      }
      removeKey('nupi.calendars');
    }
  }
  unverified = false;
  setMemory(null, null);
}

export function signOut(): void {
  track('signed_out');
  for (const f of [...signedOutListeners]) {
    try {
      f();
    } catch (err) {
      reportHook('signed_out_listener', err);
    }
  }
  clearSessionCaches();
  forgetAllTokens();
  resetUsage();
  unverified = false;
  setMemory(null, null);
  for (const k of ['nupi.session', 'nupi.prior', 'nupi.token', 'nupi.user'] as const) removeKey(k);
}

// ---- listeners ------------------------------------------------------------------

export function onSignedOut(f: () => void): () => void {
  signedOutListeners.add(f);
  return () => signedOutListeners.delete(f);
}

export function onSessionLost(f: (() => void) | null): void {
  lostCallback = f;
}

export function onSessionSwitched(f: (user: SessionUser) => void): () => void {
  switchedListeners.add(f);
  return () => switchedListeners.delete(f);
}

export function onSignedInChanged(f: (signedIn: boolean) => void): () => void {
  signedInObservers.add(f);
  return () => signedInObservers.delete(f);
}

/** For tests: forget the in-memory session and listeners. */
export function resetSession(): void {
  token = null;
  user = null;
  unverified = false;
  stored = false;
  generation = 0;
  signedInObservers.clear();
  signedOutListeners.clear();
  switchedListeners.clear();
  lostCallback = null;
}
