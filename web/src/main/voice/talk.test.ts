import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CONFIRM_FIRST, HELLO_NOTE, MESSAGE_LIMIT, NO_KEYBOARD, QuietClock, SAID_NO, StepStuck, StepWatch, Talk, TOO_LARGE_OUTPUT, type TalkDeps } from './talk';

const ID = 'voice-1';
const OFFER = 'v=0 offer';
const ANSWER = 'v=0 answer';

interface Rig {
  talk: Talk;
  calls: Array<[string, Record<string, unknown>]>;
  posts: Array<[string, Record<string, unknown>]>;
  usage: Array<[string, Record<string, unknown>]>;
  reports: Array<[string, string, Record<string, unknown> | undefined]>;
  pill: unknown[];
  typed: string[];
  asked: Array<string | null>;
  /** Answers of the native commands, by name; a function gets the arguments. */
  native: Map<string, (args: Record<string, unknown>) => unknown>;
  tools: Map<string, (args: Record<string, unknown>) => unknown>;
  session: (body: Record<string, unknown>, signal?: AbortSignal) => unknown;
  state: { user: string | null; recording: boolean; typeOutcome: string };
  sent(): unknown[];
  named(cmd: string): Array<Record<string, unknown>>;
  event(kind: string, data?: unknown): void;
  message(m: unknown): void;
  toolCall(name: string, args: unknown, callId?: string): void;
  call(): Record<string, unknown>;
}

function rig(extra: Partial<TalkDeps> = {}): Rig {
  const r = {
    calls: [],
    posts: [],
    usage: [],
    reports: [],
    pill: [],
    typed: [],
    asked: [],
    native: new Map<string, (a: Record<string, unknown>) => unknown>([
      ['offer_state', () => ({ recording: false })],
      ['linux_talk_open', () => OFFER],
    ]),
    tools: new Map<string, (a: Record<string, unknown>) => unknown>(),
    session: () => ({ sdp: ANSWER, maxSeconds: 600 }),
    state: { user: 'u1', recording: false, typeOutcome: 'pasted' },
  } as unknown as Rig;
  r.talk = new Talk({
    invoke: async (cmd, args) => {
      r.calls.push([cmd, structuredClone(args)]);
      const f = r.native.get(cmd);
      return f ? await f(args) : null;
    },
    emit: async (name, payload) => {
      if (name === 'nupi://pill-hey') r.pill.push(payload);
    },
    report: (area, err, facts) => void r.reports.push([area, err instanceof Error ? err.message : String(err), facts]),
    usage: (name, props) => void r.usage.push([name, props]),
    post: async (name, body, signal) => {
      r.posts.push([name, structuredClone(body)]);
      if (name === 'heySession') return r.session(body, signal);
      const f = r.tools.get(String(body.name));
      return f ? await f(body.arguments as Record<string, unknown>) : { ok: true, done: body.name };
    },
    user: () => r.state.user,
    recording: () => r.state.recording,
    uiLanguage: () => 'de',
    type: async (text) => {
      r.typed.push(text);
      return r.state.typeOutcome;
    },
    openAsk: (q) => void r.asked.push(q),
    screen: () => 'list',
    surface: 'linux',
    build: 'b7',
    uuid: () => ID,
    ...extra,
  });
  r.named = (cmd) => r.calls.filter(([c]) => c === cmd).map(([, a]) => a);
  r.sent = () => r.named('linux_talk_send').map((a) => JSON.parse(String(a.message)));
  r.event = (kind, data) => r.talk.talkEvent({ id: ID, kind, data });
  r.message = (m) => r.event('message', JSON.stringify(m));
  r.toolCall = (name, args, callId = 'c1') =>
    r.message({ type: 'response.event', event: { type: 'response.output_item.done', item: { type: 'function_call', name, arguments: JSON.stringify(args), call_id: callId } } });
  r.call = () => {
    const calls = r.usage.filter(([n]) => n === 'hey_nupi_call');
    expect(calls).toHaveLength(1);
    return calls[0]![1];
  };
  return r;
}

const flush = () => vi.advanceTimersByTimeAsync(0);

/** Double tap, helper open, session started; the sent messages start empty. */
async function connected(r: Rig, opts: { talk?: string; language?: string } = {}): Promise<void> {
  r.talk.doubleTap({ at: Date.now(), language: opts.language ?? 'en', talk: opts.talk ?? 'hands_free' });
  await flush();
  r.event('open');
  r.message({ type: 'session.started' });
  await flush();
  r.calls.splice(0, r.calls.length, ...r.calls.filter(([c]) => c !== 'linux_talk_send'));
}

