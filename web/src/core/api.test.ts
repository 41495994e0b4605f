import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../tests/unit/fake-storage';
import { busy, fakeAccounts, json, scriptFetch, seeded, text, type FakeAccounts } from '../../tests/unit/api-fakes';
import {
  ApiError,
  NO_KEY_ACCOUNT,
  NO_KEY_RECORDING,
  NOT_CONFIGURED,
  NOT_SIGNED_IN,
  apiRequest,
  apiRequestAs,
  doorOf,
  liveAssistServer,
  nativeServer,
  isClientError,
  isForeign,
  isPermanentRefusal,
  isUnsent,
  markNetworkFailure,
  networkKind,
  openLanes,
  reportFailure,
  resetApi,
  serialLane,
  sessionRegion,
  statusOf,
  tokenForPath,
} from './api';
import { NO_PLATFORM, isReleaseBuild, platform, start, stopPlatform, surfaceOf } from './platform';

let store: FakeStorage;
let s: FakeAccounts;

beforeEach(() => {
  store = new FakeStorage();
  vi.stubGlobal('localStorage', store);
  start({ apiBase: 'https://api.example.test//', build: '0.2.302-3f2a9d22', surface: 'linux', analytics: { key: 'k' } });
  s = fakeAccounts();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  resetApi();
  stopPlatform();
});

async function rejection(p: Promise<unknown>): Promise<unknown> {
  try {
    await p;
  } catch (e) {
    return e;
  }
  throw new Error('expected a rejection');
}

describe('request form', () => {
  it('sends token, language and JSON type, the caller\'s headers winning', async () => {
    const { seen } = scriptFetch([json(200, { ok: true }), json(200, {})]);
    await expect(apiRequest('/v1/me', { method: 'PUT', body: '{"a":1}', headers: { 'x-nupi-lang': 'fr' } })).resolves.toEqual({ ok: true });
    expect(seen[0]).toMatchObject({
      url: 'https://api.example.test/v1/me',
      method: 'PUT',
      headers: { authorization: 'Bearer tok-session-0123456789abcdef', 'x-nupi-lang': 'fr', 'content-type': 'application/json' },
    });
    const form = new FormData();
    form.append('report', '{}');
    await apiRequest('/v1/feedback', { method: 'POST', body: form });
    // The browser writes the multipart type with its boundary itself.
    expect(seen[1]!.headers['content-type']).toBeUndefined();
    expect(seen[1]!.headers['x-nupi-lang']).toBe('de');
  });

  // Header names ignore case: whatever case the caller writes, its header
  // replaces the client's, and there is only ever one of each.
  it.each([
    [{ 'Content-Type': 'text/plain', Authorization: 'Bearer caller-token' }, 'text/plain', 'Bearer caller-token', 'de'],
    [{ 'CONTENT-TYPE': 'text/csv' }, 'text/csv', 'Bearer tok-session-0123456789abcdef', 'de'],
    [{ authorization: 'Bearer lower' }, 'application/json', 'Bearer lower', 'de'],
    [{ AuThOrIzAtIoN: 'Bearer mixed', 'X-Nupi-Lang': 'fr' }, 'application/json', 'Bearer mixed', 'fr'],
    [{ 'content-type': 'text/a', 'Content-Type': 'text/b' }, 'text/b', 'Bearer tok-session-0123456789abcdef', 'de'],
  ])('caller headers %j replace the client\'s whatever their case', async (headers, type, auth, lang) => {
    const { seen } = scriptFetch([json(200, {})]);
    await apiRequest('/v1/me', { method: 'PUT', body: 'x', headers });
    expect(seen[0]!.headers['content-type']).toBe(type);
    expect(seen[0]!.headers.authorization).toBe(auth);
    expect(seen[0]!.headers['x-nupi-lang']).toBe(lang);
  });

  it('sends no content type without a body', async () => {
    const { seen } = scriptFetch([json(200, {})]);
    await apiRequest('/v1/me');
    expect(seen[0]!.headers['content-type']).toBeUndefined();
  });

  it('refuses a header value with a line break before sending', async () => {
    const { fake } = scriptFetch([]);
    await expect(apiRequest('/v1/me', { headers: { 'x-a': 'b\r\nx-evil: 1' } })).rejects.toThrow(/line break/);
    expect(fake).not.toHaveBeenCalled();
  });

  it('fails without the platform record', async () => {
    stopPlatform();
    scriptFetch([]);
    await expect(apiRequest('/v1/me')).rejects.toThrow(NO_PLATFORM);
  });
});

