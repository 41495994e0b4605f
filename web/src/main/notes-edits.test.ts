import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../tests/unit/fake-storage';
import { fakeAccounts, json, scriptFetch, type FakeAccounts } from '../../tests/unit/api-fakes';
import { resetApi } from '../core/api';
import { lineId, type Line } from '../core/notes';
import { linkPage, unlinkPage } from '../core/page-links';
import { start, stopPlatform } from '../core/platform';
import { flushEdits, pendingEdit, resetNotesEdits, saveEdit, startNotesEdits } from './notes-edits';

let store: FakeStorage;
let acc: FakeAccounts;
let user: string | null;

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2026-03-01T10:00:00Z') });
  store = new FakeStorage();
  vi.stubGlobal('localStorage', store);
  acc = fakeAccounts();
  user = 'u-me';
  start({ apiBase: 'https://api.example', build: 'b1', surface: 'linux', analytics: { key: '' } });
  linkPage({ sessionUser: () => user, report: (a, e, facts) => void acc.reports.push([a, facts]), now: () => Date.now() });
  resetNotesEdits();
});

afterEach(() => {
  unlinkPage();
  resetApi();
  stopPlatform();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const line = (id: string, text: string, seq: number): Line => ({ id, at: 1, text, edit: { writer: 'w', seq, seen: {} } });
const bodies = (seen: Array<{ body: unknown }>) => seen.map((r) => JSON.parse(r.body as string) as Record<string, unknown>);

describe('notes edits', () => {
  it('an acknowledged edit leaves the store; the server\'s lines are the answer', async () => {
    const server = [line('a', 'hello', 1)];
    const { seen } = scriptFetch([json(200, { notes: 'hello', thoughtsTimeline: server })]);
    expect(await saveEdit('m1', 'hello', [line('a', 'hello', 1)])).toEqual(server);
    expect(bodies(seen)).toEqual([{ notes: 'hello', thoughtsTimeline: [line('a', 'hello', 1)] }]);
    expect(pendingEdit('m1')).toBeNull();
  });

  it('a plain edit with an upgrade writes the plain notes first, then the lines as thoughts', async () => {
    const serverAfterPlain = [{ id: lineId({ at: 4, text: 'old text' }, 0), at: 4, text: 'old text' }];
    const { seen } = scriptFetch([json(200, { notesTimeline: serverAfterPlain }), json(200, {})]);
    const local = [{ at: 4, text: 'old text' }, line('n', 'new line', 1)];
    await saveEdit('m1', 'old text\nnew line', local, 'plain', { text: 'old text', lines: [{ at: 4, text: 'old text' }] });
    const [plain, thoughts] = bodies(seen);
    expect(plain).toMatchObject({ notes: 'old text', notesTimeline: [{ at: 4, text: 'old text' }] });
    expect(String(plain!.plainWriteId)).toMatch(/^pw-/);
    // The untouched old line takes the server's id; the new one stays.
    expect(thoughts!.thoughtsTimeline).toEqual([serverAfterPlain[0], line('n', 'new line', 1)]);
    expect(pendingEdit('m1')).toBeNull();
  });

  it('404 and 410 remove the entry; another failure keeps it, is reported once, and is retried 5 s after load', async () => {
    scriptFetch([json(404, { error: 'gone' })]);
    await saveEdit('m1', 'x', [line('a', 'x', 1)]);
    expect(pendingEdit('m1')).toBeNull();
    scriptFetch([json(500, { error: 'down' }), json(500, { error: 'down' }), json(200, {})]);
    await saveEdit('m2', 'kept', [line('a', 'kept', 1)]);
    await flushEdits();
    expect(pendingEdit('m2')?.text).toBe('kept');
    expect(acc.reports).toEqual([['notes_edit_save', { chars: 4 }]]);
    const stop = startNotesEdits();
    await vi.advanceTimersByTimeAsync(5000);
    expect(pendingEdit('m2')).toBeNull();
    stop();
  });

  it('an entry of another user is left alone until that user is back', async () => {
    const { seen } = scriptFetch([json(500, { error: 'down' }), json(200, {})]);
    await saveEdit('m1', 'mine', [line('a', 'mine', 1)]);
    user = 'u-other';
    await flushEdits();
    expect(seen).toHaveLength(1);
    user = 'u-me';
    await flushEdits();
    expect(seen).toHaveLength(2);
    expect(pendingEdit('m1')).toBeNull();
  });

  it('typing on during a write keeps the newer edit, rebased on the answer, and writes it next', async () => {
    let release!: (r: Response) => void;
    const { seen } = scriptFetch([() => new Promise<Response>((r) => (release = r)), json(200, {})]);
    const first = saveEdit('m1', 'one', [{ at: 1, text: 'one' }]);
    await vi.advanceTimersByTimeAsync(0);
    vi.setSystemTime(Date.now() + 1000);
    const second = saveEdit('m1', 'one\ntwo', [{ at: 1, text: 'one' }, { at: 2, text: 'two' }]);
    release(json(200, { thoughtsTimeline: [{ id: lineId({ at: 1, text: 'one' }, 0), at: 1, text: 'one' }] }));
    await Promise.all([first, second]);
    expect(bodies(seen)[1]!.thoughtsTimeline).toEqual([
      { id: lineId({ at: 1, text: 'one' }, 0), at: 1, text: 'one' },
      { at: 2, text: 'two' },
    ]);
    expect(pendingEdit('m1')).toBeNull();
  });

  it('a store that will not hold is reported with its rows', async () => {
    store.mode = 'drops';
    scriptFetch([json(200, {})]);
    await saveEdit('m1', 'x', []);
    expect(acc.reports[0]).toEqual(['notes_edit_store', { rows: 1 }]);
  });
});
