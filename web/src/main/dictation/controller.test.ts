import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge, type FakeBridge } from '../../../tests/unit/fake-bridge';
import { fakeAccounts, json, type FakeAccounts } from '../../../tests/unit/api-fakes';
import { FakeStorage } from '../../../tests/unit/fake-storage';
import { resetApi } from '../../core/api';
import { start, stopPlatform } from '../../core/platform';
import { DictationController, FELL_BACK_TEXT, joinRaw, whyCode, type ControllerDeps, type Final, type VoiceHook } from './controller';
import { DictationUploads } from './uploads';
import { earlyPhrase, wakePhrase } from '../voice/phrase';

const BASE = 'https://api.example';

type Handler = (body: Record<string, unknown>, signal: AbortSignal | undefined) => Response | Promise<Response>;
interface Seen {
  at: number;
  method: string;
  path: string;
  body: Record<string, unknown>;
  auth: string | null;
}

let b: FakeBridge;
let acc: FakeAccounts;
let routes: Map<string, Handler[]>;
let seen: Seen[];
let reports: Array<[string, string, Record<string, unknown> | undefined]>;
let usage: Array<[string, Record<string, unknown>]>;
let emitted: Array<[string, unknown]>;
let state: { epoch: number; user: string | null; active: boolean };

/** Answers by method and path, each route's handlers in turn (the last one repeats). */
function route(key: string, ...handlers: Handler[]): void {
  routes.set(key, handlers);
}

const after = (ms: number, res: () => Response): Handler => (_b, signal) =>
  new Promise((resolve, reject) => {
    const t = setTimeout(() => resolve(res()), ms);
    signal?.addEventListener('abort', () => (clearTimeout(t), reject(new DOMException('aborted', 'AbortError'))));
  });
const failAfter = (ms: number, err: () => unknown): Handler => () => new Promise((_r, reject) => setTimeout(() => reject(err()), ms));
const hang: Handler = (_b, signal) => new Promise((_r, reject) => signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))));
const TICKET = { engine: 'soniox', key: 'k-secret', url: 'wss://speech.example/ws', model: 'm1' };

function installFetch(): void {
  vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
    const path = String(url).slice(BASE.length);
    const method = init.method ?? 'GET';
    const body = typeof init.body === 'string' ? (JSON.parse(init.body) as Record<string, unknown>) : {};
    const auth = new Headers(init.headers).get('authorization');
    seen.push({ at: Date.now(), method, path, body, auth });
    const list = routes.get(`${method} ${path}`);
    if (!list) throw new Error(`unexpected ${method} ${path}`);
    const h = list.length > 1 ? list.shift()! : list[0]!;
    return h(body, init.signal ?? undefined);
  });
}

let uploads: DictationUploads;

function controller(extra: Partial<ControllerDeps> = {}): DictationController {
  uploads = new DictationUploads({
    invoke: (cmd, args) => b.invoke(cmd, args),
    report: (area, err) => void reports.push([area, String(err instanceof Error ? err.message : err), undefined]),
    usage: (name, props) => void usage.push([name, props]),
  });
  return new DictationController({
    invoke: (cmd, args) => b.invoke(cmd, args),
    emit: async (name, payload) => void emitted.push([name, payload]),
    report: (area, err, facts) => void reports.push([area, err instanceof Error ? err.message : String(err), facts]),
    usage: (name, props) => void usage.push([name, props]),
    epoch: () => state.epoch,
    user: () => state.user,
    active: () => state.active,
    uiLanguage: () => 'de',
    build: 'b7',
    uploads,
    ...extra,
  });
}

const final = (id: number, text: string, extra: Partial<Final> = {}): Final => ({ id, text, language: 'en', releasedAt: Date.now(), historyId: `${id.toString(16)}-d${id}`, ...extra });
const delivered = () => b.named('dictation_deliver').map((a) => a.text);
const areas = () => reports.map((r) => r[0]);

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2026-03-01T10:00:00Z') });
  vi.stubGlobal('localStorage', new FakeStorage());
  b = installBridge();
  acc = fakeAccounts();
  start({ apiBase: BASE, build: 'b7', surface: 'linux', analytics: { key: '' }, upload: async () => null, discard: async () => null });
  routes = new Map();
  seen = [];
  reports = [];
  usage = [];
  emitted = [];
  state = { epoch: 1, user: 'u-me', active: true };
  installFetch();
  route('POST /v1/dictation/key', () => json(200, TICKET));
  route('POST /v1/dictation/clean', (body) => json(200, { text: `${String(body.text)}.` }));
  b.answer('dictation_window_words', { value: { words: ['Nupi', 'Opus'] } });
  b.answer('dictation_before_cursor', { value: { text: 'Hi' } });
  b.answer('dictation_deliver', { value: { outcome: 'pasted', waitMs: 40 } });
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  resetApi();
  stopPlatform();
});