describe('answers', () => {
  it.each([
    ['empty 200', text(200, ''), {}],
    ['empty 204', text(204, ''), {}],
    ['JSON list', json(201, [1, 2]), [1, 2]],
  ])('%s', async (_n, res, want) => {
    scriptFetch([res]);
    await expect(apiRequest('/v1/recordings')).resolves.toEqual(want);
  });

  it('rejects a 2xx that is not JSON with the parse error, which is not unsent', async () => {
    scriptFetch([text(200, '<html>')]);
    const e = await rejection(apiRequest('/v1/me'));
    expect(e).toBeInstanceOf(SyntaxError);
    expect(isUnsent(e)).toBe(false);
  });

  it('returns a Blob or the raw response when asked', async () => {
    scriptFetch([text(200, 'abc'), text(200, 'xyz')]);
    const blob = await apiRequest('/v1/recordings/r1', {}, 'blob');
    expect(blob).toBeInstanceOf(Blob);
    expect(await blob.text()).toBe('abc');
    const res = await apiRequest('/v1/ask', { method: 'POST', body: '{}' }, 'stream');
    expect(await res.text()).toBe('xyz');
  });

  it.each([
    ['the JSON error text', json(409, { error: 'belongs to another account', code: 'x' }), 'belongs to another account', { error: 'belongs to another account', code: 'x' }],
    ['a non-text error field gives the body', json(400, { error: 5 }), '{"error":5}', { error: 5 }],
    ['a non-JSON body cut to 300 characters', text(500, 'x'.repeat(1000)), 'x'.repeat(300), undefined],
    ['an empty failed body', text(502, ''), '', undefined],
  ])('failures carry %s', async (_n, res, message, detail) => {
    scriptFetch([res]);
    const e = (await rejection(apiRequest('/v1/me'))) as ApiError;
    expect(e).toBeInstanceOf(ApiError);
    expect(e.name).toBe('ApiError');
    expect(e.message).toBe(message);
    expect(e.status).toBe(res.status);
    expect(e.detail).toEqual(detail);
    expect(isUnsent(e)).toBe(false);
  });

  it('marks a network failure and passes the browser\'s error on', async () => {
    const boom = new TypeError('Failed to fetch');
    scriptFetch([boom]);
    const e = await rejection(apiRequest('/v1/me'));
    expect(e).toBe(boom);
    expect(isUnsent(e)).toBe(true);
  });
});

