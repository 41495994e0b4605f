import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../tests/unit/fake-storage';
import { json, scriptFetch } from '../../tests/unit/api-fakes';
import { apiRequest, resetApi } from './api';
import { MERGE_STEPS, OWNER_CAP, mergedInto, ownerOf, ownerOfPiece, recordMerge, recordOwner, resetAccountKeys, tokenOf } from './account-keys';
import { correctAccount, onAccountMerged, openFromNotification, resetAccounts, setRecordingMeeting, switchAccount } from './accounts';
import { start, stopPlatform } from './platform';
import { adoptSessionNow, currentToken, resetSession, sessionUserId } from './session';
import { stopUsage } from './usage';
import { connectCore } from './wiring';

let store: FakeStorage;
const A = { token: 'tok-aaaaaaaaaaaa', user: { id: 'u-a' } };
const B = { token: 'tok-bbbbbbbbbbbb', user: { id: 'u-b' } };
const opened = (): Response => json(200, { accounts: [{ id: 'u-a' }, { id: 'u-b' }], signin: { id: 'u-a' } });

beforeEach(() => {
  store = new FakeStorage();
  vi.stubGlobal('localStorage', store);
  start({ apiBase: 'https://api.example.test', build: 'dev', surface: 'linux', analytics: { key: '' } });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  connectCore();
  adoptSessionNow(A);
});
afterEach(() => {
  resetSession();
  resetAccountKeys();
  resetAccounts();
  resetApi();
  stopUsage();
  stopPlatform();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('switching accounts', () => {
  it('a recording of A still goes with A\'s token after the switch to B', async () => {
    recordOwner('rec-1', 'u-a');
    const { seen } = scriptFetch([json(200, B), opened(), json(200, {}), json(200, {})]);
    expect(await switchAccount('u-b')).toBe('switched');
    expect(seen[0]!.headers.authorization).toBe(`Bearer ${A.token}`);
    expect(JSON.parse(String(seen[0]!.body))).toEqual({ account: 'u-b' });
    expect(seen[1]!.url).toBe('https://api.example.test/v1/accounts/opened');
    expect(seen[1]!.headers.authorization).toBe(`Bearer ${B.token}`);
    await apiRequest('/v1/recordings/rec-1', { method: 'PATCH', body: '{}' });
    await apiRequest('/v1/me');
    expect(seen[2]!.headers.authorization).toBe(`Bearer ${A.token}`);
    expect(seen[3]!.headers.authorization).toBe(`Bearer ${B.token}`);
  });

  it('a 401 on A\'s token drops only A\'s', async () => {
    recordOwner('rec-1', 'u-a');
    scriptFetch([json(200, B), opened(), json(401, { error: 'token refused' })]);
    await switchAccount('u-b');
    await expect(apiRequest('/v1/recordings/rec-1', { method: 'PATCH', body: '{}' })).rejects.toMatchObject({ status: 401 });
    expect(tokenOf('u-a')).toBeNull();
    expect(currentToken()).toBe(B.token);
  });

  it('is "same" for the signed-in account and fails while the running meeting\'s owner cannot be stored', async () => {
    expect(await switchAccount('u-a')).toBe('same');
    setRecordingMeeting('meet-1');
    store.mode = 'drops';
    const { fake } = scriptFetch([]);
    expect(await switchAccount('u-b')).toBe('failed');
    expect(fake).not.toHaveBeenCalled();
    expect(sessionUserId()).toBe('u-a');
  });

  it('records the running meeting\'s owner before switching', async () => {
    setRecordingMeeting('meet-1');
    scriptFetch([json(200, B), opened()]);
    expect(await switchAccount('u-b')).toBe('switched');
    expect(ownerOf('meet-1')).toBe('u-a');
  });

  it.each([
    ['an answer without a token', json(200, { user: { id: 'u-a' } }), 'answer'],
    ['a refused switch', json(403, { error: 'not a member' }), 'refused'],
  ])('fails on %s and says why', async (_what, answer, why) => {
    scriptFetch([answer]);
    const failed = vi.fn();
    expect(await switchAccount('u-b', { failed })).toBe('failed');
    expect(failed).toHaveBeenCalledWith(why);
    expect(currentToken()).toBe(A.token);
  });

  it('says a switch that never reached the server was not sent', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => {
      throw new TypeError('Failed to fetch');
    }));
    const failed = vi.fn();
    expect(await switchAccount('u-b', { failed })).toBe('failed');
    expect(failed).toHaveBeenCalledWith('unsent');
  });

  it('fails when the caller no longer wants it', async () => {
    scriptFetch([json(200, B)]);
    expect(await switchAccount('u-b', { still: () => false })).toBe('failed');
    expect(currentToken()).toBe(A.token);
  });

  it('opens a notification in the account that owns it', async () => {
    const { seen } = scriptFetch([json(200, { account: 'u-b' }), json(200, B), opened()]);
    const then = vi.fn();
    await openFromNotification('ask 1', 'ask', then);
    expect(seen[0]!.url).toBe('https://api.example.test/v1/accounts/for-ask/ask%201');
    expect(seen[2]!.body).toBe(JSON.stringify({ by: 'notice' }));
    expect(then).toHaveBeenCalledWith('ask 1');
    expect(sessionUserId()).toBe('u-b');
  });
});

