import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../tests/unit/fake-storage';
import { json, scriptFetch } from '../../tests/unit/api-fakes';
import { resetApi } from './api';
import { resetAccountKeys } from './account-keys';
import { start, stopPlatform } from './platform';
import { SUPERSEDED, adoptSessionNow, currentToken, resetSession } from './session';
import {
  CodeLaneError,
  codeDigits,
  emailSend,
  emailVerify,
  isSignInCancel,
  joinOfferOf,
  parseSignInLink,
  providerSignIn,
  readLinkQuery,
  resetSignIn,
  signInMessage,
} from './signin';
import { deviceName } from './trips';
import { stopUsage } from './usage';
import { connectCore } from './wiring';

let store: FakeStorage;
const SITE = 'https://nupi.example';
const HANDLE = 'h'.repeat(24);

beforeEach(() => {
  store = new FakeStorage();
  vi.stubGlobal('localStorage', store);
  start({ apiBase: 'https://api.example.test', build: 'dev', surface: 'linux', analytics: { key: '' } });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  connectCore();
});
afterEach(() => {
  resetSession();
  resetSignIn();
  resetAccountKeys();
  resetApi();
  stopUsage();
  stopPlatform();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('sign-in error texts', () => {
  it.each([
    ['sheet-failed', 'signin', 'signInSheetFailed', [], null],
    ['web-auth|x', 'calendar', 'calendarSheetFailed', [], 'x'],
    ['sheet-interrupted', 'signin', 'signInSheetInterrupted', [], null],
    ['sheet-interrupted', 'calendar', 'calendarSheetInterrupted', [], null],
    ['sheet-died', 'calendar', 'calendarSheetDied', [], null],
    ['page-failed', 'signin', 'signInPageFailed', [], null],
    ['no-browser', 'signin', 'signInNoBrowser', [], null],
    ['net-blocked', 'signin', 'netBlocked', [], null],
    ['too-old', 'signin', 'signInTooOld', [], null],
    ['stale-return', 'signin', 'signInStaleReturn', [], null],
    ['bad-url', 'signin', 'signInFailed', [], null],
    ['no-auth-code', 'signin', 'signInFailed', [], null],
    ['no-access-token|HTTP 500', 'signin', 'signInFailed', [], 'HTTP 500'],
    ['no-identity', 'signin', 'signInFailed', [], null],
    ['declined:google', 'signin', 'signInDeclined', ['Google', 'Apple', 'Microsoft'], null],
    ['account_exists:apple', 'signin', 'signInAccountExists', ['Apple'], null],
    ['account_exists:email', 'signin', 'signInAccountExistsEmail', ['Email'], null],
    ['account_unreachable:microsoft', 'signin', 'signInAccountUnreachable', ['Microsoft'], null],
    ['token-exchange|the server said no', 'signin', 'signInFailed', [], 'token-exchange|the server said no'],
    ['Something odd happened', 'signin', null, [], null],
  ] as const)('%s (%s)', (text, lane, key, args, detail) => {
    const m = signInMessage(text, lane);
    expect(m.key).toBe(key);
    expect(m.args).toEqual(args);
    expect(m.detail).toBe(detail);
  });

  it.each([
    ['prompt-declined', true],
    ['canceled', true],
    ['canceled|presented=no', false],
    ['canceled|why=user', true],
    ['could not connect: canceled', false],
    ['sheet-failed', false],
  ])('%s is a cancel: %s', (text, want) => {
    expect(isSignInCancel(text)).toBe(want);
  });

  it('two presses: the first press\'s late success is superseded', async () => {
    const ends: Array<(v: unknown) => void> = [];
    const trip = () => new Promise<never>((resolve) => ends.push(resolve as (v: unknown) => void));
    const first = providerSignIn('google', trip);
    const second = providerSignIn('apple', trip);
    ends[1]!({ adopted: 0, user: { id: 'u' } });
    ends[0]!({ adopted: 0, user: { id: 'u' } });
    expect(await second).toMatchObject({ kind: 'done' });
    expect(await first).toEqual({ kind: 'superseded' });
    expect(await providerSignIn('google', () => Promise.reject(SUPERSEDED))).toEqual({ kind: 'superseded' });
  });
});

describe('e-mail and join codes', () => {
  it.each([
    ['12 34 56', '123456'],
    ['123-456', '123456'],
    [' 1a2b3c4d5e6f ', '123456'],
    ['12345', null],
    ['1234567', null],
  ])('code %j reads as %j', (typed, want) => {
    expect(codeDigits(typed)).toBe(want);
  });

  it('asks, keeps the handles of one address, verifies with the newest and removes them', async () => {
    const { seen } = scriptFetch([
      json(200, { handle: 'h-1' }),
      json(200, { handle: 'h-2' }),
      json(200, { token: 'tok-mail-123456789', user: { id: 'u-m' }, adoptedRecordings: 2 }),
    ]);
    await emailSend('me@example.test', 1000);
    await emailSend('ME@example.test', 2000);
    expect(await emailVerify('me@example.test', '12 34 56', { personalFirst: true }, 3000)).toBe(2);
    expect(JSON.parse(String(seen[0]!.body))).toEqual({ email: 'me@example.test', lang: 'en', link: false, surface: 'linux' });
    const body = JSON.parse(String(seen[2]!.body));
    expect(body).toMatchObject({ handle: 'h-2', earlier: ['h-1'], code: '123456', personalFirst: true });
    expect(body.deviceName).toMatch(/^Desktop · \d{4}-\d\d-\d\d$/);
    expect(seen[2]!.headers.authorization).toBeUndefined();
    expect(currentToken()).toBe('tok-mail-123456789');
    expect(store.map.has('nupi.emailAsked')).toBe(false);
  });

  it('a wrong code fails with the server\'s code and keeps the handles', async () => {
    scriptFetch([json(200, { handle: 'h-1' }), json(400, { code: 'email_code_wrong', error: 'wrong code' }), json(502, 'bad gateway')]);
    await emailSend('me@example.test');
    const err = await emailVerify('me@example.test', '000000').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(CodeLaneError);
    expect((err as CodeLaneError).failure).toEqual({ code: 'email_code_wrong', error: 'wrong code', calm: false });
    expect(store.map.has('nupi.emailAsked')).toBe(true);
    const other = await emailVerify('me@example.test', '111111').catch((e: unknown) => e);
    expect((other as CodeLaneError).failure.code).toBe('http_502');
  });

  it('refuses an address of the wrong form before asking', async () => {
    const { fake } = scriptFetch([]);
    await expect(emailSend('me@example')).rejects.toMatchObject({ failure: { code: 'email_invalid' } });
    expect(fake).not.toHaveBeenCalled();
  });

  it.each([
    [`${SITE}/auth/email#h=${HANDLE}&c=123456`, true],
    [`#h=${HANDLE}&c=123456`, true],
    [`https://evil.example/auth/email#h=${HANDLE}&c=123456`, false],
    [`${SITE}.evil.example/auth/email#h=${HANDLE}&c=123456`, false],
    [`${SITE}/auth/other#h=${HANDLE}&c=123456`, false],
    [`${SITE}/auth/email#h=short&c=123456`, false],
    [`${SITE}/auth/email#h=${HANDLE}&c=12345`, false],
  ])('sign-in link %s is read: %s', (link, ok) => {
    expect(parseSignInLink(link, SITE) !== null).toBe(ok);
  });

  it('reads a join offer after the unit separator', () => {
    expect(joinOfferOf('Your company signs in here\u001fjoin=j-1&join_to=a%40b.test&join_door=google')).toEqual({
      text: 'Your company signs in here',
      join: 'j-1',
      to: 'a@b.test',
      door: 'google',
    });
    expect(joinOfferOf('no offer')).toBeNull();
  });
});

describe('linking sign-in methods', () => {
  it.each([
    ['linked=1', [], { kind: 'linked', provider: 'google' }],
    ['link_claim=c-1', [json(200, { linked: true })], { kind: 'linked', provider: 'google' }],
    ['link_claim=c-1', [json(409, { error: 'taken', code: 'linked_elsewhere:apple' })], { kind: 'elsewhere', provider: 'apple' }],
    ['link_error=nope&link_error_code=linked_elsewhere:google', [], { kind: 'elsewhere', provider: 'google' }],
    ['link_error=nope', [], { kind: 'failed', message: 'nope' }],
    ['error_description=denied', [], { kind: 'failed', message: 'denied' }],
    ['', [], { kind: 'failed', message: 'the link came home saying nothing' }],
    ['linked=1&link_account=u-stranger', [], { kind: 'ignored' }],
    ['linked=1&link_account=u-home', [], { kind: 'linked', provider: 'google' }],
  ])('query %j', async (query, answers, want) => {
    adoptSessionNow({ token: 'tok-link-123456789', user: { id: 'u-me' } });
    scriptFetch(answers);
    expect(await readLinkQuery(new URLSearchParams(query), 'google', 'u-home')).toEqual(want);
  });
});

it('names the device with the UTC day', () => {
  expect(deviceName(new Date('2026-12-19T23:59:59-05:00'))).toBe('Desktop · 2026-12-20');
});