describe('busy retry', () => {
  beforeEach(() => vi.useFakeTimers());

  it('returns a 503 that is not JSON at once', async () => {
    const { seen } = scriptFetch([text(503, 'Service Unavailable')]);
    const e = (await rejection(apiRequest('/v1/me'))) as ApiError;
    expect(e.status).toBe(503);
    expect(e.message).toBe('Service Unavailable');
    expect(seen).toHaveLength(1);
    expect(s.usage).toEqual([]);
  });

  it('returns a 503 with another code at once', async () => {
    const { seen } = scriptFetch([json(503, { code: 'maintenance', error: 'down for maintenance' })]);
    expect(((await rejection(apiRequest('/v1/me'))) as ApiError).message).toBe('down for maintenance');
    expect(seen).toHaveLength(1);
  });

  it('does not repeat a POST whose busy answer does not move', async () => {
    const { seen } = scriptFetch([busy({ retryAfter: 2 })]);
    const e = (await rejection(apiRequest('/v1/recordings', { method: 'POST', body: '{}' }))) as ApiError;
    expect(e.status).toBe(503);
    expect(e.message).toBe('the server is busy');
    expect(seen).toHaveLength(1);
    expect(s.usage).toEqual([]);
  });

  it('repeats a moving POST until the waits would pass ten minutes', async () => {
    // random 0.5 makes every delay exactly retryAfter seconds: 60 s each.
    const { seen } = scriptFetch(Array.from({ length: 20 }, () => busy({ retryAfter: 60, moving: 'true' })));
    const p = rejection(apiRequest('/v1/recordings/r1/process', { method: 'POST', body: '{}' }));
    await vi.advanceTimersByTimeAsync(599_999);
    expect(seen).toHaveLength(10);
    await vi.advanceTimersByTimeAsync(1);
    const e = (await p) as ApiError;
    expect(e.status).toBe(503);
    expect(seen).toHaveLength(11);
    expect(s.usage).toEqual([['api_busy_retry', { door: '/v1/recordings/:id/process', tries: 11, ok: 0, moving: 1, waited_ms: 600_000 }]]);
  });

  it('ends a GET after three busy answers', async () => {
    const { seen } = scriptFetch([busy(), busy(), busy(), json(200, {})]);
    const p = rejection(apiRequest('/v1/recordings/8a1c2e4f-0000-4000-8000-000000000001?walk=2'));
    await vi.runAllTimersAsync();
    expect(((await p) as ApiError).status).toBe(503);
    expect(seen).toHaveLength(3);
    expect(s.usage).toEqual([['api_busy_retry', { door: '/v1/recordings/:id', tries: 3, ok: 0 }]]);
  });

  it('counts moving answers apart and reports a success after retries', async () => {
    scriptFetch([busy(), busy({ moving: 'true' }), busy({ moving: true }), busy(), json(200, { done: 1 })]);
    const p = apiRequest('/v1/me');
    await vi.runAllTimersAsync();
    await expect(p).resolves.toEqual({ done: 1 });
    expect(s.usage).toEqual([['api_busy_retry', { door: '/v1/me', tries: 5, ok: 1, moving: 1, waited_ms: 4000 }]]);
  });

  it.each([
    ['0', 0],
    ['negative', -1],
    ['missing', undefined],
    ['not a number', 'soon'],
    ['infinite as text', 'Infinity'],
  ])('takes retryAfter %s as one second', async (_n, after) => {
    const { seen } = scriptFetch([busy(after === undefined ? {} : { retryAfter: after }), json(200, {})]);
    const p = apiRequest('/v1/me');
    await vi.advanceTimersByTimeAsync(999);
    expect(seen).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await p;
    expect(seen).toHaveLength(2);
  });

  it('spreads delays by the random factor and caps them', async () => {
    resetApi();
    s = fakeAccounts(seeded(42));
    const r = seeded(42);
    const first = 2 * 1000 * (0.5 + r());
    const { seen } = scriptFetch([busy({ retryAfter: 2 }), busy({ retryAfter: 30 }), json(200, {})]);
    const p = apiRequest('/v1/me');
    expect(first).not.toBe(2000);
    await vi.advanceTimersByTimeAsync(Math.floor(first) - 1);
    expect(seen).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2);
    expect(seen).toHaveLength(2);
    // 30 s not moving is capped at 5 s whatever the factor.
    await vi.advanceTimersByTimeAsync(5000);
    await p;
    expect(seen).toHaveLength(3);
  });

  it('stops waiting when the caller aborts', async () => {
    const ctl = new AbortController();
    const { seen } = scriptFetch([busy({ retryAfter: 3 }), json(200, {})]);
    const p = rejection(apiRequest('/v1/me', { signal: ctl.signal }));
    await vi.advanceTimersByTimeAsync(100);
    ctl.abort();
    expect(((await p) as Error).name).toBe('AbortError');
    expect(seen).toHaveLength(1);
  });
});

