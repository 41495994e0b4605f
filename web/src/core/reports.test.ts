import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../tests/unit/fake-storage';
import { json, scriptFetch } from '../../tests/unit/api-fakes';
import { ApiError, resetApi } from './api';
import { keepToken, resetAccountKeys } from './account-keys';
import { breadcrumb, breadcrumbText, resetBreadcrumbs } from './breadcrumbs';
import { start, stopPlatform } from './platform';
import { DETAIL_LIMIT, errorText, postDiag, report, reportAndWait, reportEvent, stackFrames } from './reports';
import { adoptSessionNow, resetSession } from './session';
import { scrubText } from './scrub';
import { startUsage, stopUsage, type QueuedEvent } from './usage';

let store: FakeStorage;
const RELEASE = '0.2.302-3f2a9d22';
const KEY = 'phc_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH';
const queued = (): QueuedEvent[] => JSON.parse(store.map.get('nupi.ph.queue') ?? '[]');

function begin(build: string): void {
  start({ apiBase: 'https://api.example.test', build, surface: 'linux', analytics: { key: KEY } });
  startUsage({ key: KEY, api: 'https://api.example.test', surface: 'linux', build });
}

beforeEach(() => {
  store = new FakeStorage();
  vi.stubGlobal('localStorage', store);
  resetBreadcrumbs();
});
afterEach(() => {
  stopUsage();
  resetSession();
  resetAccountKeys();
  resetApi();
  stopPlatform();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('text of an error', () => {
  class Odd {
    code = 42;
    type = '';
  }
  it.each([
    ['plain', 'plain'],
    [new Error('boom'), 'boom'],
    [new TypeError(''), 'TypeError'],
    [{ name: 'X', message: 'm', extra: [1] }, 'Object name=X message=m {"name":"X","message":"m","extra":[1]}'],
    [new Odd(), 'Odd code=42 {"code":42,"type":""}'],
    [7, '7'],
    [null, 'null'],
  ])('%j', (err, want) => {
    expect(errorText(err)).toBe(want);
  });

  it('names report events by the table, else kind_failed', () => {
    expect(reportEvent('crash')).toBe('app_crashed');
    expect(reportEvent('upload_pending')).toBe('upload_retry_failed');
    expect(reportEvent('accounts_list')).toBe('accounts_list_failed');
  });
});

describe('reports', () => {
  it('a 401 and "not signed in" send nothing and answer their text', () => {
    begin(RELEASE);
    const { fake } = scriptFetch([]);
    expect(report('x', new ApiError('token refused', 401))).toBe('token refused');
    expect(report('x', new Error('not signed in'))).toBe('not signed in');
    expect(fake).not.toHaveBeenCalled();
    expect(queued()).toEqual([]);
  });

  it('a dev build writes one console warning and posts nothing', () => {
    begin('dev');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { fake } = scriptFetch([]);
    report('upload', new Error('could not connect: refused'), { recording_id: 'r1', stage: null });
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith('[nupi] upload: could not connect: refused (recording_id=r1 net_kind=connect)');
    expect(fake).not.toHaveBeenCalled();
    expect(queued()).toEqual([]);
  });

  it('a 10,000-character text gives a detail within 4,000 ending with the report id', async () => {
    begin(RELEASE);
    const { seen } = scriptFetch([json(200, { ok: true })]);
    report('notes_save', 'y'.repeat(10_000), { where: 'editor' });
    await vi.waitFor(() => expect(seen).toHaveLength(1));
    const body = JSON.parse(String(seen[0]!.body));
    expect(body.kind).toBe('notes_save');
    expect(body.build).toBe(RELEASE);
    expect(body.detail.length).toBeLessThanOrEqual(DETAIL_LIMIT);
    const lines = body.detail.split('\n');
    expect(lines[1]).toMatch(/^surface=linux where=editor report_id=[0-9a-f]{16}$/);
    const events = queued();
    const failed = events.find((e) => e.event === 'notes_save_failed')!;
    const exc = events.find((e) => e.event === '$exception')!;
    expect(failed.properties.report_id).toBe(lines[1].slice(-16));
    expect(exc.properties.detail).toBe(body.detail);
    expect(exc.properties.$exception_fingerprint).toBe('nupi:notes_save');
    expect(exc.properties.$exception_level).toBe('warning');
    expect(breadcrumbText()).toContain('notes_save! reason=yyyy');
  });

  it('reportAndWait sends the events only when the diagnostic was accepted', async () => {
    begin(RELEASE);
    scriptFetch([json(200, { ok: false }), json(200, {})]);
    expect(await reportAndWait('crash', 'native crash', { handled: false }, 'abcdef0123456789', RELEASE)).toBe(false);
    expect(queued()).toEqual([]);
    expect(await reportAndWait('crash', 'native crash', { handled: true }, 'abcdef0123456789', RELEASE)).toBe(true);
    expect(queued().map((e) => e.event)).toEqual(['app_crashed', '$exception']);
  });

  it.each([
    [json(200, {}), true],
    [json(200, { ok: false }), false],
    [new Response('not json', { status: 200 }), false],
    [json(500, {}), false],
    [new TypeError('Failed to fetch'), false],
  ])('a diagnostic answered %# is accepted: %s', async (answer, ok) => {
    begin(RELEASE);
    scriptFetch([answer]);
    expect(await postDiag('signin', 'provider=google')).toBe(ok);
  });
});

describe('stack frames', () => {
  it('reads chromium and Firefox lines, keeping odd ones as plain frames', () => {
    const stack = [
      'Error: boom',
      '    at doThing (https://app.test/assets/main-1a2b3c4d.js:12:34)',
      '    at https://app.test/assets/core.js:5:6',
      'handler@nupi-app://localhost/assets/pill.js:7:8',
      '    at new Promise (<anonymous>)',
    ].join('\n');
    expect(stackFrames(stack)).toEqual([
      { platform: 'web:javascript', lang: 'javascript', function: 'doThing', filename: '/assets/main-1a2b3c4d.js', lineno: 12, colno: 34, in_app: true, resolved: false },
      { platform: 'web:javascript', lang: 'javascript', function: '?', filename: '/assets/core.js', lineno: 5, colno: 6, in_app: true, resolved: false },
      { platform: 'web:javascript', lang: 'javascript', function: 'handler', filename: '/assets/pill.js', lineno: 7, colno: 8, in_app: true, resolved: false },
      { platform: 'web:javascript', function: 'new Promise (<anonymous>)', in_app: true, resolved: false },
    ]);
  });
});

describe('no token leaves', () => {
  it('the session, an account key, the prior token and any bearer value are masked everywhere', async () => {
    begin(RELEASE);
    adoptSessionNow({ token: 'tok-session-secret-1', user: { id: 'u-a' } });
    keepToken('u-b', 'tok-account-key-secret-2');
    store.map.set('nupi.prior', 'tok-prior-secret-3');
    const { seen } = scriptFetch([json(200, {})]);
    const planted = 'failed with tok-session-secret-1 and tok-account-key-secret-2 after tok-prior-secret-3, Bearer abc.def';
    breadcrumb('step', { note: planted });
    report('upload', new Error(planted), { token: 'tok-x', authorization: 'y', info: planted });
    await vi.waitFor(() => expect(seen).toHaveLength(1));
    const out = JSON.stringify([seen[0]!.body, queued(), breadcrumbText()]);
    for (const secret of ['tok-session-secret-1', 'tok-account-key-secret-2', 'tok-prior-secret-3', 'abc.def', 'tok-x']) expect(out).not.toContain(secret);
    expect(out).toContain('<token>');
    expect(scrubText('Authorization: Bearer xyz123')).toBe('Authorization: Bearer <token>');
  });
});
