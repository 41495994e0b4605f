import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../../tests/unit/fake-storage';
import type { ImportDeps } from './flow';
import { onRunningImports, resetImports, runningImports, runningText, startImport } from './running';

beforeEach(() => vi.stubGlobal('localStorage', new FakeStorage()));
afterEach(() => {
  resetImports();
  vi.unstubAllGlobals();
});

function deps(pick: () => Promise<unknown>): ImportDeps {
  return {
    pick,
    discard: async () => null,
    upload: async () => ({ status: 'uploaded' }),
    create: async (body) => ({ id: body.id, status: 'created' }),
    remove: async () => null,
    fileTranscript: async () => null,
    account: () => 'acct_1',
    newId: () => 'm-new',
    now: () => 0,
    usage: () => {},
    report: () => {},
    flush: async () => {},
    build: 'dev',
    surface: 'linux',
  };
}

describe('imports from the list', () => {
  it('a pick the native side cannot do yet answers with its own text, and leaves no row', async () => {
    const seen: number[] = [];
    onRunningImports((r) => seen.push(r.length));
    const end = await startImport(deps(async () => Promise.reject('pick_import is not available yet in this build')));
    expect(end).toEqual({ text: 'pick_import is not available yet in this build', failed: true, open: null });
    expect(seen).toEqual([1, 0]);
    expect(runningImports()).toEqual([]);
  });

  it.each([
    ['badtype', 'Nupi cannot import this kind of file.'],
    ['notzip', 'That archive could not be read as a ZIP file.'],
    ['video-import-unavailable|no decoder', 'Video import is not available right now.'],
  ])('a refusal coded %s shows its message', async (code, text) => {
    expect(await startImport(deps(async () => Promise.reject(code)))).toEqual({ text, failed: true, open: null });
  });

  it('a cancelled pick says nothing; a sound file opens its meeting', async () => {
    expect(await startImport(deps(async () => null))).toEqual({ text: null, failed: false, open: null });
    const media = { path: '/home/u/Standup.m4a', name: 'Standup.m4a', bytes: 4096 };
    expect(await startImport(deps(async () => media))).toEqual({ text: null, failed: false, open: 'm-new' });
  });

  it('the row in progress says how far it is', () => {
    expect(runningText({ id: 1, done: 0, total: 0 })).toBe('Importing…');
    expect(runningText({ id: 1, done: 2, total: 5 })).toBe('Importing 2 of 5…');
  });
});