describe('token choice', () => {
  beforeEach(() => {
    s.held.set('acc-a', 'tok-a');
    s.owners.set('rec-a', 'acc-a');
    s.owners.set('rec-me', 'u-me');
    s.owners.set('rec b', 'acc-b'); // no token held for acc-b
  });

  it.each([
    ['GET', '/v1/me', 'tok-session-0123456789abcdef'],
    ['GET', '/v1/recordings/rec-a', 'tok-a'],
    ['HEAD', '/v1/recordings/rec-a/segments', 'tok-a'],
    ['GET', '/v1/recordings/rec-me', 'tok-session-0123456789abcdef'],
    ['GET', '/v1/recordings/unknown', 'tok-session-0123456789abcdef'],
    ['GET', '/v1/recordings/rec%20b', 'tok-session-0123456789abcdef'],
    ['PATCH', '/v1/recordings/rec-a', 'tok-a'],
    ['POST', '/v1/recordings/unknown/lost', 'tok-session-0123456789abcdef'],
    ['DELETE', '/v1/recordings/rec-me', 'tok-session-0123456789abcdef'],
    ['POST', '/v1/recordings', 'tok-session-0123456789abcdef'],
  ])('%s %s', (method, path, want) => {
    expect(tokenForPath(path, method)).toBe(want);
  });

  it('writes to a recording of an account of this sign-in without its key are refused', () => {
    s.accountIds = ['u-me', 'acc-b'];
    expect(() => tokenForPath('/v1/recordings/rec%20b', 'PATCH')).toThrow(NO_KEY_RECORDING);
    s.accountIds = ['u-me'];
    expect(tokenForPath('/v1/recordings/rec%20b', 'PATCH')).toBe('tok-session-0123456789abcdef');
  });

  it('gives native commands the server and the owner\'s token', () => {
    expect(nativeServer(tokenForPath('/v1/recordings/rec-a', 'PUT'))).toEqual({ apiBase: 'https://api.example.test', token: 'tok-a' });
    expect(liveAssistServer('rec-me')).toEqual({ api: 'https://api.example.test', token: 'tok-session-0123456789abcdef', account: 'u-me' });
    expect(liveAssistServer('new-recording')).toMatchObject({ account: 'u-me' });
    expect(liveAssistServer('rec-a')).toBeNull();
  });

  it('without a session', async () => {
    s.token = null;
    scriptFetch([]);
    await expect(apiRequest('/v1/me')).rejects.toThrow(NOT_SIGNED_IN);
    await expect(apiRequestAs('acc-z', '/v1/me')).rejects.toThrow(NO_KEY_ACCOUNT);
  });

  it('asks as another account with its token', async () => {
    const { seen } = scriptFetch([json(200, {}), json(200, {})]);
    await apiRequestAs('acc-a', '/v1/accounts/opened', { method: 'POST', body: '{}' });
    await apiRequestAs('u-me', '/v1/me');
    expect(seen.map((r) => r.headers.authorization)).toEqual(['Bearer tok-a', 'Bearer tok-session-0123456789abcdef']);
  });
});

describe('refused tokens', () => {
  it('a 401 on another account\'s token drops only that token', async () => {
    s.held.set('acc-a', 'tok-a');
    s.held.set('acc-c', 'tok-c');
    s.owners.set('rec-a', 'acc-a');
    scriptFetch([json(401, { error: 'token refused' })]);
    const e = (await rejection(apiRequest('/v1/recordings/rec-a'))) as ApiError;
    expect(e.status).toBe(401);
    expect([...s.held.keys()]).toEqual(['acc-c']);
    expect(s.token).toBe('tok-session-0123456789abcdef');
    expect(s.lost).toBe(0);
  });

  it('a 401 on the session token ends the session', async () => {
    scriptFetch([json(401, { error: 'token refused' })]);
    await rejection(apiRequest('/v1/me'));
    expect(s.token).toBeNull();
    expect(s.lost).toBe(1);
  });
});

