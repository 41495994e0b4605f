import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeAccounts, json, type SeenRequest } from '../../../tests/unit/api-fakes';
import { FakeStorage } from '../../../tests/unit/fake-storage';
import { resetApi } from '../../core/api';
import { start, stopPlatform } from '../../core/platform';
import { PillStyles, storedStyles } from './styles';

const BASE = 'https://api.example';
let store: FakeStorage;
let user: string | null;
let emitted: unknown[];
let reports: string[];
let seen: SeenRequest[];
let answers: Array<() => Response | Promise<Response>>;

function styles(): PillStyles {
  return new PillStyles({
    report: (area) => void reports.push(area),
    emit: async (_n, payload) => void emitted.push(payload),
    user: () => user,
  });
}

const settings = (extra: Record<string, unknown> = {}) =>
  json(200, {
    defaultStyle: 'formal',
    styles: [
      { id: 'formal', name: 'Formal', about: 'x'.repeat(200), builtIn: true },
      { id: 'mine', name: 'Mine', about: 'short' },
      { name: 'no id' },
    ],
    ...extra,
  });

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2026-03-01T10:00:00Z') });
  store = new FakeStorage();
  vi.stubGlobal('localStorage', store);
  fakeAccounts();
  start({ apiBase: BASE, build: 'b1', surface: 'linux', analytics: { key: '' }, upload: async () => null, discard: async () => null });
  user = 'u-me';
  emitted = [];
  reports = [];
  seen = [];
  answers = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
    seen.push({ url: String(url), method: init.method ?? 'GET', headers: {}, body: init.body });
    const next = answers.shift();
    if (!next) throw new Error(`unexpected ${init.method} ${url}`);
    return next();
  });
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  resetApi();
  stopPlatform();
});

describe('style list', () => {
  it('reads the account’s styles, stores them for the pill and tells every window', async () => {
    answers.push(() => settings());
    await styles().refresh();
    const want = {
      account: 'u-me',
      defaultStyle: 'formal',
      list: [
        { id: 'formal', name: 'Formal', about: 'x'.repeat(120), builtIn: true },
        { id: 'mine', name: 'Mine', about: 'short', builtIn: false },
      ],
      pendingStyle: null,
    };
    expect(storedStyles()).toEqual(want);
    expect(emitted).toEqual([want]);
  });

  it('keeps the style the pill picked for the same account, and names it only while listed', async () => {
    store.setItem('nupi.dictation.styles', JSON.stringify({ account: 'u-me', defaultStyle: null, list: [], pendingStyle: 'mine' }));
    const s = styles();
    expect(s.picked()).toBeNull();
    answers.push(() => settings());
    await s.refresh();
    expect(s.picked()).toBe('mine');
    answers.push(() => settings({ styles: [{ id: 'formal', name: 'Formal' }] }));
    await s.refresh();
    expect(s.picked()).toBeNull();
    user = 'u-two';
    expect(s.picked()).toBeNull();
  });

  it('signed out it stores nothing and tells null; dictation off clears the list', async () => {
    user = null;
    const s = styles();
    await s.refresh();
    expect(seen).toEqual([]);
    expect(emitted).toEqual([null]);
    user = 'u-me';
    answers.push(() => settings());
    await s.refresh();
    await s.clear();
    expect(storedStyles()).toBeNull();
    expect(emitted.at(-1)).toBeNull();
  });

  it('drops an answer for an older request or another account', async () => {
    let release!: () => void;
    answers.push(() => new Promise((r) => (release = () => r(settings({ defaultStyle: 'old' })))));
    answers.push(() => settings({ defaultStyle: 'new' }));
    const s = styles();
    const older = s.refresh();
    await s.refresh();
    release();
    await older;
    expect(storedStyles()!.defaultStyle).toBe('new');
    expect(emitted).toHaveLength(1);

    answers.push(() => {
      user = 'u-two';
      return settings();
    });
    await s.refresh();
    expect(emitted).toHaveLength(1);
  });

  it('a failed read is reported and leaves the list as it was', async () => {
    answers.push(() => json(500, { error: 'down' }));
    await styles().refresh();
    expect(reports).toEqual(['dictation_styles_read']);
    expect(emitted).toEqual([]);
  });
});

describe('picking a style in the pill', () => {
  it('saves picks one after another, then refreshes once', async () => {
    let first!: () => void;
    answers.push(() => new Promise((r) => (first = () => r(json(200, {})))));
    answers.push(() => json(200, {}));
    answers.push(() => settings({ defaultStyle: 'mine' }));
    const s = styles();
    const a = s.pick({ id: 'formal', account: 'u-me', where: 'pill' });
    const b = s.pick({ id: 'mine', account: 'u-me', where: 'pill-key' });
    // A refresh during the saves reads nothing.
    await s.refresh();
    await vi.advanceTimersByTimeAsync(0);
    expect(seen.map((r) => r.method)).toEqual(['PUT']);
    first();
    await Promise.all([a, b]);
    expect(seen.map((r) => `${r.method} ${r.url.slice(BASE.length)}`)).toEqual([
      'PUT /v1/me/dictation/settings',
      'PUT /v1/me/dictation/settings',
      'GET /v1/me/dictation/settings',
    ]);
    expect(seen.slice(0, 2).map((r) => JSON.parse(String(r.body)))).toEqual([
      { defaultStyle: 'formal', styleFrom: 'pill' },
      { defaultStyle: 'mine', styleFrom: 'pill-key' },
    ]);
    expect(storedStyles()!.defaultStyle).toBe('mine');
  });

  it.each([
    ['another account', { id: 'formal', account: 'u-two', where: 'pill' }, 'u-me'],
    ['signed out', { id: 'formal', account: 'u-me', where: 'pill' }, null],
    ['no id', { account: 'u-me' }, 'u-me'],
  ])('a pick for %s is not saved', async (_n, pick, who) => {
    user = who;
    await styles().pick(pick);
    expect(seen).toEqual([]);
  });

  it('a failed save is reported and the list is read again', async () => {
    answers.push(() => json(500, { error: 'down' }));
    answers.push(() => settings());
    await styles().pick({ id: 'formal', account: 'u-me', where: 'pill' });
    expect(reports).toEqual(['dictation_style_pick']);
    expect(seen.map((r) => r.method)).toEqual(['PUT', 'GET']);
  });
});
