import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge, type FakeBridge } from '../../../tests/unit/fake-bridge';
import { fakeAccounts, json, scriptFetch, type FakeAccounts, type Scripted } from '../../../tests/unit/api-fakes';
import { FakeStorage } from '../../../tests/unit/fake-storage';
import { resetApi } from '../../core/api';
import { start, stopPlatform } from '../../core/platform';
import { DictationUploads } from './uploads';

const BASE = 'https://api.example';
let b: FakeBridge;
let acc: FakeAccounts;
let reports: Array<[string, unknown, unknown]>;
let usage: Array<[string, Record<string, unknown>]>;

function loop(): DictationUploads {
  return new DictationUploads({
    invoke: (cmd, args) => b.invoke(cmd, args),
    report: (area, err, facts) => void reports.push([area, err, facts]),
    usage: (name, props) => void usage.push([name, props]),
  });
}

const unsent = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  user: 'u-me',
  audio: `dictations/${id}.ogg`,
  saidAt: '2026-03-01T09:59:00.000Z',
  heard: 'hello',
  pasted: 'Hello.',
  language: 'en',
  ms: 1500,
  transcription: 'soniox',
  ...extra,
});

const marks = () => b.named('dictation_mark').map((a) => `${String(a.id)}:${String(a.kind)}`);

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2026-03-01T10:00:00Z') });
  vi.stubGlobal('localStorage', new FakeStorage());
  b = installBridge();
  acc = fakeAccounts();
  acc.held.set('u-two', 'tok-two');
  start({ apiBase: BASE, build: 'b1', surface: 'linux', analytics: { key: '' }, upload: async () => null, discard: async () => null });
  reports = [];
  usage = [];
  b.answer('dictation_sound', { value: 'T2dnUw==' });
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  resetApi();
  stopPlatform();
});

