import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge, type FakeBridge } from '../../../tests/unit/fake-bridge';
import { fakeAccounts, json, scriptFetch } from '../../../tests/unit/api-fakes';
import { FakeStorage } from '../../../tests/unit/fake-storage';
import { resetApi } from '../../core/api';
import { start, stopPlatform } from '../../core/platform';
import { DictationHistory, mergeHistory, soundName, toEntry, toPhoneEntry, type HistoryEntry } from './history';

const BASE = 'https://api.example';
let b: FakeBridge;
let reports: string[];
let played: Uint8Array[];
let playFails: boolean;

function history(): DictationHistory {
  return new DictationHistory({
    invoke: (cmd, args) => b.invoke(cmd, args),
    report: (area) => void reports.push(area),
    play: async (bytes) => {
      if (playFails) throw new Error('EncodingError: unable to decode audio data');
      played.push(bytes);
    },
  });
}

beforeEach(() => {
  vi.stubGlobal('localStorage', new FakeStorage());
  b = installBridge();
  const acc = fakeAccounts();
  acc.held.set('u-two', 'tok-two');
  start({ apiBase: BASE, build: 'b1', surface: 'linux', analytics: { key: '' }, upload: async () => null, discard: async () => null });
  reports = [];
  played = [];
  playFails = false;
});

afterEach(() => {
  vi.unstubAllGlobals();
  resetApi();
  stopPlatform();
});

describe('the history list', () => {
  it('lists the journal newest first and leaves out lines without an id', async () => {
    b.answer('dictation_history', {
      value: [
        { id: 'a-d1', at: '2026-03-01T09:00:00.000Z', text: 'first', heard: 'first', language: 'en', app: 'gedit', ms: 900, audio: true },
        { id: '', at: '2026-03-01T11:00:00.000Z', text: 'no id' },
        { id: 'c-d3', at: 'not a date', text: null, heard: 'heard only', audio: false },
        { id: 'b-d2', at: '2026-03-01T10:00:00.000Z', text: 'second', audio: true, user: 'u-two' },
        'a stray line',
      ],
    });
    const list = await history().list();
    expect(list.map((e) => e.id)).toEqual(['b-d2', 'a-d1', 'c-d3']);
    expect(list[0]).toMatchObject({ user: 'u-two', audio: true });
    expect(list[2]).toMatchObject({ text: null, heard: 'heard only', audio: false });
  });

  it('a failed read rejects, so the screen can say so', async () => {
    b.answer('dictation_history', { error: 'history folder unreadable' });
    await expect(history().list()).rejects.toBe('history folder unreadable');
  });

  it.each([
    [{ id: 'x', at: '2026-03-01T09:05:00' }, 'nupi-dictation-2026-03-01-0905.ogg'],
    [{ id: 'x', at: '2026-12-24T23:59:30' }, 'nupi-dictation-2026-12-24-2359.ogg'],
    [{ id: '18e-d4', at: 'garbled' }, 'nupi-dictation-18e-d4.ogg'],
    [{ id: '18e-d5', at: '' }, 'nupi-dictation-18e-d5.ogg'],
  ])('saves %j as %s', async (e, name) => {
    expect(soundName(e)).toBe(name);
    b.answer('dictation_save_audio', { value: true });
    expect(await history().save(e)).toBe(true);
    expect(b.named('dictation_save_audio')).toEqual([{ id: e.id, name }]);
  });

  it.each([
    ['false', { value: false }],
    ['a failure', { error: 'disk full' }],
  ])('a save answered with %s is no success', async (_n, answer) => {
    b.answer('dictation_save_audio', answer);
    expect(await history().save({ id: 'x', at: '' })).toBe(false);
  });

  it('plays the kept bytes, and says when they would not play', async () => {
    b.answer('dictation_audio', { value: [79, 103, 103, 83] });
    const h = history();
    expect(await h.play('a-d1')).toBe(true);
    expect(played).toEqual([Uint8Array.from([79, 103, 103, 83])]);
    playFails = true;
    expect(await h.play('a-d1')).toBe(false);
    b.answer('dictation_audio', { error: 'no audio at dictations/a-d1.ogg' });
    playFails = false;
    expect(await h.play('a-d1')).toBe(false);
    expect(reports).toEqual(['dictation_history_play', 'dictation_history_play']);
  });

  it('forgets an entry through the journal', async () => {
    b.answer('dictation_forget', { value: { lines: 2, audio: true } });
    expect(await history().forget('a-d1')).toBe(true);
    b.answer('dictation_forget', { error: 'journal locked' });
    expect(await history().forget('a-d1')).toBe(false);
    expect(b.named('dictation_forget')).toEqual([{ id: 'a-d1' }, { id: 'a-d1' }]);
  });

  it('transcribes again as the entry’s account, else as the session, with the id encoded', async () => {
    const { seen } = scriptFetch([json(200, { dictation: { again: { heard: ' new words ' } } }), json(500, { error: 'down' })]);
    const h = history();
    expect(await h.again({ id: 'b/d2', user: 'u-two' })).toBe('new words');
    expect(await h.again({ id: 'a-d1', user: null })).toBeNull();
    expect(seen.map((r) => `${r.method} ${r.url} ${r.headers.authorization}`)).toEqual([
      `POST ${BASE}/v1/dictations/b%2Fd2/again Bearer tok-two`,
      `POST ${BASE}/v1/dictations/a-d1/again Bearer tok-session-0123456789abcdef`,
    ]);
    expect(reports).toEqual(['dictation_history_again']);
  });

  it('reads a journal line loosely but never without an id', () => {
    expect(toEntry(null)).toBeNull();
    expect(toEntry({ id: 7 })).toBeNull();
    expect(toEntry({ id: 'z' })).toEqual({ id: 'z', at: '', text: null, heard: null, language: null, app: null, ms: null, audio: false, user: null });
  });
});