const output = (callId: string, out: unknown) => ({
  type: 'response.item.create',
  item: { type: 'function_call_output', call_id: callId, output: typeof out === 'string' ? out : JSON.stringify(out) },
});
const CREATE = { type: 'response.create' };
const userText = (text: string) => ({ type: 'response.item.create', item: { type: 'message', role: 'user', content: [{ type: 'input_text', text }] } });

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
});
afterEach(() => {
  vi.useRealTimers();
});

describe('a conversation', () => {
  it('runs from the double tap to the close, every message exact', async () => {
    const r = rig();
    r.native.set('linux_talk_open', () => new Promise((res) => setTimeout(() => res(OFFER), 400)));
    r.tools.set('find_meetings', () => ({ ok: true, output: 'two meetings' }));
    await r.talk.start();
    r.talk.doubleTap({ at: 999_000, language: 'auto', talk: 'hands_free' });
    await vi.advanceTimersByTimeAsync(400);
    expect(r.calls.map(([c]) => c)).toEqual(['dictate_conversation', 'dictate_conversation', 'offer_state', 'linux_talk_open', 'linux_talk_answer']);
    expect(r.named('dictate_conversation')).toEqual([{ call: 0, on: false }, { call: 1, on: true }]);
    expect(r.named('linux_talk_answer')).toEqual([{ id: ID, sdp: ANSWER }]);
    expect(r.posts).toEqual([['heySession', { sdp: OFFER, request: '', language: 'de', talk: 'hands_free' }]]);
    expect(r.pill).toEqual([{ state: 'connecting', destroys: false, talk: 'hands_free' }]);

    await vi.advanceTimersByTimeAsync(100);
    r.event('open');
    await vi.advanceTimersByTimeAsync(200);
    r.message({ type: 'session.started' });
    await flush();
    expect(r.sent()).toEqual([{ type: 'session.commentary.append', event_id: 'hello', delegation_id: null, content: HELLO_NOTE }]);
    expect(r.talk.view()?.state).toBe('listening');

    await vi.advanceTimersByTimeAsync(1_000);
    r.message({ type: 'session.output_transcript.delta', delta: 'Hi' });
    r.toolCall('find_meetings', { q: 'Ana' }, 'call-7');
    await flush();
    expect(r.posts[1]).toEqual(['heyTool', { name: 'find_meetings', arguments: { q: 'Ana' }, surface: 'linux', build: 'b7', screen: 'list' }]);
    expect(r.sent().slice(1)).toEqual([output('call-7', 'two meetings'), CREATE]);

    r.message({ type: 'session.usage.updated', usage: { seconds: 42 } });
    r.message({ type: 'session.closed', usage: { seconds: 90 } });
    await flush();
    expect(r.named('linux_talk_close')).toEqual([{ id: ID }]);
    expect(r.named('dictate_conversation').at(-1)).toEqual({ call: 1, on: false });
    expect(r.pill.at(-1)).toEqual({ state: 'off', destroys: false, talk: 'hands_free' });
    expect(r.usage.find(([n]) => n === 'hey_nupi_tool')?.[1]).toEqual({ tool: 'find_meetings', ok: true, ms: 0, where: 'server' });
    expect(r.call()).toEqual({
      mode: 'conversation',
      voice_transport: 'gstreamer',
      door: 'tap',
      talk: 'hands_free',
      how: 'closed',
      connected: true,
      seconds: 90,
      first_word_ms: null,
      connect_ms: 700,
      tools: 1,
      idle_max_ms: 1_000,
      ms_offer_state: 0,
      ms_offer: 400,
      ms_session: 0,
      ms_answer: 0,
      ms_open: 100,
      ms_started: 200,
      ms_first_word: 1_000,
      stuck: null,
      cost_usd: 0.075,
    });
    expect(r.talk.conversationOpen()).toBe(false);
  });

  it('a wake phrase sends its request once the session started, without the hello', async () => {
    const r = rig();
    r.talk.request('Hey Nupi, what did Ana say?', 'bg', 999_500, true);
    await flush();
    expect(r.usage[0]).toEqual(['hey_nupi', { mode: 'conversation', spelling: 'Hey Nupi', early: true, words: 4 }]);
    expect(r.posts[0]![1]).toMatchObject({ request: 'what did Ana say?', language: 'bg', talk: 'hands_free' });
    r.event('open');
    await vi.advanceTimersByTimeAsync(300);
    r.message({ type: 'session.started' });
    await vi.advanceTimersByTimeAsync(1_200);
    expect(r.sent()).toEqual([userText('what did Ana say?'), CREATE]);
    r.message({ type: 'session.output_transcript.delta' });
    r.talk.endBy('person');
    await flush();
    expect(r.call()).toMatchObject({ door: 'phrase', how: 'person', first_word_ms: 2_000 });
  });

  it('a double tap while one is open changes nothing', async () => {
    const r = rig();
    await connected(r);
    const before = r.calls.length;
    r.talk.doubleTap({ at: Date.now(), talk: 'push_to_talk' });
    r.talk.request('hey nupi hello', 'en', Date.now(), false);
    await flush();
    expect(r.calls.length).toBe(before);
    expect(r.talk.view()?.talk).toBe('hands_free');
  });

  it('a signed-out double tap begins nothing', async () => {
    const r = rig();
    r.state.user = null;
    r.talk.doubleTap({ at: Date.now() });
    await flush();
    expect(r.calls).toEqual([]);
  });
});