describe('press and ticket', () => {
  it('hands the ticket with the words on screen to the engine', async () => {
    const c = controller();
    await c.pressed({ id: 1, fellBack: false, device: null, micOpenMs: 30 });
    expect(seen[0]).toMatchObject({ method: 'POST', path: '/v1/dictation/key', body: { surface: 'linux', build: 'b7', speaks: ['soniox', 'microsoft'] } });
    expect(b.named('dictate_connect')).toEqual([{ id: 1, ticket: { ...TICKET, terms: ['Nupi', 'Opus'] }, fallback: 'de' }]);
  });

  it('two time-outs then an answer are used, after waits of 500 and 1,000 ms', async () => {
    const timeout = (): Handler => failAfter(1_000, () => new DOMException('signal timed out', 'TimeoutError'));
    route('POST /v1/dictation/key', timeout(), timeout(), () => json(200, TICKET));
    const c = controller();
    const t0 = Date.now();
    const done = c.pressed({ id: 1, micOpenMs: 30 });
    await vi.advanceTimersByTimeAsync(5_000);
    await done;
    expect(seen.map((s) => s.at - t0)).toEqual([0, 1_500, 3_500]);
    expect(b.named('dictate_connect')).toHaveLength(1);
    expect(b.named('dictate_abandon')).toEqual([]);
  });

  it('a third time-out ends the fetch with the time-out text, and the dictation is abandoned', async () => {
    const quick = failAfter(1_000, () => new DOMException('signal timed out', 'TimeoutError'));
    route('POST /v1/dictation/key', quick, quick, hang);
    const c = controller();
    const done = c.pressed({ id: 4, micOpenMs: 30 });
    await vi.advanceTimersByTimeAsync(12_000);
    await done;
    expect(seen).toHaveLength(3);
    expect(reports).toEqual([['dictation_key_fetch', 'no answer to the dictation key in 6500 ms', { micOpenMs: 30, tries: 3 }]]);
    expect(b.named('dictate_abandon')).toEqual([{ id: 4 }]);
    expect(b.named('dictate_connect')).toEqual([]);
  });

  it('a try that outlives the wall clock says so', async () => {
    route('POST /v1/dictation/key', (_b, signal) => {
      // The machine slept: the clock moved on 6 s more than the timers did,
      // which leaves no budget for a second try.
      vi.setSystemTime(Date.now() + 6_000);
      return hang(_b, signal);
    });
    const c = controller();
    const done = c.pressed({ id: 2 });
    await vi.advanceTimersByTimeAsync(6_500);
    await done;
    expect(seen).toHaveLength(1);
    expect(reports[0]![1]).toBe('no answer to the dictation key in 6500 ms (12500 ms by the clock)');
  });

  it.each([
    ['401 ends at once', json(401, { error: 'token refused' }), 1],
    ['a plain 502 ends at once', json(502, { error: 'bad gateway' }), 1],
    ['502 dictation_key_failed is tried again', json(502, { code: 'dictation_key_failed', error: 'no key' }), 3],
  ])('%s', async (_n, answer, tries) => {
    route('POST /v1/dictation/key', () => answer.clone());
    const c = controller();
    const done = c.pressed({ id: 3, micOpenMs: 10 });
    await vi.advanceTimersByTimeAsync(5_000);
    await done;
    expect(seen).toHaveLength(tries);
    expect(reports[0]).toEqual(['dictation_key_fetch', expect.any(String), { micOpenMs: 10, tries }]);
    expect(b.named('dictate_abandon')).toEqual([{ id: 3 }]);
  });

  it.each([
    ['another epoch', () => void (state.epoch = 2)],
    ['another account', () => void (state.user = 'u-two')],
  ])('terms stay empty when the ticket comes back in %s', async (_n, change) => {
    route('POST /v1/dictation/key', () => {
      change();
      return json(200, TICKET);
    });
    const c = controller();
    await c.pressed({ id: 5 });
    expect(b.named('dictate_connect')[0]!.ticket).toEqual({ ...TICKET, terms: [] });
  });

  it('waits for the window words only 200 ms from the ticket request', async () => {
    b.answer('dictation_window_words', { value: { words: ['late'] }, delayMs: 300 });
    const c = controller();
    const done = c.pressed({ id: 6 });
    await vi.advanceTimersByTimeAsync(200);
    await done;
    expect(b.named('dictate_connect')[0]!.ticket).toEqual({ ...TICKET, terms: [] });
  });

  it('reports a fallen-back microphone with its device', async () => {
    await controller().pressed({ id: 7, fellBack: true, device: 'USB Mic' });
    expect(reports).toContainEqual(['dictation_mic_fallback', FELL_BACK_TEXT, { device: 'USB Mic' }]);
  });
});