describe('owner recovery on a recording that is not found', () => {
  const gone = () => json(404, { error: 'no such meeting' });

  it('does not look again when the only token held is the session\'s', async () => {
    const { seen } = scriptFetch([gone()]);
    expect(((await rejection(apiRequest('/v1/recordings/r1'))) as ApiError).status).toBe(404);
    expect(seen).toHaveLength(1);
    expect(s.usage).toEqual([]);
  });

  it('finds the owner, records it and asks again with its token', async () => {
    s.held.set('acc-b', 'tok-b');
    const { seen } = scriptFetch([gone(), json(200, { account: 'acc-b' }), json(200, { id: 'r 1' })]);
    await expect(apiRequest('/v1/recordings/r%201')).resolves.toEqual({ id: 'r 1' });
    expect(seen.map((r) => [r.url.replace('https://api.example.test', ''), r.headers.authorization])).toEqual([
      ['/v1/recordings/r%201', 'Bearer tok-session-0123456789abcdef'],
      ['/v1/accounts/for/r%201', 'Bearer tok-session-0123456789abcdef'],
      ['/v1/recordings/r%201', 'Bearer tok-b'],
    ]);
    expect(s.owners.get('r 1')).toBe('acc-b');
    expect(s.usage).toEqual([['meeting_owner_moved', { found: 1, reachable: 1, to_session: 0, queued: 0 }]]);
  });

  it('keeps the owner of a queued recording unchanged but still asks again', async () => {
    s.held.set('acc-b', 'tok-b');
    s.queued.add('r1');
    scriptFetch([gone(), json(200, { account: 'acc-b' }), json(200, {})]);
    await apiRequest('/v1/recordings/r1');
    expect(s.owners.has('r1')).toBe(false);
    expect(s.usage[0]![1]).toMatchObject({ queued: 1 });
  });

  it('moves back to the session when the owner turns out to be the user', async () => {
    s.held.set('acc-a', 'tok-a');
    s.owners.set('r1', 'acc-a');
    const { seen } = scriptFetch([gone(), json(200, { account: 'u-me' }), json(200, {})]);
    await apiRequest('/v1/recordings/r1');
    expect(seen[2]!.headers.authorization).toBe('Bearer tok-session-0123456789abcdef');
    expect(s.usage[0]![1]).toEqual({ found: 1, reachable: 1, to_session: 1, queued: 0 });
  });

  it.each([
    ['no owner found', () => json(200, { account: null }), { found: 0, reachable: 0, to_session: 0, queued: 0 }],
    ['an owner whose token is not held', () => json(200, { account: 'acc-x' }), { found: 1, reachable: 0, to_session: 0, queued: 0 }],
  ])('lets the first error stand with %s', async (_n, answer, event) => {
    s.held.set('acc-b', 'tok-b');
    const { seen } = scriptFetch([gone(), answer()]);
    const e = (await rejection(apiRequest('/v1/recordings/r1'))) as ApiError;
    expect(e.message).toBe('no such meeting');
    expect(seen).toHaveLength(2);
    expect(s.usage).toEqual([['meeting_owner_moved', event]]);
  });

  it('reports a failed lookup and lets the first error stand', async () => {
    s.held.set('acc-b', 'tok-b');
    scriptFetch([gone(), json(500, { error: 'oops' })]);
    const e = (await rejection(apiRequest('/v1/recordings/r1'))) as ApiError;
    expect(e.message).toBe('no such meeting');
    expect(s.reports.map((r) => r[0])).toEqual(['meeting_owner_lookup']);
  });

  it.each([
    ['a write', { method: 'PATCH', body: '{}' }, undefined],
    ['a path that is no recording', {}, undefined],
    ['a caller\'s own token', {}, 'tok-x'],
  ])('does not look for %s', async (name, init, token) => {
    s.held.set('acc-b', 'tok-b');
    const { seen } = scriptFetch([gone()]);
    const path = name.includes('no recording') ? '/v1/people/p1' : '/v1/recordings/r1';
    await rejection(apiRequest(path, init, 'json', token));
    expect(seen).toHaveLength(1);
  });
});