describe('limits', () => {
  it('a voice helper slower than 8 s leaves it stuck at the offer and closed', async () => {
    const r = rig();
    r.native.set('linux_talk_open', () => new Promise((res) => setTimeout(() => res(OFFER), 9_000)));
    r.talk.doubleTap({ at: Date.now() });
    await vi.advanceTimersByTimeAsync(8_000);
    expect(r.named('linux_talk_close')).toEqual([{ id: ID }]);
    expect(r.pill.at(-1)).toEqual({ state: 'failed', destroys: false, talk: 'hands_free' });
    expect(r.reports).toEqual([['hey_nupi_step', '«Hey Nupi» stuck at offer: no answer in 8000 ms', { step: 'offer', limit_ms: 8_000, connected: false }]]);
    expect(r.call()).toMatchObject({ how: 'stuck', stuck: 'offer', connected: false, seconds: 0, cost_usd: 0 });
    await vi.advanceTimersByTimeAsync(2_000);
    expect(r.posts).toEqual([]);
    expect(r.named('linux_talk_close')).toHaveLength(1);
    expect(r.talk.view()?.state).toBe('failed');
    await vi.advanceTimersByTimeAsync(4_000);
    expect(r.talk.view()).toBeNull();
  });

  it('a session request slower than 15 s is cancelled', async () => {
    const r = rig();
    let aborted = false;
    r.session = (_b, signal) => new Promise((_res, rej) => signal?.addEventListener('abort', () => ((aborted = true), rej(new Error('aborted')))));
    r.talk.doubleTap({ at: Date.now() });
    await vi.advanceTimersByTimeAsync(15_000);
    expect(aborted).toBe(true);
    expect(r.call()).toMatchObject({ how: 'stuck', stuck: 'session' });
  });

  it.each<[string, (r: Rig) => void, string]>([
    ['offer_state says a recording runs', (r) => r.native.set('offer_state', () => ({ recording: true })), 'recording'],
    ['offer_state fails', (r) => r.native.set('offer_state', () => Promise.reject(new Error('no'))), 'recording'],
    ['the page knows a recording', (r) => void (r.state.recording = true), 'recording'],
    ['the session fails', (r) => void (r.session = () => Promise.reject(new Error('HTTP 502'))), 'failed'],
  ])('%s: ends with %s before the session', async (_name, set, how) => {
    const r = rig();
    set(r);
    r.talk.doubleTap({ at: Date.now() });
    await flush();
    expect(r.call()).toMatchObject({ how });
    expect(r.named('linux_talk_answer')).toEqual([]);
  });

  it('a recording started meanwhile ends it', async () => {
    const r = rig();
    await connected(r);
    r.talk.recordingStarted();
    await flush();
    expect(r.call()).toMatchObject({ how: 'recording', connected: true });
    expect(r.pill.at(-1)).toMatchObject({ state: 'off' });
  });

  it('30 s of quiet end it, but a running tool holds it open', async () => {
    const r = rig();
    let finish!: (v: unknown) => void;
    r.tools.set('slow_search', () => new Promise((res) => (finish = res)));
    await connected(r);
    r.message({ type: 'session.output_transcript.delta' });
    await vi.advanceTimersByTimeAsync(10_000);
    r.toolCall('slow_search', {});
    await vi.advanceTimersByTimeAsync(60_000);
    expect(r.talk.conversationOpen()).toBe(true);
    finish({ ok: true });
    await vi.advanceTimersByTimeAsync(29_750);
    expect(r.talk.conversationOpen()).toBe(true);
    await vi.advanceTimersByTimeAsync(250);
    expect(r.talk.conversationOpen()).toBe(false);
    expect(r.call()).toMatchObject({ how: 'quiet', idle_max_ms: 30_000 });
  });

  it('the session time limit ends it', async () => {
    const r = rig();
    r.session = () => ({ sdp: ANSWER, maxSeconds: 5 });
    r.talk.doubleTap({ at: Date.now(), talk: 'push_to_talk' });
    await flush();
    r.event('open');
    r.message({ type: 'session.started' });
    await vi.advanceTimersByTimeAsync(5_000);
    expect(r.call()).toMatchObject({ how: 'limit', seconds: 5 });
  });

  it('a tool output over the limit goes as the delivery-limit note', async () => {
    const r = rig();
    r.tools.set('read_notes', () => ({ ok: true, output: 'é'.repeat(MESSAGE_LIMIT / 2) }));
    await connected(r);
    r.toolCall('read_notes', {}, 'c9');
    await flush();
    expect(r.sent()).toEqual([output('c9', TOO_LARGE_OUTPUT), CREATE]);
    const bytes = new TextEncoder().encode(JSON.stringify(output('c9', 'é'.repeat(MESSAGE_LIMIT / 2)))).length;
    expect(r.reports).toEqual([['hey_nupi_send', 'Voice message exceeded its delivery limit', { bytes, tool_notice: true }]]);
    expect(r.talk.conversationOpen()).toBe(true);
  });

  it('another message over the limit ends it as failed', async () => {
    const r = rig();
    r.talk.request(`hey nupi ${'a'.repeat(MESSAGE_LIMIT)}`, 'en', Date.now(), false);
    await flush();
    r.event('open');
    r.message({ type: 'session.started' });
    await flush();
    expect(r.sent()).toEqual([]);
    expect(r.reports[0]).toMatchObject(['hey_nupi_send', 'Voice message exceeded its delivery limit', { tool_notice: false }]);
    expect(r.call()).toMatchObject({ how: 'failed' });
    expect(r.pill.at(-1)).toMatchObject({ state: 'failed' });
  });

  it.each<[string, (r: Rig) => void, string]>([
    ['the helper reports an error', (r) => r.event('error', 'ice failed'), 'failed'],
    ['the helper closes', (r) => r.event('closed'), 'closed'],
    ['the key is pressed', (r) => void r.talk.endBy('key'), 'key'],
    ['the trigger is let go', (r) => r.talk.released(), 'released'],
    ['another account signs in', (r) => ((r.state.user = 'u2'), r.talk.accountChanged()), 'account'],
  ])('%s ends it with %s', async (_name, act, how) => {
    const r = rig();
    await connected(r, { talk: 'push_to_talk' });
    act(r);
    await flush();
    expect(r.call()).toMatchObject({ how, talk: 'push_to_talk' });
    expect(r.named('linux_talk_close')).toEqual([{ id: ID }]);
  });

  it('a rejected send ends it as failed', async () => {
    const r = rig();
    r.native.set('linux_talk_send', () => Promise.reject(new Error('channel closed')));
    r.talk.doubleTap({ at: Date.now() });
    await flush();
    r.event('open');
    r.message({ type: 'session.started' });
    await flush();
    expect(r.reports).toEqual([['hey_nupi_send', 'channel closed', undefined]]);
    expect(r.call()).toMatchObject({ how: 'failed', connected: true });
  });
});