describe('finish', () => {
  it.each([
    [null, 'hello', 'hello'],
    ['', 'hello', 'hello'],
    ['Hi', 'there', ' there'],
    ['Hi ', 'there', 'there'],
    ['Hi\n', 'there', 'there'],
    ['(', 'x', 'x'],
    ['„', 'x', 'x'],
    ['"', 'x', 'x'],
    ['@', 'x', 'x'],
    ['a—', 'x', 'x'],
    ['a/', 'x', 'x'],
    ['Hi', ', then', ', then'],
    ['Hi', '…', '…'],
    ['Hi', '» x', '» x'],
    ['Hi', '. Next', '. Next'],
    ['Hi', '.', '.'],
    ['Hi', '.net', ' .net'],
  ])('joins %j and %j as %j', (before, heard, want) => {
    expect(joinRaw(before, heard)).toBe(want);
  });

  it('a clean-up answering 1,600 ms after release delivers the heard text by the joining rule', async () => {
    route('POST /v1/dictation/clean', after(1_600, () => json(200, { text: 'Cleaned.' })));
    const c = controller();
    await c.pressed({ id: 1 });
    const done = c.final(final(1, '  there '));
    await vi.advanceTimersByTimeAsync(1_600);
    await done;
    expect(seen[1]!.body).toMatchObject({ text: 'there', language: 'en', surface: 'linux', build: 'b7', before: 'Hi', screen: ['Nupi', 'Opus'] });
    expect(delivered()).toEqual([' there']);
    expect(b.named('dictation_settled')[0]!.measured).toEqual({ waitMs: 40, cleanup: 'ran', tripped: 'deadline', outcome: 'pasted' });
  });

  it.each([
    ['a cleaned text', () => json(200, { text: 'Cleaned.' }), 'Cleaned.', { cleanup: 'ran', tripped: null }],
    ['an empty text', () => json(200, { text: '' }), 'there', { cleanup: 'ran', tripped: 'empty' }],
    ['switched off', () => json(200, { text: 'there', off: true, tripped: 'style' }), 'there', { cleanup: 'off', tripped: 'style' }],
    ['a failure', () => json(500, { error: 'down' }), ' there', { cleanup: 'unreached', tripped: 'unreached' }],
  ])('a clean-up with %s', async (_n, answer, want, m) => {
    route('POST /v1/dictation/clean', answer);
    const c = controller();
    await c.pressed({ id: 1 });
    await c.final(final(1, 'there'));
    expect(delivered()).toEqual([want]);
    expect(b.named('dictation_settled')[0]!.measured).toMatchObject(m);
  });

  it('delivers in arrival order though the second clean-up answers first', async () => {
    route('POST /v1/dictation/clean', after(800, () => json(200, { text: 'First.' })), after(100, () => json(200, { text: 'Second.' })));
    const c = controller();
    await c.pressed({ id: 1 });
    await c.pressed({ id: 2 });
    const one = c.final(final(1, 'first'));
    const two = c.final(final(2, 'second'));
    await vi.advanceTimersByTimeAsync(1_000);
    await Promise.all([one, two]);
    expect(delivered()).toEqual(['First.', 'Second.']);
    expect(b.named('dictate_settled')).toEqual([{ id: 1 }, { id: 2 }]);
  });

  it.each([
    ['signed out', () => Object.assign(state, { epoch: 2, user: null, active: false })],
    ['switched account', () => Object.assign(state, { epoch: 2, user: 'u-two' })],
    ['dictation off', () => Object.assign(state, { epoch: 2, active: false })],
  ])('after %s nothing is delivered and the dictation is still settled', async (_n, change) => {
    const c = controller();
    await c.pressed({ id: 1 });
    change();
    await c.final(final(1, 'there'));
    expect(delivered()).toEqual([]);
    expect(b.named('dictate_settled')).toEqual([{ id: 1 }]);
    expect(b.named('dictation_settled')).toEqual([{ id: '1-d1', user: 'u-me', measured: expect.objectContaining({ outcome: 'dropped-account' }) }]);
  });

  it('sends the journal settle only with a history id and an account at the press, and wakes the loop 2 s later', async () => {
    const c = controller();
    const wake = vi.spyOn(uploads, 'schedule');
    state.user = null;
    await c.pressed({ id: 1 });
    state.user = 'u-me';
    await c.final(final(1, 'a'));
    await c.pressed({ id: 2 });
    await c.final(final(2, 'b', { historyId: null }));
    await c.pressed({ id: 3 });
    await c.final(final(3, 'c'));
    expect(b.named('dictation_settled').map((a) => a.id)).toEqual(['3-d3']);
    expect(wake.mock.calls).toEqual([[2_000]]);
    expect(b.named('dictate_settled')).toHaveLength(3);
  });

  it.each([
    ['silent with a newer version on disk', { silent: true }, 'v2', [['nupi://pill-deaf', { version: 'v2' }]]],
    ['silent, nothing newer', { silent: true }, null, [['nupi://pill-trouble', { why: 'unheard', device: null }]]],
    ['held 5 s', { heldMs: 5_000 }, null, [['nupi://pill-trouble', { why: 'unheard', device: null }]]],
    ['short and not silent', { heldMs: 800 }, null, []],
  ])('an empty final %s', async (_n, extra, version, events) => {
    b.answer('bundle_replaced', { value: version });
    const c = controller();
    await c.pressed({ id: 1 });
    await c.final(final(1, '   ', extra));
    expect(emitted).toEqual(events);
    expect(delivered()).toEqual([]);
    expect(b.named('dictation_settled')[0]!.measured).toMatchObject({ outcome: 'empty' });
    expect(areas().includes('dictation_silent')).toBe('silent' in extra);
  });

  it('a failed delivery offers the text on the pill card', async () => {
    b.answer('dictation_deliver', { error: 'no focused window' });
    const c = controller();
    await c.pressed({ id: 1 });
    await c.final(final(1, 'there', { releasedAt: Date.now() - 300 }));
    expect(emitted).toEqual([['nupi://pill-card', { text: 'there.' }]]);
    expect(b.named('dictation_settled')[0]!.measured).toMatchObject({ outcome: 'card', waitMs: 300 });
    expect(areas()).toContain('dictation_deliver');
  });

  it('a card for a refused app opens the accessibility settings at most once a minute and reports a null answer', async () => {
    b.answer('dictation_deliver', { value: { outcome: 'card', notAllowed: true, app: 'Firefox', why: 'Firefox (pid 42) refused 3 keys!', waitMs: 5 } });
    b.answer('permissions_open', { value: null });
    const c = controller();
    await c.final(final(1, 'a'));
    await c.final(final(2, 'b'));
    expect(b.named('permissions_open')).toEqual([{ key: 'accessibility' }]);
    expect(reports.filter((r) => r[0] === 'dictation_not_allowed').map((r) => r[2]!.code)).toEqual(['refused_keys', 'refused_keys']);
    expect(areas()).toContain('permissions_open');
    vi.advanceTimersByTime(60_000);
    await c.final(final(3, 'c'));
    expect(b.named('permissions_open')).toHaveLength(2);
  });

  it.each([
    ['Firefox (pid 42) refused 3 keys!', 'Firefox', 'refused_keys'],
    ['', null, 'unknown'],
    ['[x] 12', null, 'unknown'],
    ['Window of Gedit was closed', 'gedit', 'window_of_was_closed'],
  ])('paste code of %j', (why, app, want) => {
    expect(whyCode(why, app)).toBe(want);
  });

  it('a throwing finish is reported and still settles', async () => {
    const c = controller({
      styles: {
        refresh: () => {},
        picked: () => {
          throw new Error('style list broken');
        },
      },
    });
    await c.final(final(1, 'there'));
    expect(areas()).toContain('dictation_finish');
    expect(b.named('dictate_settled')).toEqual([{ id: 1 }]);
    expect(b.named('dictation_settled')[0]!.measured).toMatchObject({ outcome: 'failed' });
  });

  it('a wake phrase becomes a voice request; a marked one is taken back when the text says otherwise', async () => {
    const asked: string[] = [];
    const voice: VoiceHook = { startsWithPhrase: (t) => t.toLowerCase().startsWith('hey nupi'), conversationOpen: () => false, request: (t) => void asked.push(t) };
    const c = controller({ voice });
    await c.pressed({ id: 1 });
    c.early({ id: 1, text: 'hey nupi' });
    expect(emitted).toEqual([['nupi://pill-hey', { id: 1, state: 'heard' }]]);
    await c.final(final(1, 'Hey Nupi what time is it'));
    expect(asked).toEqual(['Hey Nupi what time is it']);
    expect(delivered()).toEqual([]);
    await c.pressed({ id: 2 });
    c.early({ id: 2, text: 'hey nupi' });
    await c.final(final(2, 'hello there'));
    expect(emitted.at(-1)).toEqual(['nupi://pill-hey', { id: 2, state: 'off' }]);
    expect(delivered()).toEqual(['hello there.']);
  });
});

