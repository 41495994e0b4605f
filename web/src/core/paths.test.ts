import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../tests/unit/fake-storage';
import { fakeAccounts, json, scriptFetch } from '../../tests/unit/api-fakes';
import { resetApi } from './api';
import { start, stopPlatform } from './platform';
import { API_PATHS, apiCall, apiPath, fillPath } from './paths';

beforeEach(() => {
  vi.stubGlobal('localStorage', new FakeStorage());
  start({ apiBase: 'https://api.example.test', build: 'dev', surface: 'linux', analytics: { key: 'k' } });
  fakeAccounts();
});
afterEach(() => {
  vi.unstubAllGlobals();
  resetApi();
  stopPlatform();
});

describe('path table', () => {
  it('holds only /v1/ paths, each pattern once', () => {
    const entries = Object.values(API_PATHS);
    expect(entries.filter((e) => !e.path.startsWith('/v1/'))).toEqual([]);
    const patterns = entries.map((e) => e.path);
    expect(patterns.filter((p, i) => patterns.indexOf(p) !== i)).toEqual([]);
    expect(entries.filter((e) => (e.methods as readonly string[]).length === 0)).toEqual([]);
  });

  it('sends the service and sign-in paths without a token', () => {
    const none = Object.entries(API_PATHS).filter(([, e]) => e.token === 'none').map(([n]) => n).sort();
    expect(none).toEqual(['authEmail', 'authEmailSend', 'authJoin', 'authJoinSend', 'diag', 'minBuild', 'shared', 'usage']);
  });
});

describe('filling paths', () => {
  it.each([
    ['recording', { id: 'a/b?c#d' }, undefined, '/v1/recordings/a%2Fb%3Fc%23d'],
    ['recordingPromiseReminder', { id: 'm1', promise: 'p 2' }, undefined, '/v1/recordings/m1/promises/p%202/reminder'],
    ['recordings', {}, { scope: 'org', workspace: 'w&1', label: undefined }, '/v1/recordings?scope=org&workspace=w%261'],
    ['search', {}, { q: 'a b', limit: 12 }, '/v1/search?q=a+b&limit=12'],
    ['recordingLabel', { id: '../x', label: 'l' }, { surface: 'linux' }, '/v1/recordings/..%2Fx/labels/l?surface=linux'],
    ['dictation', { id: '...' }, undefined, '/v1/dictations/...'],
  ] as const)('%s', (name, params, query, want) => {
    expect(apiPath(name, params as never, query)).toBe(want);
  });

  it('refuses a missing, empty or dot-segment id rather than calling the wrong path', () => {
    expect(() => fillPath('/v1/recordings/{id}', {})).toThrow(/needs id/);
    expect(() => fillPath('/v1/recordings/{id}/link', { id: '' })).toThrow(/empty id/);
    // Encoded or not, a URL parser resolves these: "/v1/dictations/%2E%2E" is "/v1/".
    for (const [id, resolved] of [['.', '/v1/dictations/again'], ['..', '/v1/again']] as const) {
      expect(() => apiPath('dictationAgain', { id })).toThrow(`cannot hold the id "${id}"`);
      expect(new URL(`http://h/v1/dictations/${id.replace(/\./g, '%2E')}/again`).pathname).toBe(resolved);
    }
  });
});

describe('calling by name', () => {
  it('sends a JSON body with the session token', async () => {
    const { seen } = scriptFetch([json(200, { recordingLimitHours: 4 })]);
    await expect(apiCall('meRecordingLimit', 'PUT', {}, { json: { hours: 4 } })).resolves.toEqual({ recordingLimitHours: 4 });
    expect(seen[0]).toMatchObject({ url: 'https://api.example.test/v1/me/recording-limit', method: 'PUT', body: '{"hours":4}' });
    expect(seen[0]!.headers.authorization).toMatch(/^Bearer /);
  });

  it('sends a token-free path without authorization, even signed out', async () => {
    const s = fakeAccounts();
    s.token = null;
    const { seen } = scriptFetch([json(200, { handle: 'h' })]);
    await apiCall('authEmailSend', 'POST', {}, { json: { email: 'a@b.cd' } });
    expect(seen[0]!.headers.authorization).toBeUndefined();
  });

  it('refuses a method the path does not serve', async () => {
    const { fake } = scriptFetch([]);
    await expect(apiCall('recordingSegments', 'DELETE' as never, { id: 'x' })).rejects.toThrow(/not served/);
    expect(fake).not.toHaveBeenCalled();
  });
});