describe('region', () => {
  it('stores the region header of the session token, and only when it changed', async () => {
    const spy = vi.spyOn(store, 'setItem');
    scriptFetch([json(200, {}, { 'x-nupi-region': 'eu' }), json(200, {}, { 'x-nupi-region': 'eu' })]);
    await apiRequest('/v1/me');
    await apiRequest('/v1/me');
    expect(JSON.parse(store.map.get('nupi.region')!)).toEqual({ key: '0123456789abcdef', region: 'eu' });
    expect(spy).toHaveBeenCalledTimes(1);
    expect(sessionRegion()).toBe('eu');
  });

  it('ignores the header on another account\'s token', async () => {
    s.held.set('acc-a', 'tok-a');
    scriptFetch([json(200, {}, { 'x-nupi-region': 'ap' })]);
    await apiRequestAs('acc-a', '/v1/me');
    expect(store.map.has('nupi.region')).toBe(false);
  });

  it.each([
    ['a matching record', 'tok-session-0123456789abcdef', { key: '0123456789abcdef', region: 'eu' }, 'eu'],
    ['"us" counts as none', 'tok-session-0123456789abcdef', { key: '0123456789abcdef', region: 'us' }, null],
    ['the token\'s own region', 'nupi_ap_abcdefghijklmnopqrstuv', { key: 'stale', region: 'eu' }, 'ap'],
    ['no region anywhere', 'plain-token', undefined, null],
    ['no session', null, { key: '0123456789abcdef', region: 'eu' }, null],
  ])('of the session: %s', (_n, token, record, want) => {
    s.token = token;
    if (record) store.map.set('nupi.region', JSON.stringify(record));
    expect(sessionRegion()).toBe(want);
  });
});

describe('error texts', () => {
  it.each([
    ['upload failed: HTTP 400: bad', true, true],
    ['HTTP 403 forbidden', true, true],
    ['HTTP 409: belongs to another account', true, true],
    ['HTTP 401', true, false],
    ['HTTP 404', true, false],
    ['HTTP 408', true, false],
    ['HTTP 410', true, false],
    ['HTTP 413', true, false],
    ['HTTP 422', true, false],
    ['HTTP 425', true, false],
    ['HTTP 429 slow down', true, false],
    ['HTTP 500', false, false],
    ['HTTP 4', false, false],
  ])('%s: client error %s, permanent %s', (t, client, permanent) => {
    expect(isClientError(t)).toBe(client);
    expect(isPermanentRefusal(t)).toBe(permanent);
  });

  it('reads the status and the foreign owner', () => {
    expect(statusOf('x HTTP 413 y')).toBe(413);
    expect(statusOf('HTTP 503')).toBeNull();
    expect(isForeign('HTTP 409 this recording belongs to another account')).toBe(true);
    expect(isForeign('HTTP 409 conflict')).toBe(false);
  });

  it.each([
    ['could not connect: refused', 'connect'],
    ['upload: timed out: after 30 s', 'timeout'],
    ['push failed: no answer: reset', 'no_answer'],
    ['request could not be built: bad url', null],
    ['request: could not be built: bad url', 'builder'],
    ['the job timed out: x', null],
    ['could not connect', null],
    ['HTTP 500', null],
  ])('network kind of %j is %j', (t, kind) => {
    expect(networkKind(t)).toBe(kind);
    expect(isUnsent(new Error(t))).toBe(kind !== null);
  });

  it('reports each failure the way its kind asks for', () => {
    reportFailure('accounts', new Error(NOT_SIGNED_IN));
    reportFailure('accounts', markNetworkFailure(new TypeError('Failed to fetch')));
    reportFailure('upload', 'upload: timed out: after 30 s');
    const http = new ApiError('bad', 400);
    reportFailure('accounts', http);
    expect(s.usage).toEqual([
      ['accounts_unsent', { reason: 'Failed to fetch', net_kind: null }],
      ['upload_unsent', { reason: 'upload: timed out: after 30 s', net_kind: 'timeout' }],
    ]);
    expect(s.reports).toEqual([['accounts', http]]);
  });

  it('keeps the caller\'s own network mark', () => {
    const e = new Error('anything');
    expect(isUnsent(e)).toBe(false);
    expect(isUnsent(markNetworkFailure(e))).toBe(true);
    expect(isUnsent(new ApiError('could not connect: x', 500))).toBe(false);
  });
});

