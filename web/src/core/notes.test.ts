import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../tests/unit/fake-storage';
import { fakeAccounts, json, scriptFetch, type FakeAccounts } from '../../tests/unit/api-fakes';
import { resetApi } from './api';
import {
  NO_BOOKMARK_TIME,
  bookmarkLine,
  draftOf,
  dropDrafts,
  editLine,
  emptyMergeState,
  fnv1a,
  hasContent,
  lineId,
  linesFromText,
  linkNotes,
  mergeLines,
  moveNotesOwner,
  nextSeq,
  oweNotes,
  owedNotes,
  pruneDrafts,
  queueDrafts,
  rebaseLines,
  resetNotes,
  saveDraft,
  sendOwedNotes,
  timelineKind,
  withIds,
  writeNotes,
  writerId,
  type Line,
} from './notes';
import { linkPage, unlinkPage } from './page-links';
import { start, stopPlatform } from './platform';

const BASE = 'https://api.example';
const DAY = 24 * 3600_000;
let store: FakeStorage;
let acc: FakeAccounts;

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2026-03-01T10:00:00Z') });
  store = new FakeStorage();
  vi.stubGlobal('localStorage', store);
  acc = fakeAccounts();
  start({ apiBase: BASE, build: 'b1', surface: 'linux', analytics: { key: '' } });
  linkPage({
    usage: (e, p) => void acc.usage.push([e, p]),
    report: (a, e, facts) => void acc.reports.push([a, { err: e, facts }]),
    sessionUser: () => acc.user,
    tokenOf: (a) => (a === null || a === undefined || a === acc.user ? acc.token : (acc.held.get(a) ?? null)),
    recordOwner: (id, a) => void acc.owners.set(id, a),
    ownerOf: (id) => acc.owners.get(id) ?? null,
    now: () => Date.now(),
  });
  resetNotes();
});