describe('upload pass', () => {
  it('sends each dictation with its audio as its account and marks it', async () => {
    b.answer('dictation_unsent', { value: { deletes: [], unsent: [unsent('a-d1'), unsent('b-d2', { audio: null, cleanup: 'ran', user: 'u-two' })], nextDueMs: null } });
    const { seen } = scriptFetch([json(200, { audio: true }), json(200, { audio: false })]);
    await loop().pass();
    expect(seen.map((r) => `${r.method} ${r.url} ${r.headers.authorization}`)).toEqual([
      `PUT ${BASE}/v1/dictations/a-d1 Bearer ${acc.token}`,
      `PUT ${BASE}/v1/dictations/b-d2 Bearer tok-two`,
    ]);
    const first = JSON.parse(String(seen[0]!.body)) as Record<string, unknown>;
    expect(first).toEqual({
      saidAt: '2026-03-01T09:59:00.000Z',
      heard: 'hello',
      pasted: 'Hello.',
      language: 'en',
      ms: 1500,
      waitMs: null,
      cleanup: null,
      tripped: null,
      outcome: null,
      audio: 'T2dnUw==',
      transcription: 'soniox',
      surface: 'linux',
    });
    expect(JSON.parse(String(seen[1]!.body))).toMatchObject({ audio: null, cleanup: 'ran' });
    expect(b.named('dictation_sound')).toEqual([{ audio: 'dictations/a-d1.ogg' }]);
    expect(marks()).toEqual(['a-d1:uploaded', 'b-d2:uploaded']);
    expect(usage[0]).toEqual(['dictation_upload', expect.objectContaining({ ok: true, audio: true, ms: 1500, ageS: 60 })]);
  });

  it('deletes what the user deleted, and marks an ownerless delete with no request', async () => {
    b.answer('dictation_unsent', {
      value: { deletes: [{ id: 'x-d1', user: null }, { id: 'y-d2', user: 'u-me' }, { id: 'z-d3', user: 'u-other' }], unsent: [], nextDueMs: null },
    });
    const { seen } = scriptFetch([json(204, null)]);
    await loop().pass();
    expect(seen.map((r) => `${r.method} ${r.url}`)).toEqual([`DELETE ${BASE}/v1/dictations/y-d2`]);
    // No key to u-other: untouched until that account's token is held.
    expect(marks()).toEqual(['x-d1:unsent', 'y-d2:unsent']);
  });

  it('leaves a dictation of an account without a held token untouched', async () => {
    b.answer('dictation_unsent', { value: { unsent: [unsent('a-d1', { user: 'u-other' })], deletes: [], nextDueMs: null } });
    const { seen } = scriptFetch([]);
    const l = loop();
    await l.pass();
    expect(seen).toEqual([]);
    expect(marks()).toEqual([]);
    expect(l.nextPassAt).toBeNull();
  });

  it('percent-encodes an id before it enters the path; one no path can hold is settled unsent', async () => {
    b.answer('dictation_unsent', {
      value: { unsent: [unsent('..', { audio: null }), unsent('../a/b-d1', { audio: null })], deletes: [{ id: '.', user: 'u-me' }], nextDueMs: null },
    });
    const { seen } = scriptFetch([json(200, { audio: false })]);
    const l = loop();
    await l.pass();
    expect(seen.map((r) => r.url)).toEqual([`${BASE}/v1/dictations/..%2Fa%2Fb-d1`]);
    expect(marks()).toEqual(['.:unsent', '..:refused', '../a/b-d1:uploaded']);
    expect(reports.map(([area]) => area)).toEqual(['dictation_unsend', 'dictation_upload']);
    expect(l.nextPassAt).toBeNull();
  });

  // A server answer per row: what is marked, what is reported, whether the pass backs off.
  it.each<[string, Scripted, string[], string | null, boolean]>([
    ['gone', json(410, { error: 'deleted' }), ['a-d1:gone'], null, false],
    ['refused', json(422, { error: 'bad body' }), ['a-d1:refused'], 'dictation_upload', false],
    ['not found counts as refused', json(404, { error: 'no' }), ['a-d1:refused'], 'dictation_upload', false],
    ['forbidden waits', json(403, { error: 'no' }), [], 'dictation_upload', true],
    ['busy server waits', json(500, { error: 'down' }), [], 'dictation_upload', true],
    ['network failure waits', new TypeError('Failed to fetch'), [], 'dictation_upload', true],
  ])('%s', async (_name, answer, marked, reported, backs) => {
    b.answer('dictation_unsent', { value: { unsent: [unsent('a-d1'), unsent('b-d2')], deletes: [], nextDueMs: null } });
    scriptFetch([answer, json(200, { audio: true })]);
    const l = loop();
    await l.pass();
    expect(marks()).toEqual(backs ? marked : [...marked, 'b-d2:uploaded']);
    expect(reports.map((r) => r[0])).toEqual(reported ? [reported] : []);
    expect(l.nextPassAt).toBe(backs ? Date.now() + 30_000 : null);
  });

  it('429 marks nothing and tries again after 30 s, then 60 s', async () => {
    b.answer('dictation_unsent', { value: { unsent: [unsent('a-d1')], deletes: [], nextDueMs: null } });
    const { seen } = scriptFetch([json(429, { error: 'slow down' }), json(429, { error: 'slow down' }), json(200, { audio: true })]);
    const l = loop();
    await l.pass();
    expect(marks()).toEqual([]);
    const t0 = Date.now();
    expect(l.nextPassAt).toBe(t0 + 30_000);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(seen).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(seen).toHaveLength(2);
    expect(l.nextPassAt).toBe(t0 + 30_000 + 60_000);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(seen).toHaveLength(3);
    expect(marks()).toEqual(['a-d1:uploaded']);
    expect(l.backoffMs).toBe(30_000);
  });

  it('an unreadable sound delays only that dictation and the pass backs off', async () => {
    b.answer('dictation_unsent', { value: { unsent: [unsent('a-d1'), unsent('b-d2')], deletes: [], nextDueMs: null } });
    b.answer('dictation_sound', { seq: [{ error: 'cannot read dictations/a-d1.ogg' }, { value: 'AAAA' }] });
    scriptFetch([json(200, { audio: true })]);
    const l = loop();
    await l.pass();
    expect(marks()).toEqual(['b-d2:uploaded']);
    expect(reports.map((r) => r[0])).toEqual(['dictation_upload_sound']);
    expect(l.nextPassAt).toBe(Date.now() + 30_000);
  });

  it('a failed journal read is reported and backs off; a delete failure stops the pass', async () => {
    b.answer('dictation_unsent', { error: 'journal unreadable' });
    const l = loop();
    await l.pass();
    expect(reports.map((r) => r[0])).toEqual(['dictation_upload_read']);
    expect(l.nextPassAt).toBe(Date.now() + 30_000);

    b.answer('dictation_unsent', { value: { deletes: [{ id: 'y-d2', user: 'u-me' }], unsent: [unsent('a-d1')], nextDueMs: null } });
    const { seen } = scriptFetch([json(502, { error: 'bad gateway' })]);
    const l2 = loop();
    await l2.pass();
    expect(seen).toHaveLength(1);
    expect(reports.map((r) => r[0])).toEqual(['dictation_upload_read', 'dictation_unsend']);
    expect(marks()).toEqual([]);
  });

  it('a mark that fails is reported with its kind and not retried', async () => {
    b.answer('dictation_unsent', { value: { unsent: [unsent('a-d1', { audio: null })], deletes: [], nextDueMs: null } });
    b.answer('dictation_mark', { error: 'disk full' });
    scriptFetch([json(200, { audio: false })]);
    await loop().pass();
    expect(reports).toEqual([['dictation_upload_mark', 'disk full', { kind: 'uploaded' }]]);
    expect(b.named('dictation_mark')).toHaveLength(1);
  });
});