describe('owners and merges', () => {
  it('the 401st owner pushes out the oldest', () => {
    for (let i = 0; i <= OWNER_CAP; i++) recordOwner(`r${i}`, 'u-a');
    const stored = JSON.parse(store.map.get('nupi.parked-owner')!);
    expect(Object.keys(stored)).toHaveLength(OWNER_CAP);
    expect(stored.r0).toBeUndefined();
    expect(stored[`r${OWNER_CAP}`]).toBe('u-a');
    // Setting an entry again moves it to the end.
    recordOwner('r1', 'u-b');
    recordOwner('new', 'u-a');
    const again = JSON.parse(store.map.get('nupi.parked-owner')!);
    expect(again.r1).toBe('u-b');
    expect(again.r2).toBeUndefined();
  });

  it('an owner set in this page life survives a storage that stopped keeping writes', () => {
    store.mode = 'drops';
    expect(recordOwner('rec-9', 'u-b')).toBe(false);
    expect(ownerOf('rec-9')).toBe('u-b');
    expect(ownerOfPiece('rec-9-3')).toBe('u-b');
  });

  it('follows a merge chain at most 16 steps', () => {
    recordMerge('a', 'b');
    recordMerge('b', 'c');
    expect(mergedInto('a')).toBe('c');
    for (let i = 0; i <= MERGE_STEPS; i++) recordMerge(`m${i}`, `m${i + 1}`);
    expect(mergedInto('m0')).toBe(`m${MERGE_STEPS}`);
    recordMerge('x', 'y');
    recordMerge('y', 'x');
    expect(['x', 'y']).toContain(mergedInto('x'));
  });

  it('a correction moves the session, the owners and the queued entries to the merged account', () => {
    recordOwner('rec-1', 'u-a');
    const moved: Array<[string, string]> = [];
    onAccountMerged((from, to) => {
      moved.push([from, to]);
      return 2;
    });
    scriptFetch([json(200, { accounts: [] })]);
    expect(correctAccount(A.token, { id: 'u-z', name: 'Z' })).toBe(true);
    expect(sessionUserId()).toBe('u-z');
    expect(currentToken()).toBe(A.token);
    expect(JSON.parse(store.map.get('nupi.session')!)).toEqual({ token: A.token, user: { id: 'u-z', name: 'Z' } });
    expect(ownerOf('rec-1')).toBe('u-z');
    expect(moved).toEqual([['u-a', 'u-z']]);
  });

  it('no correction for another token or when storage would not keep it', () => {
    expect(correctAccount('tok-other-123456', { id: 'u-z' })).toBe(false);
    store.mode = 'drops';
    expect(correctAccount(A.token, { id: 'u-z' })).toBe(false);
    expect(sessionUserId()).toBe('u-a');
  });
});