describe('doors', () => {
  it.each([
    ['/v1/recordings/8a1c2e4f-0000-4000-8000-000000000001/segments?x=1', '/v1/recordings/:id/segments'],
    ['/v1/shared/abc/keep', '/v1/shared/:id/:id'],
    ['/v1/me/dictation/styles', '/v1/me/dictation/styles'],
    ['/v1/me/summary-hook/slack/claim', '/v1/me/summary-hook/slack/claim'],
    ['/v1/people/AbCdEfGhIjKlMnOpQ', '/v1/people/:id'],
    ['/v1/abcdefghijklmnop-q', '/v1/abcdefghijklmnop-q'],
    ['/v1/8x8/people', '/v1/:id/people'],
    ['/v2/me', '/v2/me'],
  ])('%s → %s', (path, door) => {
    expect(doorOf(path)).toBe(door);
  });
});

describe('serial lanes', () => {
  it('runs calls of one key in order, after failures too, and closes the lane', async () => {
    const order: string[] = [];
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const a = serialLane('k', 'a', async (v) => {
      await gate;
      order.push(v);
      throw new Error('a failed');
    });
    const b = serialLane('k', 'b', (v) => {
      order.push(v);
      return v;
    });
    const other = serialLane('j', 'x', (v) => {
      order.push(v);
      return v;
    });
    await other;
    expect(order).toEqual(['x']);
    release();
    await expect(a).rejects.toThrow('a failed');
    await expect(b).resolves.toBe('b');
    expect(order).toEqual(['x', 'a', 'b']);
    await new Promise((r) => setTimeout(r, 0));
    expect(openLanes()).toBe(0);
  });
});

describe('platform record', () => {
  it.each([
    ['0.2.302-3f2a9d22', true],
    ['302', true],
    ['0.2.302-3f2a9d', false],
    ['0.2.302-dev', false],
    ['dev', false],
  ])('build %s is a release build: %s', (build, want) => {
    expect(isReleaseBuild(build)).toBe(want);
  });

  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64)', 'windows'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit', 'linux'],
    ['Mozilla/5.0 (Macintosh)', 'macos'],
  ])('surface of %s', (ua, want) => {
    expect(surfaceOf(ua)).toBe(want);
  });

  // The base receives the bearer token: https, or plain http to this
  // machine only; anything else counts as not configured and sends nothing.
  it.each([
    ['https://api.example.test/', 'https://api.example.test'],
    ['http://127.0.0.1:8080', 'http://127.0.0.1:8080'],
    ['http://127.9.8.7', 'http://127.9.8.7'],
    ['http://localhost:3000//', 'http://localhost:3000'],
    ['HTTP://LOCALHOST', 'HTTP://LOCALHOST'],
    ['http://[::1]:9000', 'http://[::1]:9000'],
    ['http://api.example.com', ''],
    ['HTTP://API.EXAMPLE.COM/', ''],
    ['http://127.0.0.1.example.com', ''],
    ['http://10.0.0.2', ''],
    ['ftp://api.example.com', ''],
    ['api.example.com', ''],
    ['', ''],
  ])('API base %j is used as %j', async (given, used) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    start({ apiBase: given, build: 'dev', surface: 'linux', analytics: { key: '' } });
    expect(platform().apiBase).toBe(used);
    expect(errors).toHaveBeenCalledTimes(used === '' && given !== '' ? 1 : 0);
    const { fake } = scriptFetch([json(200, {}), json(200, {})]);
    if (used === '') {
      await expect(apiRequest('/v1/me')).rejects.toThrow(NOT_CONFIGURED);
      expect(fake).not.toHaveBeenCalled();
    } else {
      await apiRequest('/v1/me');
      expect(fake.mock.calls[0]![0]).toBe(`${used}/v1/me`);
    }
  });
});