describe('arranging passes', () => {
  it.each([
    { when: '200 ms in the past', ahead: -200, want: 1_000 },
    { when: '5 s ahead', ahead: 5_000, want: 6_000 },
  ])('nextDueMs $when arranges the next pass $want ms on', async ({ ahead, want }) => {
    b.answer('dictation_unsent', { value: { unsent: [], deletes: [], nextDueMs: Date.now() + ahead } });
    const l = loop();
    await l.pass();
    expect(l.nextPassAt).toBe(Date.now() + want);
  });

  it('an earlier arrangement replaces a later one, never the other way', async () => {
    const l = loop();
    l.schedule(10_000);
    l.schedule(20_000);
    expect(l.nextPassAt).toBe(Date.now() + 10_000);
    l.schedule(2_000);
    expect(l.nextPassAt).toBe(Date.now() + 2_000);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(b.named('dictation_unsent')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(b.named('dictation_unsent')).toHaveLength(1);
  });

  it('a trigger during a pass runs one more pass right after it', async () => {
    b.answer('dictation_unsent', { value: { unsent: [], deletes: [], nextDueMs: null }, delayMs: 100 });
    const l = loop();
    const first = l.pass();
    void l.pass();
    void l.pass();
    await vi.advanceTimersByTimeAsync(250);
    await first;
    expect(b.named('dictation_unsent')).toHaveLength(2);
  });
});

describe('rescue waiters', () => {
  const measured = { waitMs: null, cleanup: null, tripped: null, outcome: 'failed' };

  it('resolves true once the dictation went up with its audio', async () => {
    b.answer('dictation_unsent', { value: { unsent: [unsent('r-d1')], deletes: [], nextDueMs: null } });
    scriptFetch([json(200, { audio: true })]);
    const sent = loop().settleAndWait('r-d1', 'u-me', measured, 15_000);
    await vi.advanceTimersByTimeAsync(0);
    expect(b.named('dictation_settled')).toEqual([{ id: 'r-d1', user: 'u-me', measured }]);
    await expect(sent).resolves.toBe(true);
  });

  it.each<[string, () => void]>([
    ['gone at once', () => (b.answer('dictation_unsent', { value: { unsent: [unsent('r-d1')], deletes: [], nextDueMs: null } }), scriptFetch([json(410, {})]))],
    ['the settle failed', () => b.answer('dictation_settled', { error: 'no such dictation' })],
    ['sent without its audio', () => (b.answer('dictation_unsent', { value: { unsent: [unsent('r-d1')], deletes: [], nextDueMs: null } }), scriptFetch([json(200, { audio: false })]))],
  ])('gives up when %s', async (_n, arrange) => {
    arrange();
    const sent = loop().settleAndWait('r-d1', 'u-me', measured, 15_000);
    let got: boolean | null = null;
    void sent.then((v) => (got = v));
    await vi.advanceTimersByTimeAsync(0);
    expect(got).toBe(false);
  });

  it('gives up at its time limit, and a newer waiter for the id ends the older', async () => {
    b.answer('dictation_unsent', { never: true });
    const l = loop();
    const older = l.settleAndWait('r-d1', 'u-me', measured, 15_000);
    const newer = l.settleAndWait('r-d1', 'u-me', measured, 15_000);
    await expect(older).resolves.toBe(false);
    await vi.advanceTimersByTimeAsync(15_000);
    await expect(newer).resolves.toBe(false);
  });
});
