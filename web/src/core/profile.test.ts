import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../tests/unit/fake-storage';
import { json, scriptFetch } from '../../tests/unit/api-fakes';
import { resetApi } from './api';
import { resetAccountKeys } from './account-keys';
import { resetAccounts } from './accounts';
import { start, stopPlatform } from './platform';
import { differingFields, loadCachedProfile, noteLocalSetting, profile, refreshProfile, resetProfileModule, teamState } from './profile';
import { adoptSessionNow, resetSession, sessionUserId } from './session';
import { startUsage, stopUsage, type QueuedEvent } from './usage';
import { connectCore } from './wiring';

let store: FakeStorage;
const A = { token: 'tok-aaaaaaaaaaaa', user: { id: 'u-a' } };
const B = { token: 'tok-bbbbbbbbbbbb', user: { id: 'u-b' } };
const events = (name: string): Array<Record<string, unknown>> =>
  (JSON.parse(store.map.get('nupi.ph.queue') ?? '[]') as QueuedEvent[]).filter((e) => e.event === name).map((e) => e.properties);

beforeEach(() => {
  store = new FakeStorage();
  vi.stubGlobal('localStorage', store);
  start({ apiBase: 'https://api.example.test', build: 'dev', surface: 'linux', analytics: { key: 'k' } });
  startUsage({ key: 'k', api: 'https://api.example.test', surface: 'linux', build: 'dev' });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  connectCore();
});
afterEach(() => {
  resetSession();
  resetProfileModule();
  resetAccounts();
  resetAccountKeys();
  resetApi();
  stopUsage();
  stopPlatform();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('profile cache', () => {
  it('applies a user\'s own cache only', () => {
    store.map.set('nupi.me', JSON.stringify({ 'u-a': { at: Date.now() - 7_200_000, me: { calls: true, team: { role: 'owner' } } } }));
    adoptSessionNow(B);
    loadCachedProfile();
    expect(profile()).toBeNull();
    adoptSessionNow(A);
    loadCachedProfile();
    expect(profile()).toEqual({ calls: true, team: { role: 'owner' } });
    expect(teamState()).toEqual({ team: { role: 'owner' }, invitation: undefined });
  });

  it('caches the answer without its user, device and support members', async () => {
    adoptSessionNow(A);
    await refreshProfile(async () => ({ user: { id: 'u-a' }, device: {}, support: 1, splitRecorder: 1, calls: true }));
    expect(JSON.parse(store.map.get('nupi.me')!)['u-a'].me).toEqual({ calls: true });
  });

  it('keeps a tickSound switched here while the refresh was out', async () => {
    adoptSessionNow(A);
    let answer!: (v: unknown) => void;
    const done = refreshProfile(() => new Promise((r) => (answer = r)));
    noteLocalSetting('tickSound', true);
    answer({ user: { id: 'u-a' }, tickSound: false, callsButton: true });
    await done;
    expect(profile()).toMatchObject({ tickSound: true, callsButton: true });
  });

  it('drops an answer that arrives after the session changed', async () => {
    adoptSessionNow(A);
    let answer!: (v: unknown) => void;
    const done = refreshProfile(() => new Promise((r) => (answer = r)));
    adoptSessionNow(B);
    answer({ user: { id: 'u-a' }, calls: true });
    await done;
    expect(profile()).toBeNull();
    expect(store.map.has('nupi.me')).toBe(false);
  });

  it('corrects the session first when the answer names another user', async () => {
    adoptSessionNow(A);
    scriptFetch([json(200, { accounts: [] })]);
    await refreshProfile(async () => ({ user: { id: 'u-merged', name: 'M' }, calls: true }));
    expect(sessionUserId()).toBe('u-merged');
    expect(JSON.parse(store.map.get('nupi.me')!)['u-merged'].me).toEqual({ calls: true });
    expect(events('account_corrected')[0]).toMatchObject({ from_account: 'u-a', queued: 0 });
  });

  it('measures the remembered answer, naming fields three levels deep', async () => {
    store.map.set('nupi.me', JSON.stringify({ 'u-a': { at: Date.now() - 3_600_000, me: { a: { b: { c: 1, d: { e: 1 } } }, tickSound: true, same: 1 } } }));
    adoptSessionNow(A);
    loadCachedProfile();
    await refreshProfile(async () => ({ a: { b: { c: 2, d: { e: 2 } } }, same: 1 }));
    const checked = events('me_answer_checked');
    expect(checked).toHaveLength(1);
    expect(checked[0]).toMatchObject({ remembered: 1, ok: true, wrong: 2 });
    expect(checked[0]!.age_h).toBeCloseTo(1, 1);
    expect(events('me_answer_corrected').map((p) => p.field)).toEqual(['a.b.c', 'a.b.d']);
  });

  it('compares down to three levels', () => {
    expect(differingFields({ x: { y: { z: { deep: 1 } } } }, { x: { y: { z: { deep: 2 } } } })).toEqual(['x.y.z']);
    expect(differingFields({ x: 1 }, { x: 1 })).toEqual([]);
  });
});