describe('tools and confirmations', () => {
  it('a destructive tool needs a fresh yes every time', async () => {
    const r = rig();
    await connected(r);
    r.toolCall('delete_meeting', { id: 'm1' }, 'a');
    await flush();
    r.toolCall('prepare_delete_meeting', { id: 'm1' }, 'b');
    await flush();
    r.toolCall('ask_to_confirm', { question: `Delete the meeting? ${'x'.repeat(200)}` }, 'c');
    await flush();
    expect(r.pill.at(-1)).toEqual({ state: 'confirm', question: `Delete the meeting? ${'x'.repeat(140)}`, destroys: true, talk: 'hands_free' });
    r.talk.answer(true);
    await flush();
    r.toolCall('delete_meeting', { id: 'm1' }, 'd');
    await flush();
    r.toolCall('delete_meeting', { id: 'm1' }, 'e');
    await flush();
    expect(r.posts.filter(([, b]) => b.name === 'delete_meeting')).toHaveLength(1);
    expect(r.sent()).toEqual([
      output('a', { ok: false, error: CONFIRM_FIRST }), CREATE,
      output('b', { ok: true, done: 'prepare_delete_meeting' }), CREATE,
      output('c', { ok: true, shown: 'the yes/no card is on screen; wait for their answer' }), CREATE,
      userText('Yes'), CREATE,
      output('d', { ok: true, done: 'delete_meeting' }), CREATE,
      output('e', { ok: false, error: CONFIRM_FIRST }), CREATE,
    ]);
  });

  it.each<[string, string, boolean | 'spoke', string | null, string | null]>([
    ['no in English', 'en', false, 'No', SAID_NO],
    ['yes in Bulgarian', 'bg', true, 'Да', null],
    ['no in Bulgarian', 'bg', false, 'Не', SAID_NO],
    ['speech after the question counts as an answer', 'en', 'spoke', null, null],
  ])('%s', async (_name, language, yes, said, refused) => {
    const r = rig();
    await connected(r, { language });
    r.toolCall('ask_to_confirm', { question: 'Send the notes?' });
    await flush();
    if (yes === 'spoke') r.message({ type: 'session.input_transcript.delta', delta: 'sure' });
    else r.talk.answer(yes);
    await flush();
    expect(r.talk.view()?.state).toBe(yes === 'spoke' ? 'confirm' : 'checking');
    r.calls.splice(0);
    r.toolCall('send_notes', {}, 's');
    await flush();
    const sent = r.sent();
    if (said !== null) expect(r.named('linux_talk_send').length).toBeGreaterThan(0);
    expect(sent[0]).toEqual(output('s', refused === null ? { ok: true, done: 'send_notes' } : { ok: false, error: refused }));
    if (said !== null) {
      // The spoken answer went before the tool call.
      const r2 = rig();
      await connected(r2, { language });
      r2.toolCall('ask_to_confirm', { question: 'q' });
      await flush();
      r2.talk.answer(yes === true);
      await flush();
      expect(r2.sent().slice(-2)).toEqual([userText(said), CREATE]);
    }
  });

  it.each<[string, string, unknown, (r: Rig) => void, unknown, (r: Rig) => void]>([
    ['typing that landed', 'type_at_cursor', { text: 'hello' }, () => {}, { ok: true, typed: true }, (r) => expect(r.typed).toEqual(['hello'])],
    ['typing with nothing focused', 'type_at_cursor', { text: 'hello' }, (r) => void (r.state.typeOutcome = 'card'), { ok: true, typed: false, note: NO_KEYBOARD }, () => {}],
    ['typing nothing', 'type_at_cursor', { text: '' }, () => {}, { ok: false, error: 'no text to type' }, (r) => expect(r.typed).toEqual([])],
    ['a recording', 'start_recording', {}, () => {}, { ok: true, recording: 'started on this computer' }, (r) => expect(r.named('pill_record')).toEqual([{ fromVoice: true }])],
    ['the ask screen', 'open_ask', { question: 'Who came?' }, () => {}, { ok: true, shown: 'Питай нупи is open on screen' }, (r) => (expect(r.asked).toEqual(['Who came?']), expect(r.named('pill_open')).toHaveLength(1))],
    ['a failing computer tool', 'start_recording', {}, (r) => r.native.set('pill_record', () => Promise.reject(new Error('no pill'))), { ok: false, error: 'no pill' }, (r) => expect(r.reports[0]![0]).toBe('hey_nupi_tool')],
    ['a failing server tool', 'find', {}, (r) => r.tools.set('find', () => Promise.reject(new Error('HTTP 500'))), { ok: false, error: 'HTTP 500' }, () => {}],
  ])('%s', async (_name, tool, args, set, want, check) => {
    const r = rig();
    set(r);
    await connected(r);
    r.toolCall(tool, args, 't');
    await flush();
    expect(r.sent()).toEqual([output('t', want), CREATE]);
    check(r);
    const ok = (want as { ok: boolean }).ok;
    expect(r.usage.find(([n]) => n === 'hey_nupi_tool')?.[1]).toMatchObject({ tool, ok });
  });

  it('bad tool arguments count as none', async () => {
    const r = rig();
    await connected(r);
    r.message({ type: 'response.event', event: { type: 'response.output_item.done', item: { type: 'function_call', name: 'find', arguments: '{bad', call_id: 'z' } } });
    await flush();
    expect(r.posts.at(-1)![1]).toMatchObject({ name: 'find', arguments: {} });
  });

  it('end_conversation waits for the assistant to stop speaking', async () => {
    const r = rig();
    await connected(r);
    r.event('level', { level: 0.2, output: true });
    expect(r.talk.view()?.state).toBe('speaking');
    r.toolCall('end_conversation', {});
    await vi.advanceTimersByTimeAsync(1_000);
    r.event('level', { level: 0.2, output: true });
    await vi.advanceTimersByTimeAsync(1_000);
    expect(r.talk.conversationOpen()).toBe(true);
    r.event('level', { level: 0, output: true });
    await vi.advanceTimersByTimeAsync(800);
    r.event('level', { level: 0, output: true });
    expect(r.talk.view()?.state).toBe('listening');
    await vi.advanceTimersByTimeAsync(300);
    expect(r.call()).toMatchObject({ how: 'model' });
  });

  it('a server tool after the account changed ends the conversation', async () => {
    const r = rig();
    await connected(r);
    r.state.user = 'u2';
    r.toolCall('find', {});
    await flush();
    expect(r.posts.filter(([n]) => n === 'heyTool')).toEqual([]);
    expect(r.call()).toMatchObject({ how: 'account' });
  });

  it('late answers of an ended conversation change nothing', async () => {
    const r = rig();
    let finish!: (v: unknown) => void;
    r.tools.set('find', () => new Promise((res) => (finish = res)));
    await connected(r);
    r.toolCall('find', {});
    await flush();
    r.talk.endBy('person');
    finish({ ok: true });
    r.message({ type: 'session.started' });
    await flush();
    expect(r.sent()).toEqual([]);
    expect(r.pill.at(-1)).toMatchObject({ state: 'off' });
  });
});

