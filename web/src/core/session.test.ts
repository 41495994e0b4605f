import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../tests/unit/fake-storage';
import { json, scriptFetch } from '../../tests/unit/api-fakes';
import { ApiError, apiRequest, resetApi } from './api';
import { heldTokens, keepToken, resetAccountKeys, tokenOf } from './account-keys';
import { start, stopPlatform } from './platform';
import {
  SUPERSEDED,
  adoptSession,
  adoptSessionNow,
  confirmSession,
  currentToken,
  loadSession,
  onSessionLost,
  onSignedInChanged,
  registerSessionCache,
  resetSession,
  sessionToken,
  sessionUser,
  signInGeneration,
  signOut,
  switchSession,
  tokenRefused,
} from './session';
import { stopUsage } from './usage';
import { connectCore } from './wiring';

let store: FakeStorage;
const A = { token: 'tok-aaaaaaaaaaaa', user: { id: 'u-a', name: 'A' } };
const B = { token: 'tok-bbbbbbbbbbbb', user: { id: 'u-b', name: 'B' } };

beforeEach(() => {
  store = new FakeStorage();
  vi.stubGlobal('localStorage', store);
  start({ apiBase: 'https://api.example.test', build: 'dev', surface: 'linux', analytics: { key: '' } });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  connectCore();
});
afterEach(() => {
  resetSession();
  resetAccountKeys();
  resetApi();
  stopUsage();
  stopPlatform();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const put = (k: string, v: unknown): void => void store.map.set(k, typeof v === 'string' ? v : JSON.stringify(v));

describe('reading the stored session at start', () => {
  it.each([
    ['a valid session', { 'nupi.session': { token: 't-1', user: { id: 'u1' } } }, true, 't-1'],
    ['an empty token', { 'nupi.session': { token: '', user: { id: 'u1' } } }, false, null],
    ['a user without a text id', { 'nupi.session': { token: 't-1', user: { id: 7 } } }, false, null],
    ['a session that is not JSON', { 'nupi.session': '{tok' }, false, null],
    ['the older layout', { 'nupi.token': 't-old', 'nupi.user': { id: 'u-old' } }, true, 't-old'],
    ['an older user that is not JSON', { 'nupi.token': 't-old', 'nupi.user': '{' }, false, null],
    ['nothing', {}, false, null],
  ])('%s', (_what, keys, signedIn, token) => {
    for (const [k, v] of Object.entries(keys)) put(k, v);
    expect(loadSession()).toBe(signedIn);
    expect(currentToken()).toBe(token);
  });

  it('leaves an in-memory session alone when the stored one is not readable', () => {
    adoptSessionNow(A);
    put('nupi.session', { token: '', user: { id: 'u-x' } });
    expect(loadSession()).toBe(true);
    expect(sessionToken()).toBe(A.token);
    store.mode = 'throws';
    expect(loadSession()).toBe(true);
    expect(sessionUser()?.id).toBe('u-a');
  });

  it('drops a token without a user at once', () => {
    put('nupi.token', 'tok-alone-123456');
    const seen: boolean[] = [];
    onSignedInChanged((v) => seen.push(v));
    expect(loadSession()).toBe(false);
    expect(currentToken()).toBeNull();
    expect(store.map.has('nupi.token')).toBe(false);
    expect(seen).toEqual([]);
  });

  it('migrates the older keys, removing them only after the new one reads back', () => {
    put('nupi.token', 't-old');
    put('nupi.user', { id: 'u-old' });
    put('nupi.calendars', []);
    expect(loadSession()).toBe(true);
    expect(JSON.parse(store.map.get('nupi.session')!)).toEqual({ token: 't-old', user: { id: 'u-old' }, unverified: true });
    expect(store.map.has('nupi.token')).toBe(false);
    expect(store.map.has('nupi.user')).toBe(false);
    expect(store.map.has('nupi.calendars')).toBe(false);
  });

  it('keeps the older keys when the new one does not stick', () => {
    put('nupi.token', 't-old');
    put('nupi.user', { id: 'u-old' });
    store.mode = 'drops';
    expect(loadSession()).toBe(true);
    expect(store.map.get('nupi.token')).toBe('t-old');
    expect(store.map.has('nupi.session')).toBe(false);
  });

  it('a migrated session named for another user by the server is refused', () => {
    put('nupi.token', 't-old');
    put('nupi.user', { id: 'u-old' });
    loadSession();
    confirmSession('t-old', 'u-other');
    expect(currentToken()).toBeNull();
    expect(store.map.has('nupi.session')).toBe(false);
  });
});

describe('adopting a session', () => {
  it('stores it, empties the other accounts\' tokens and answers the adopted count', () => {
    keepToken('u-old', 'tok-old-123456789');
    expect(adoptSessionNow({ ...A, adoptedRecordings: 3 })).toBe(3);
    expect(JSON.parse(store.map.get('nupi.session')!)).toEqual({ token: A.token, user: A.user });
    expect(heldTokens()).toEqual({});
  });

  it('a sign-in begun before a newer one fails as superseded', () => {
    const gen = signInGeneration();
    adoptSessionNow(B);
    expect(() => adoptSession(A, gen)).toThrow(SUPERSEDED);
    expect(sessionUser()?.id).toBe('u-b');
  });

  it('runs every session cache clear even when one throws', () => {
    const cleared: string[] = [];
    registerSessionCache('t-first', () => cleared.push('first'));
    registerSessionCache('t-broken', () => {
      throw new Error('broken cache');
    });
    registerSessionCache('t-last', () => cleared.push('last'));
    put('nupi.reminder', { how: 'off' });
    adoptSessionNow(A);
    expect(cleared).toEqual(['first', 'last']);
    expect(store.map.has('nupi.reminder')).toBe(false);
  });
});

describe('losing the session', () => {
  it('a 401 on the current token drops it, keeps it as prior and calls the lost callback once', async () => {
    adoptSessionNow(A);
    keepToken('u-b', B.token);
    const lost = vi.fn();
    onSessionLost(lost);
    scriptFetch([json(401, { error: 'token refused' })]);
    await expect(apiRequest('/v1/me')).rejects.toBeInstanceOf(ApiError);
    expect(lost).toHaveBeenCalledTimes(1);
    expect(currentToken()).toBeNull();
    expect(store.map.get('nupi.prior')).toBe(A.token);
    expect(store.map.has('nupi.session')).toBe(false);
    expect(heldTokens()).toEqual({});
  });

  it('leaves a session another window stored meanwhile', () => {
    adoptSessionNow(A);
    put('nupi.session', { token: B.token, user: B.user });
    tokenRefused(A.token);
    expect(currentToken()).toBeNull();
    expect(JSON.parse(store.map.get('nupi.session')!).token).toBe(B.token);
    expect(store.map.has('nupi.prior')).toBe(false);
  });

  it('a refused token of another account drops only that account', () => {
    adoptSessionNow(A);
    keepToken('u-b', B.token);
    keepToken('u-c', 'tok-cccccccccccc');
    tokenRefused(B.token);
    expect(heldTokens()).toEqual({ 'u-c': 'tok-cccccccccccc' });
    expect(sessionToken()).toBe(A.token);
  });

  it('does not overwrite an earlier prior token', () => {
    put('nupi.prior', 'tok-earlier-12345');
    adoptSessionNow(A);
    tokenRefused(A.token);
    expect(store.map.get('nupi.prior')).toBe('tok-earlier-12345');
  });

  it('signing out removes every session key and the held tokens', () => {
    adoptSessionNow(A);
    keepToken('u-b', B.token);
    put('nupi.prior', 'tok-earlier-12345');
    signOut();
    for (const k of ['nupi.session', 'nupi.prior', 'nupi.token', 'nupi.user', 'nupi.account-keys']) expect(store.map.has(k)).toBe(false);
    expect(() => sessionToken()).toThrow('not signed in');
  });
});

describe('switching the session', () => {
  it('keeps the previous account\'s token and drops the new one\'s own entry', () => {
    adoptSessionNow(A);
    keepToken('u-b', 'tok-stale-b-1234');
    expect(switchSession(B)).toBe(true);
    expect(sessionToken()).toBe(B.token);
    expect(heldTokens()).toEqual({ 'u-a': A.token });
  });

  it('changes nothing when the previous token cannot be kept', () => {
    adoptSessionNow(A);
    store.mode = 'drops';
    expect(switchSession(B)).toBe(false);
    expect(sessionToken()).toBe(A.token);
  });

  it('puts the previous session back when the new one does not stick', () => {
    adoptSessionNow(A);
    // The account key is written, then the session write is dropped.
    const setItem = store.setItem.bind(store);
    vi.spyOn(store, 'setItem').mockImplementation((k, v) => {
      if (k === 'nupi.session' && v.includes(B.token)) return;
      setItem(k, v);
    });
    expect(switchSession(B)).toBe(false);
    expect(sessionToken()).toBe(A.token);
    expect(sessionUser()?.id).toBe('u-a');
    expect(JSON.parse(store.map.get('nupi.session')!).token).toBe(A.token);
    expect(tokenOf('u-a')).toBeNull();
  });
});