describe('dictations made on a phone', () => {
  const row = (i: number, surface = 'ios') => ({ id: `p${i}`, saidAt: new Date(Date.UTC(2026, 2, 1, 0, 0, 1000 - i)).toISOString(), pasted: `said ${i}`, heard: `heard ${i}`, surface });
  const page = (from: number, n: number, surface?: (i: number) => string) => json(200, { dictations: Array.from({ length: n }, (_, k) => row(from + k, surface?.(from + k))) });
  const urls = (seen: Array<{ url: string }>) => seen.map((r) => r.url.slice(BASE.length));

  it.each([
    ['one short page', [page(0, 3)], ['/v1/dictations?limit=100'], 3],
    ['an empty list', [json(200, { dictations: [] })], ['/v1/dictations?limit=100'], 0],
    ['an answer without a list', [json(200, { total: 4 })], ['/v1/dictations?limit=100'], 0],
    ['a full page then a short one, the next asked after the last id', [page(0, 100), page(100, 1)], ['/v1/dictations?limit=100', '/v1/dictations?limit=100&before=p99'], 101],
    ['a full last page then an empty one', [page(0, 100), json(200, { dictations: [] })], ['/v1/dictations?limit=100', '/v1/dictations?limit=100&before=p99'], 100],
  ])('%s', async (_n, script, want, count) => {
    const { seen } = scriptFetch([...script]);
    const list = await history().phones();
    expect(urls(seen)).toEqual(want);
    expect(list).toHaveLength(count);
    expect(seen.every((r) => r.headers.authorization === 'Bearer tok-session-0123456789abcdef')).toBe(true);
  });

  it('stops after 20 pages even when the server has more', async () => {
    const { seen } = scriptFetch(Array.from({ length: 21 }, (_, p) => page(p * 100, 100)));
    expect(await history().phones()).toHaveLength(2000);
    expect(seen).toHaveLength(20);
    expect(urls(seen).at(-1)).toBe('/v1/dictations?limit=100&before=p1899');
  });

  it('keeps only phone dictations, yet pages on past the others, with the cursor encoded', async () => {
    const { seen } = scriptFetch([
      json(200, { dictations: [...Array.from({ length: 99 }, (_, i) => row(i, i % 2 ? 'linux' : 'android')), { ...row(99, 'linux'), id: 'a/b ..' }] }),
      page(200, 2, () => 'watch'),
    ]);
    const list = await history().phones();
    expect(list).toHaveLength(50);
    expect(list.every((e) => e.phone === true && e.audio === false && e.id.startsWith('p'))).toBe(true);
    expect(urls(seen)[1]).toBe('/v1/dictations?limit=100&before=a%2Fb+..');
  });

  it('a failed page rejects, so the screen shows the computer’s own list', async () => {
    scriptFetch([page(0, 100), json(500, { error: 'down' })]);
    await expect(history().phones()).rejects.toBeTruthy();
  });

  it('reads a server row as a phone entry only with an id and a phone surface', () => {
    expect(toPhoneEntry({ id: 'p1', saidAt: '2026-03-01T09:00:00.000Z', pasted: 'Hi.', heard: 'hi', language: 'de', ms: 800, surface: 'android', audio: true })).toEqual({
      id: 'p1',
      at: '2026-03-01T09:00:00.000Z',
      text: 'Hi.',
      heard: 'hi',
      language: 'de',
      app: null,
      ms: 800,
      audio: false,
      user: null,
      phone: true,
    });
    for (const raw of [null, 'x', { id: 'p1' }, { id: '', surface: 'ios' }, { id: 'p1', surface: 'linux' }, { id: 3, surface: 'ios' }]) expect(toPhoneEntry(raw)).toBeNull();
  });

  it('merges newest first; an id the journal holds is the journal’s', () => {
    const e = (id: string, at: string, phone = false): HistoryEntry => ({ ...toEntry({ id, at })!, ...(phone ? { phone: true as const } : {}) });
    const merged = mergeHistory([e('a', '2026-03-01T10:00:00Z'), e('b', '2026-03-01T08:00:00Z')], [e('p', '2026-03-01T09:00:00Z', true), e('a', '2026-03-01T11:00:00Z', true)]);
    expect(merged.map((x) => [x.id, x.phone === true])).toEqual([
      ['a', false],
      ['p', true],
      ['b', false],
    ]);
  });
});
