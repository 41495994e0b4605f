import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../tests/unit/fake-storage';
import { json, scriptFetch } from '../../tests/unit/api-fakes';
import { resetApi } from '../core/api';
import { resetAccountKeys } from '../core/account-keys';
import { resetAccounts } from '../core/accounts';
import { start, stopPlatform } from '../core/platform';
import { adoptSessionNow, resetSession, sessionUserId } from '../core/session';
import { stopUsage } from '../core/usage';
import { connectCore } from '../core/wiring';
import { openNotice, type NoticeOpenDeps } from './notice-open';

const A = { token: 'tok-aaaaaaaaaaaa', user: { id: 'u-a' } };
const B = { token: 'tok-bbbbbbbbbbbb', user: { id: 'u-b' } };
const opened = () => json(200, { accounts: [{ id: 'u-a' }, { id: 'u-b' }], signin: { id: 'u-a' } });

function deps(running: string | null) {
  const did: string[] = [];
  const d: NoticeOpenDeps = {
    runningMeeting: () => running,
    toRecord: () => did.push(`record as ${sessionUserId()}`),
    toDetail: (id) => did.push(`detail ${id} as ${sessionUserId()}`),
    toAsk: () => did.push(`ask as ${sessionUserId()}`),
  };
  return { d, did };
}

beforeEach(() => {
  vi.stubGlobal('localStorage', new FakeStorage());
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

describe('opening a notice', () => {
  it('switches to the account that owns the meeting, then opens it', async () => {
    const { seen } = scriptFetch([json(200, { account: 'u-b' }), json(200, B), opened()]);
    const { d, did } = deps(null);
    await openNotice('still', 'meet-9', d);
    expect(seen[0]!.url).toBe('https://api.example.test/v1/accounts/for/meet-9');
    expect(JSON.parse(String(seen[2]!.body))).toEqual({ by: 'notice' });
    expect(did).toEqual(['detail meet-9 as u-b']);
  });

  it('opens the recording screen for the meeting being recorded, without a switch in its own account', async () => {
    const { seen } = scriptFetch([json(200, { account: 'u-a' })]);
    const { d, did } = deps('meet-1');
    await openNotice('stuck', null, d);
    expect(seen).toHaveLength(1);
    expect(did).toEqual(['record as u-a']);
  });

  it('opens an ask conversation in its account, and still opens when the owner lookup fails', async () => {
    const { seen } = scriptFetch([json(200, { account: 'u-b' }), json(200, B), opened(), json(500, { error: 'down' })]);
    const { d, did } = deps(null);
    await openNotice('ask', 'conv 1', d);
    expect(seen[0]!.url).toBe('https://api.example.test/v1/accounts/for-ask/conv%201');
    await openNotice('still', 'meet-2', d);
    expect(did).toEqual(['ask as u-b', 'detail meet-2 as u-b']);
  });
});
