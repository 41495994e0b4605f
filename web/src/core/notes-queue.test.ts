// The drafts as the upload queue uses them: what was typed while recording
// goes with the upload, and a failed write becomes an owed note that a
// later pass writes.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../tests/unit/fake-storage';
import { fakeAccounts, json, scriptFetch, type FakeAccounts } from '../../tests/unit/api-fakes';
import { resetApi } from './api';
import { resetLivePush } from './live-push';
import { draftOf, linkNotesToQueue, owedNotes, resetNotes } from './notes';
import { linkPage, unlinkPage } from './page-links';
import { start, stopPlatform } from './platform';
import { enqueueRecording, resetQueue, runPass } from './upload-queue';

const UUID = '33333333-3333-4333-8333-333333333333';
const BASE = 'https://api.example';
let store: FakeStorage;
let acc: FakeAccounts;

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2026-03-01T10:00:00Z') });
  store = new FakeStorage();
  vi.stubGlobal('localStorage', store);
  acc = fakeAccounts();
  start({ apiBase: BASE, build: 'b1', surface: 'linux', analytics: { key: '' }, upload: async () => ({ bytes: 100, status: 'uploaded' }), discard: async () => null });
  linkPage({
    usage: (e, p) => void acc.usage.push([e, p]),
    report: (a, e) => void acc.reports.push([a, e]),
    sessionUser: () => acc.user,
    tokenOf: (a) => (a === null || a === undefined || a === acc.user ? acc.token : null),
    recordOwner: (id, a) => void acc.owners.set(id, a),
    ownerOf: (id) => acc.owners.get(id) ?? null,
    now: () => Date.now(),
  });
  resetQueue();
  resetLivePush();
  resetNotes();
  linkNotesToQueue();
});

afterEach(() => {
  resetQueue();
  resetNotes();
  unlinkPage();
  resetApi();
  stopPlatform();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const capture = { audio: `/rec/${UUID}.ogg`, mime: 'audio/ogg', fileDurationSec: 60, wallClockSec: 60 };
const lines = [{ id: 'a', at: 4, text: 'typed while recording' }];

describe('notes with the upload queue', () => {
  it('the draft handed over with a recording is written once the upload is done', async () => {
    const { seen } = scriptFetch([json(200, {})]);
    enqueueRecording(UUID, capture, { draft: { text: 'typed while recording', lines } });
    await vi.advanceTimersByTimeAsync(0);
    const patch = seen.find((r) => r.method === 'PATCH');
    expect(patch?.url).toBe(`${BASE}/v1/recordings/${UUID}`);
    expect(JSON.parse(patch!.body as string)).toEqual({ notes: 'typed while recording', thoughtsTimeline: lines });
    expect(draftOf(UUID)).toBeNull();
  });

  it('a failed write after the upload is owed and a later pass writes it', async () => {
    const { seen } = scriptFetch([json(500, { error: 'down' }), json(200, {})]);
    enqueueRecording(UUID, capture, { draft: { text: 'typed while recording', lines } });
    await vi.advanceTimersByTimeAsync(0);
    expect(owedNotes()).toEqual([{ id: UUID, text: 'typed while recording', lines, user: 'u-me' }]);
    await runPass();
    await vi.advanceTimersByTimeAsync(0);
    expect(seen.filter((r) => r.method === 'PATCH')).toHaveLength(2);
    expect(owedNotes()).toEqual([]);
    expect(acc.usage).toContainEqual(['notes_paid_late', { chars: 21 }]);
  });
});