describe('the voice hand-over', () => {
  const hook = (asked: unknown[][]): VoiceHook => ({
    startsWithPhrase: (t) => wakePhrase(t) !== null,
    earlyPhrase,
    conversationOpen: () => false,
    request: (...a) => void asked.push(a),
  });
  const settled = () => b.named('dictation_settled').map((s) => (s.measured as { outcome: string }).outcome);

  it.each<[string, string, string, boolean, unknown[], string]>([
    ['flagged early, then the phrase: a request', 'Hey, nu', 'Hey Nupi, open the notes', false, [['Hey Nupi, open the notes', 'en', 1_000_000, true]], 'conversation'],
    ['the phrase without the early flag', 'hello', 'хей нупи', false, [['хей нупи', 'en', 1_000_000, false]], 'conversation'],
    ['flagged early, but the text says otherwise: delivered', 'hey nu', 'hey number nine', false, [], 'pasted'],
    ['ended before the final text', 'hey nupi', 'hey nupi what now', true, [], 'conversation-ended'],
    ['ended, flagged, the final text lost the phrase', 'hey nu', 'hey number nine', true, [], 'conversation-ended'],
  ])('%s', async (_name, early, text, endFirst, requests, outcome) => {
    b.answer('dictation_deliver', { value: { outcome: 'pasted' } });
    const asked: unknown[][] = [];
    const c = controller({ voice: hook(asked) });
    await c.pressed({ id: 1 });
    c.early({ id: 1, text: early });
    const flagged = emitted.some(([n, p]) => n === 'nupi://pill-hey' && (p as { state: string }).state === 'heard');
    expect(flagged).toBe(earlyPhrase(early));
    if (endFirst) {
      c.conversationEnded();
      expect(emitted.at(-1)).toEqual(['nupi://pill-hey', { id: 1, state: 'off' }]);
    }
    await c.final({ ...final(1, text), releasedAt: 1_000_000 });
    expect(asked).toEqual(requests);
    expect(settled()).toEqual([outcome]);
    if (outcome === 'pasted') expect(emitted.filter(([n]) => n === 'nupi://pill-hey').at(-1)).toEqual(['nupi://pill-hey', { id: 1, state: 'off' }]);
  });
});

