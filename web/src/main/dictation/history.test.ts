import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge, type FakeBridge } from '../../../tests/unit/fake-bridge';
import { fakeAccounts, json, scriptFetch } from '../../../tests/unit/api-fakes';
import { FakeStorage } from '../../../tests/unit/fake-storage';
import { resetApi } from '../../core/api';
import { start, stopPlatform } from '../../core/platform';
import { DictationHistory, soundName, toEntry } from './history';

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