describe('step watch and quiet clock', () => {
  it('records steps in time, hands late answers on, and watches one step at a time', async () => {
    const w = new StepWatch(() => Date.now());
    const late: unknown[] = [];
    let tripped = 0;
    await vi.advanceTimersByTimeAsync(50);
    const slow = w.run('slow', 100, new Promise((res) => setTimeout(() => res('late'), 150)), { trip: () => tripped++, late: (v) => late.push(v) });
    const caught = slow.catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(150);
    const err = (await caught) as StepStuck;
    expect([err.name, err.step, err.limitMs, tripped, late]).toEqual(['StepStuck', 'slow', 100, 1, ['late']]);
    const fast = w.run('fast', 100, new Promise((res) => setTimeout(res, 30)));
    await vi.advanceTimersByTimeAsync(30);
    await fast;
    const stuck: string[] = [];
    w.watch('a', 100, (e) => stuck.push(e.step));
    w.watch('b', 100, (e) => stuck.push(e.step));
    await vi.advanceTimersByTimeAsync(40);
    w.mark('b');
    w.mark('b');
    await vi.advanceTimersByTimeAsync(200);
    expect(stuck).toEqual([]);
    w.watch('c', 10, (e) => stuck.push(e.step));
    expect(w.pause('c')).toBe(true);
    expect(w.pause('c')).toBe(false);
    w.stop();
    w.watch('d', 10, (e) => stuck.push(e.step));
    await vi.advanceTimersByTimeAsync(20);
    expect(stuck).toEqual([]);
    expect(w.fields()).toEqual({ ms_fast: 30, ms_b: 40 });
  });

  it('counts the longest idle stretch outside tools', () => {
    const q = new QuietClock(0);
    q.activity(5_000);
    q.toolStart(6_000);
    expect(q.quiet(100_000)).toBe(false);
    q.toolEnd(100_000);
    q.toolEnd(100_000);
    expect([q.busy, q.quiet(129_999), q.quiet(130_000), q.idleMax(107_000)]).toEqual([0, false, true, 7_000]);
    q.activity(120_000);
    expect(q.idleMax(121_000)).toBe(20_000);
  });
});