describe('rescue', () => {
  const lose = async (c: DictationController, id: number, hid: string) => {
    await c.pressed({ id });
    c.failed({ id, stage: 'stream', message: 'socket closed', engine: 'soniox' });
    c.keptAudio({ id, historyId: hid, ms: 1200, bytes: 9000 });
  };

  beforeEach(() => {
    b.answer('dictation_unsent', { value: { unsent: [{ id: '18e-d5', user: 'u-me', audio: 'dictations/18e-d5.ogg', saidAt: '2026-03-01T09:59:59.000Z', heard: null, ms: 1200 }], deletes: [], nextDueMs: null } });
    b.answer('dictation_sound', { value: 'T2dnUw==' });
    route('PUT /v1/dictations/18e-d5', () => json(200, { audio: true }));
  });

  it('settles the lost dictation, sends it with its audio, and finishes what the server heard again', async () => {
    route('POST /v1/dictations/18e-d5/again', () => json(200, { dictation: { again: { heard: 'heard again' }, language: 'de' }, engine: 'again-pro' }));
    const c = controller();
    await lose(c, 5, '18e-d5');
    expect(reports.find((r) => r[0] === 'dictation_failed')).toEqual(['dictation_failed', 'stream: socket closed', expect.objectContaining({ stage: 'stream', engine: 'soniox' })]);
    await vi.advanceTimersByTimeAsync(10);
    await Promise.all(c.rescues);
    expect(emitted[0]).toEqual(['dictate-state', { state: 'writing', id: 5 }]);
    expect(b.named('dictation_settled')[0]).toEqual({ id: '18e-d5', user: 'u-me', measured: { waitMs: null, cleanup: null, tripped: null, outcome: 'failed' } });
    const put = seen.find((s) => s.method === 'PUT')!;
    expect(put.body).toMatchObject({ audio: 'T2dnUw==' });
    expect(seen.map((s) => `${s.method} ${s.path}`).slice(-3)).toEqual(['PUT /v1/dictations/18e-d5', 'POST /v1/dictations/18e-d5/again', 'POST /v1/dictation/clean']);
    expect(b.named('dictation_deliver')).toEqual([{ text: 'heard again.', said: 'heard again', language: 'de', releasedAt: expect.any(Number), historyId: '18e-d5' }]);
  });

  it('a newer press settles it as superseded, nothing delivered', async () => {
    route('POST /v1/dictations/18e-d5/again', after(500, () => json(200, { dictation: { again: { heard: 'heard again' } } })));
    const c = controller();
    await lose(c, 5, '18e-d5');
    await vi.advanceTimersByTimeAsync(10);
    await c.pressed({ id: 6 });
    await vi.advanceTimersByTimeAsync(600);
    await Promise.all(c.rescues);
    expect(delivered()).toEqual([]);
    expect(b.named('dictate_settled')).toEqual([{ id: 5 }]);
    expect(usage).toContainEqual(['dictation_rescue', expect.objectContaining({ outcome: 'superseded' })]);
  });

  it.each([
    ['gone on the server', () => route('PUT /v1/dictations/18e-d5', () => json(410, {})), 'not_sent', true],
    ['heard nothing again', () => route('POST /v1/dictations/18e-d5/again', () => json(200, { dictation: { again: { heard: ' ' } } })), 'again_empty', false],
    ['refused with a code', () => route('POST /v1/dictations/18e-d5/again', () => json(409, { code: 'again_busy', error: 'busy' })), 'again_busy', true],
    ['slow', () => route('POST /v1/dictations/18e-d5/again', hang), 'again_slow', true],
  ])('a rescue that is %s shows the lost card', async (_n, arrange, why, reported) => {
    arrange();
    const c = controller();
    await lose(c, 5, '18e-d5');
    await vi.advanceTimersByTimeAsync(31_000);
    await Promise.all(c.rescues);
    expect(emitted.slice(-2)).toEqual([['dictate-state', { state: 'failed', id: 5 }], ['nupi://pill-trouble', { why: 'lost' }]]);
    expect(usage).toContainEqual(['dictation_rescue', { outcome: 'lost', why, stage: 'stream' }]);
    expect(areas().includes('dictation_rescue')).toBe(reported);
    expect(delivered()).toEqual([]);
  });

  it('a ticket failure is lost too, and is rescued without an account as no_account', async () => {
    route('POST /v1/dictation/key', () => json(401, { error: 'token refused' }));
    state.user = null;
    const c = controller();
    await c.pressed({ id: 9 });
    c.keptAudio({ id: 9, historyId: 'zz-d9', ms: 10 });
    await Promise.all(c.rescues);
    expect(usage).toContainEqual(['dictation_rescue', { outcome: 'lost', why: 'no_account', stage: 'key' }]);
    expect(b.named('dictation_settled')).toEqual([]);
  });
});