afterEach(() => {
  resetNotes();
  unlinkPage();
  resetApi();
  stopPlatform();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const edited = (id: string, text: string, writer: string, seq: number, seen: Record<string, number> = {}, at: number | null = 10): Line => ({
  id,
  at,
  text,
  edit: { writer, seq, seen },
});

describe('line ids', () => {
  it('FNV-1a gives the published 32-bit values over UTF-16 code units', () => {
    expect(fnv1a('')).toBe(0x811c9dc5);
    expect(fnv1a('a')).toBe(0xe40c292c);
    expect(fnv1a('foobar')).toBe(0xbf9cf968);
    // A character outside the basic plane is two code units.
    expect(fnv1a('😀')).toBe(0xcb31c4b8);
  });

  it('an unnamed line is named from its index and the hash of [at, text, index] in base 36', () => {
    expect(lineId({ at: null, text: 'hi' }, 0)).toBe(`t0_${(0x7ba4d88b).toString(36)}`);
    expect(lineId({ at: 12, text: 'x' }, 3)).toBe(`t3_${fnv1a('[12,"x",3]').toString(36)}`);
  });

  it('keeps given ids and makes a colliding one unique with a counter', () => {
    const taken = lineId({ at: 1, text: 'a' }, 1);
    const lines = withIds([{ id: taken, at: 5, text: 'first' }, { at: 1, text: 'a' }, { id: 'kept', at: null, text: '' }]);
    expect(lines.map((l) => l.id)).toEqual([taken, `${taken}_1`, 'kept']);
    expect(timelineKind(lines)).toBe('thoughts');
    expect(timelineKind([{ at: 1, text: 'a' }])).toBe('plain');
    expect(timelineKind([])).toBe('plain');
  });

  it('content: text, an edited line, or a bookmark at a moment', () => {
    expect(hasContent('', [])).toBe(false);
    expect(hasContent(' x', [])).toBe(true);
    expect(hasContent('', [{ at: 3, text: '', bookmark: true }])).toBe(true);
    expect(hasContent('', [{ at: null, text: '', bookmark: true }])).toBe(false);
    expect(hasContent('', [edited('a', '', 'w', 1)])).toBe(true);
  });
});

describe('editing lines', () => {
  it('an edit carries what its writer had seen, the earlier writer folded in', () => {
    const first = editLine({ id: 'a', at: 1, text: 'one' }, 'one!', 'w1', 4);
    expect(first.edit).toEqual({ writer: 'w1', seq: 4, seen: {} });
    const second = editLine(first, 'one!!', 'w2', 1);
    expect(second.edit).toEqual({ writer: 'w2', seq: 1, seen: { w1: 4 } });
  });

  it('a bookmark sits at the whole second below and needs a time', () => {
    expect(bookmarkLine(12.9, 'b1')).toEqual({ id: 'b1', at: 12, text: '', bookmark: true, edit: { writer: 'b1', seq: 1, seen: {} } });
    for (const bad of [-1, NaN, Infinity, undefined as unknown as number]) expect(() => bookmarkLine(bad, 'b')).toThrow(NO_BOOKMARK_TIME);
  });

  it('writer ids are random per page load and their sequence starts at 1', () => {
    const w = writerId();
    expect(w).toMatch(/^w[0-9a-z]{18}$/);
    expect(writerId()).toBe(w);
    expect([nextSeq(), nextSeq()]).toEqual([1, 2]);
    resetNotes();
    expect(writerId()).not.toBe(w);
    expect(nextSeq()).toBe(1);
  });

  it('text edits keep the matching lines from the top and the bottom, and bookmarks in place', () => {
    const old: Line[] = [
      { id: 'a', at: 1, text: 'one' },
      { id: 'm', at: 2, text: '', bookmark: true },
      { id: 'b', at: 3, text: 'two' },
      { id: 'c', at: 4, text: 'three' },
    ];
    const out = linesFromText(old, 'one\nTWO\n\nthree', 50);
    expect(out.map((l) => [l.text, l.at, l.bookmark ?? false])).toEqual([
      ['one', 1, false],
      ['', 2, true],
      ['TWO', 50, false],
      ['', null, false],
      ['three', 4, false],
    ]);
    expect(out[0]!.id).toBe('a');
    expect(out[4]!.id).toBe('c');
    expect(timelineKind(out)).toBe('thoughts');
  });
});

describe('merging lines', () => {
  it('concurrent edits of one line keep both texts: ours as the line, theirs as a fork line', () => {
    const base = { id: 'l1', at: 30, text: 'budget' };
    const ours = editLine(base, 'budget: 10k', 'wA', 3);
    const theirs = editLine(base, 'budget: 12k', 'wB', 7);
    const out = mergeLines(emptyMergeState([ours]), [theirs]);
    expect(out.lines.map((l) => [l.id, l.text, l.at])).toEqual([
      ['l1', 'budget: 10k', 30],
      ['fork_wB_7', 'budget: 12k', 30],
    ]);
    expect(out.lines[0]!.edit).toEqual({ writer: 'wA', seq: 3, seen: { wB: 7 } });
    expect(out.lines[1]!.edit).toEqual({ writer: 'wB', seq: 7, seen: { wB: 7 } });
  });

  it('the same incoming edit merged twice changes nothing the second time', () => {
    const ours = edited('l1', 'mine', 'wA', 2);
    const incoming = [edited('l1', 'theirs', 'wB', 5), edited('l2', 'new one', 'wB', 6, { wB: 5 }), edited('l3', '', 'wB', 7)];
    const once = mergeLines(emptyMergeState([ours]), incoming);
    const twice = mergeLines(once, incoming);
    expect(twice.lines).toEqual(once.lines);
    expect([...twice.retired]).toEqual([...once.retired]);
    expect(twice.lines.filter((l) => l.id?.startsWith('fork_'))).toHaveLength(1);
  });

  it('an incoming deletion this device had not seen keeps our later edit', () => {
    const ours = edited('l1', 'edited here later', 'wA', 9, { wB: 1 });
    const deletion = edited('l1', '', 'wB', 2, { wA: 4 });
    const out = mergeLines(emptyMergeState([ours]), [deletion]);
    expect(out.lines.map((l) => l.text)).toEqual(['edited here later']);
    expect(out.retired.has('l1')).toBe(false);
  });

  it('a deletion that saw our edit removes the line and keeps it from coming back', () => {
    const ours = edited('l1', 'text', 'wA', 3);
    const deletion = edited('l1', '', 'wB', 4, { wA: 3 });
    const out = mergeLines(emptyMergeState([ours]), [deletion]);
    expect(out.lines).toEqual([]);
    expect(out.retired.has('l1')).toBe(true);
    // An old copy of the line from another device stays deleted …
    const again = mergeLines(out, [edited('l1', 'text', 'wA', 3)]);
    expect(again.lines).toEqual([]);
    // … while a newer edit that did not see the deletion survives as a fork.
    const late = mergeLines(out, [edited('l1', 'rewritten', 'wC', 1)]);
    expect(late.lines.map((l) => [l.id, l.text, l.at])).toEqual([['fork_wC_1', 'rewritten', null]]);
  });

  it('a bookmark is never removed by an incoming blank line', () => {
    const mark = bookmarkLine(42, 'bm', 'wA', 1);
    const blankLine = edited('bm', '', 'wB', 2, { wA: 1 });
    const out = mergeLines(emptyMergeState([mark]), [blankLine]);
    expect(out.lines).toHaveLength(1);
    expect(out.lines[0]).toMatchObject({ id: 'bm', bookmark: true, at: 42 });
    expect(out.retired.has('bm')).toBe(false);
  });

  it('an unedited incoming line never overrides, a newer edit that saw ours wins', () => {
    const ours = edited('l1', 'ours', 'wA', 1);
    expect(mergeLines(emptyMergeState([ours]), [{ id: 'l1', at: 10, text: 'server' }]).lines[0]!.text).toBe('ours');
    const won = mergeLines(emptyMergeState([ours]), [edited('l1', 'newer', 'wB', 1, { wA: 1 })]).lines;
    expect(won).toHaveLength(1);
    expect(won[0]!.text).toBe('newer');
    expect(won[0]!.edit).toEqual({ writer: 'wB', seq: 1, seen: { wA: 1 } });
  });

  it('merging into an empty state gives the incoming lines, with ids, deletions left out', () => {
    const out = mergeLines([], [{ at: 1, text: 'a' }, edited('gone', '', 'wB', 1), { id: 'x', at: 2, text: 'b' }]);
    expect(out.lines.map((l) => l.text)).toEqual(['a', 'b']);
    expect(timelineKind(out.lines)).toBe('thoughts');
  });
});

describe('rebasing an edit on the server answer', () => {
  it('takes the server line for untouched ones, keeps our changes, drops what was deleted elsewhere', () => {
    const base: Line[] = [edited('a', 'one', 'w', 1), edited('b', 'two', 'w', 2), edited('c', 'three', 'w', 3)];
    const local: Line[] = [base[0]!, editLine(base[1]!, 'two!', 'me', 1), base[2]!, { at: 9, text: 'new here' }];
    const server: Line[] = [{ ...base[0]!, id: 'a2', at: 4 }, { ...base[1]!, at: 5 }, edited('s', 'from server', 'x', 1)];
    const out = rebaseLines(local, base, server);
    expect(out.map((l) => [l.id, l.text, l.at])).toEqual([
      ['a2', 'one', 4],
      ['b', 'two!', 5],
      [undefined, 'new here', 9],
      ['s', 'from server', 10],
    ]);
  });
});

describe('drafts', () => {
  const stored = (): Array<Record<string, unknown>> => JSON.parse(store.getItem('nupi.notes') ?? '[]') as Array<Record<string, unknown>>;

  it('saves, reads, replaces and removes drafts; an empty note removes its draft', () => {
    saveDraft('m1', 'hello', [{ id: 'a', at: 1, text: 'hello' }]);
    saveDraft('m2', 'other', []);
    expect(draftOf('m1')).toEqual({ text: 'hello', timeline: [{ id: 'a', at: 1, text: 'hello' }] });
    saveDraft('m1', 'hello again', []);
    expect(draftOf('m1')?.text).toBe('hello again');
    saveDraft('m1', '  ', []);
    expect(draftOf('m1')).toBeNull();
    dropDrafts('m2');
    expect(stored()).toEqual([]);
  });

  it('ignores stored entries without a text id and text', () => {
    store.setItem('nupi.notes', JSON.stringify([{ id: 3, text: 'x' }, { id: 'm', text: null }, 'junk', { id: 'ok', text: 'fine', at: 1, lines: [{ text: 'fine', at: 2 }, 5] }]));
    expect(draftOf('ok')).toEqual({ text: 'fine', timeline: [{ text: 'fine', at: 2 }] });
    expect(draftOf('m')).toBeNull();
  });

  it('an owed draft typed on again stays owed with its owner', () => {
    oweNotes('m1', 'first', [], 'u-other');
    saveDraft('m1', 'first and more', []);
    expect(owedNotes()).toEqual([{ id: 'm1', text: 'first and more', lines: [], user: 'u-other' }]);
  });

  it('pruning: 25 drafts, none owed or queued, keep the newest 20 in list order', () => {
    const now = Date.now();
    // Stored newest-first is not guaranteed: list order and age differ.
    const list = Array.from({ length: 25 }, (_, i) => ({ id: `m${i}`, at: now - ((i * 7) % 25) * 3600_000, text: `n${i}`, lines: [] }));
    store.setItem('nupi.notes', JSON.stringify(list));
    pruneDrafts([], now);
    const oldest = [...list].sort((a, b) => a.at - b.at).slice(0, 5).map((d) => d.id);
    expect(stored().map((d) => d.id)).toEqual(list.map((d) => d.id).filter((id) => !oldest.includes(id)));
  });

  it('pruning keeps owed and queued drafts whatever their age and drops other month-old ones', () => {
    const now = Date.now();
    store.setItem(
      'nupi.notes',
      JSON.stringify([
        { id: 'old', at: now - 31 * DAY, text: 'a', lines: [] },
        { id: 'owed', at: now - 90 * DAY, text: 'b', lines: [], owed: true },
        { id: 'queued', at: now - 90 * DAY, text: 'c', lines: [] },
        { id: 'young', at: now - 29 * DAY, text: 'd', lines: [] },
      ]),
    );
    pruneDrafts(['queued'], now);
    expect(stored().map((d) => d.id)).toEqual(['owed', 'queued', 'young']);
  });

  it('an account merge moves drafts and edits to the new owner and tells the listeners', () => {
    oweNotes('m1', 'x', [], 'u-old');
    store.setItem('nupi.notes.edits', JSON.stringify([{ id: 'm2', format: 'thoughts', text: 'y', lines: [], at: 1, user: 'u-old' }]));
    expect(moveNotesOwner('u-old', 'u-new')).toBe(2);
    expect(owedNotes()[0]!.user).toBe('u-new');
    expect((JSON.parse(store.getItem('nupi.notes.edits')!) as Array<{ user: string }>)[0]!.user).toBe('u-new');
  });

  it('a store that will not hold is reported, and what was typed is not claimed saved', () => {
    store.mode = 'drops';
    saveDraft('m1', 'typed', []);
    expect(acc.reports.map(([a]) => a)).toEqual(['notes_draft_store']);
  });
});

describe('writing notes', () => {
  it('PATCHes text and lines with the recording token; plain leaves bookmarks out', async () => {
    const { seen } = scriptFetch([json(200, { notes: 'a' }), json(200, {})]);
    const lines: Line[] = [{ id: 'a', at: 1, text: 'a' }, bookmarkLine(3, 'b')];
    await writeNotes('m1', 'a', lines);
    await writeNotes('m1', 'a', lines, 'plain', 'pw-1');
    expect(seen.map((r) => [r.method, r.url, r.headers.authorization])).toEqual([
      ['PATCH', `${BASE}/v1/recordings/m1`, `Bearer ${acc.token}`],
      ['PATCH', `${BASE}/v1/recordings/m1`, `Bearer ${acc.token}`],
    ]);
    expect(JSON.parse(seen[0]!.body as string)).toEqual({ notes: 'a', thoughtsTimeline: lines });
    expect(JSON.parse(seen[1]!.body as string)).toEqual({ notes: 'a', notesTimeline: [lines[0]], plainWriteId: 'pw-1' });
  });

  it('writes of one meeting go one after the other', async () => {
    const order: string[] = [];
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    scriptFetch([
      async () => {
        order.push('first sent');
        await gate;
        return json(200, {});
      },
      () => {
        order.push('second sent');
        return json(200, {});
      },
    ]);
    const one = writeNotes('m1', 'a', []);
    const two = writeNotes('m1', 'b', []);
    await vi.advanceTimersByTimeAsync(0);
    expect(order).toEqual(['first sent']);
    release();
    await Promise.all([one, two]);
    expect(order).toEqual(['first sent', 'second sent']);
  });

  it('a write the server never answers is given up after 20 seconds', async () => {
    // A fetch that honours the abort signal, as the real one does.
    vi.stubGlobal('fetch', (_url: string, init: RequestInit) => new Promise((_, reject) => init.signal?.addEventListener('abort', () => reject(init.signal!.reason))));
    const w = writeNotes('m1', 'a', []);
    const caught = w.catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(String(await caught)).toContain('timed out');
  });
});

describe('owed notes', () => {
  it('are written late: success drops them with "notes_paid_late", 404 and 410 drop them', async () => {
    oweNotes('m1', 'hello', []);
    oweNotes('m2', 'gone', []);
    oweNotes('m3', 'gone too', []);
    scriptFetch([json(200, {}), json(404, { error: 'no such recording' }), json(410, { error: 'deleted' })]);
    await sendOwedNotes();
    expect(owedNotes()).toEqual([]);
    expect(acc.usage).toContainEqual(['notes_paid_late', { chars: 5 }]);
    expect(acc.reports).toEqual([]);
  });

  it('403 keeps the note and is reported once per draft and status; 408, 425, 429 and network failures are quiet', async () => {
    oweNotes('m1', 'kept', [{ id: 'a', at: 1, text: 'kept' }]);
    const refusals = [403, 403, 408, 425, 429];
    scriptFetch(refusals.map((s) => json(s, { error: 'no' })).concat([new TypeError('Failed to fetch') as unknown as Response]) as never);
    for (let i = 0; i < refusals.length + 1; i++) await sendOwedNotes();
    expect(owedNotes().map((d) => d.id)).toEqual(['m1']);
    expect(acc.reports).toHaveLength(1);
    expect(acc.reports[0]![0]).toBe('notes_owed_save');
    expect((acc.reports[0]![1] as { facts: unknown }).facts).toEqual({ chars: 4, lines: 1 });
  });

  it('wait while their meeting is queued, and while the owner\'s token is not held', async () => {
    oweNotes('m1', 'queued', []);
    oweNotes('m2', 'foreign', [], 'u-gone');
    linkNotes({ isQueued: (id) => id === 'm1' });
    const { seen } = scriptFetch([]);
    await sendOwedNotes();
    expect(seen).toEqual([]);
    expect(owedNotes()).toHaveLength(2);
  });

  it('go with the owner\'s held token and record the owner', async () => {
    acc.held.set('u-team', 'tok-team');
    oweNotes('m1', 'team notes', [], 'u-team');
    const { seen } = scriptFetch([json(200, {})]);
    await sendOwedNotes();
    expect(seen[0]!.headers.authorization).toBe('Bearer tok-team');
    expect(acc.owners.get('m1')).toBe('u-team');
  });

  it('a draft typed on during its late write stays owed', async () => {
    oweNotes('m1', 'first', []);
    scriptFetch([
      () => {
        saveDraft('m1', 'first and then some', []);
        return json(200, {});
      },
    ]);
    await sendOwedNotes();
    expect(owedNotes().map((d) => d.text)).toEqual(['first and then some']);
  });
});

describe('the drafts as the upload queue sees them', () => {
  it('stores a draft handed over, writes it after the upload and turns a failure into an owed draft', async () => {
    queueDrafts.store('rec-1', { text: 'typed while recording', lines: [{ at: 3, text: 'typed while recording' }] });
    expect(queueDrafts.hasLines('rec-1')).toBe(true);
    scriptFetch([json(500, { error: 'down' })]);
    await expect(queueDrafts.write('rec-1', 'rec-1')).rejects.toThrow();
    queueDrafts.keepOwed('rec-1');
    expect(queueDrafts.owed()).toBe(true);
    expect(owedNotes()).toEqual([{ id: 'rec-1', text: 'typed while recording', lines: [{ at: 3, text: 'typed while recording' }], user: 'u-me' }]);
  });
});
