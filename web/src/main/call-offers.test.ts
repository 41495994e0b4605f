import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge, type FakeBridge } from '../../tests/unit/fake-bridge';
import { linkPage, unlinkPage } from '../core/page-links';
import { ACCOUNT_GONE, POLL_EVERY_MS, barDismiss, barRecord, barState, calendarInvalidated, linkCallOffers, noticeAnswered, pollCallOffers, resetCallOffers, startCallOffers, type OpenRecord } from './call-offers';
import { inCallNow } from './host';
import type { CalendarMeeting } from '../core/call-episodes';

const zoom = (extra: Record<string, unknown> = {}) => ({ id: 'src-zoom', name: 'Zoom', meetingApp: true, active: true, inCall: true, micOpen: true, ...extra });
const slack = (extra: Record<string, unknown> = {}) => ({ id: 'src-slack', name: 'Slack', meetingApp: true, active: true, inCall: true, micOpen: true, ...extra });

let b: FakeBridge;
let usage: Array<[string, Record<string, unknown>]>;
let reports: string[];
let user: string | null;
let opened: OpenRecord[];
let muted: Array<{ id: string; name: string }>;
let meeting: CalendarMeeting | null;
let tokenNo: number;
let sources: unknown[];
let state: { front: boolean; recording: boolean };

const events = (name?: string) => usage.filter(([e]) => name === undefined || e === name);
const posts = () => b.named('linux_notice_post');

beforeEach(() => {
  b = installBridge();
  usage = [];
  reports = [];
  user = 'u-me';
  opened = [];
  muted = [];
  meeting = null;
  tokenNo = 0;
  sources = [zoom()];
  state = { front: false, recording: false };
  b.answer('plugin:capture|list_sources', () => sources);
  b.answer('offer_state', () => state);
  b.answer('notice_status', { value: { granted: true } });
  b.answer('linux_notice_post', { value: true });
  linkPage({ usage: (e, p) => void usage.push([e, p]), report: (a) => void reports.push(a) });
  linkCallOffers({
    signedInUser: () => user,
    offersOn: () => true,
    mutedApps: () => muted,
    currentMeeting: async () => meeting,
    openRecord: (w) => void opened.push(w),
    isLinux: () => true,
    uuid: () => `tok-${++tokenNo}`,
  });
});

afterEach(() => {
  resetCallOffers();
  unlinkPage();
  vi.unstubAllGlobals();
});

describe('call offers', () => {
  it('out of the front window: the bar shows and one notice goes out; a told app gets no second notice', async () => {
    await pollCallOffers();
    expect(barState()).toMatchObject({ id: 'src-zoom', text: 'Zoom looks like it is in a call' });
    expect(posts()).toEqual([{ id: 'src-zoom', token: 'tok-1', title: 'Zoom looks like it is in a call', body: 'Click to record the meeting.', record: 'Record the meeting', dismiss: 'Dismiss' }]);
    await pollCallOffers();
    await pollCallOffers();
    expect(posts()).toHaveLength(1);
    expect(events('call_offer_shown')).toHaveLength(1);
    expect(events('call_notice_posted')[0]![1]).toMatchObject({ app: 'Zoom', accepted: true, how: 'notice', alerts: null });
    expect(b.named('show_call_card')).toEqual([]);
  });

  it('with the main window in front the verdict is the bar: no notice', async () => {
    state = { front: true, recording: false };
    await pollCallOffers();
    expect(barState()?.id).toBe('src-zoom');
    expect(posts()).toEqual([]);
    expect(events('call_offer_shown')[0]![1]).toMatchObject({ first_verdict: 'bar' });
  });

  it('a matching calendar meeting names the offer', async () => {
    meeting = { id: 'ev1', title: 'Weekly sync', kind: 'zoom' };
    await pollCallOffers();
    expect(barState()?.text).toBe('Weekly sync');
    expect(posts()[0]!.title).toBe('Weekly sync');
  });

  it('two missed polls end the episode and withdraw its notice; one does not', async () => {
    await pollCallOffers();
    sources = [zoom({ inCall: false })];
    await pollCallOffers();
    expect(b.named('linux_notice_withdraw')).toEqual([]);
    await pollCallOffers();
    expect(b.named('linux_notice_withdraw')).toEqual([{ id: 'src-zoom' }]);
    expect(barState()).toBeNull();
  });

  it('a notice answer with a stale token only logs "call_notice_stale"', async () => {
    await pollCallOffers();
    await noticeAnswered({ id: 'src-zoom', token: 'tok-old', action: 'record' });
    expect(events().map(([e]) => e).slice(-1)).toEqual(['call_notice_stale']);
    expect(events('call_notice_stale')[0]![1]).toEqual({ app: 'Zoom', where: 'notice' });
    expect(opened).toEqual([]);
    expect(barState()?.id).toBe('src-zoom');
  });

  it('"record" on the notice accepts and starts a recording; the token is then spent', async () => {
    await pollCallOffers();
    await noticeAnswered({ id: 'src-zoom', token: 'tok-1', action: 'record' });
    expect(opened).toEqual([{ meeting: null, start: true, where: 'notice', app: 'Zoom' }]);
    expect(events('call_offer_accepted')[0]![1]).toEqual({ where: 'notice', app: 'Zoom', agreed: false, trigger: 'audio' });
    expect(barState()).toBeNull();
    await noticeAnswered({ id: 'src-zoom', token: 'tok-1', action: 'record' });
    expect(opened).toHaveLength(1);
  });

  it('"dismiss" on the notice settles the app: no more offers this episode', async () => {
    await pollCallOffers();
    await noticeAnswered({ id: 'src-zoom', token: 'tok-1', action: 'dismiss' });
    expect(events('call_offer_dismissed')[0]![1]).toEqual({ app: 'Zoom', where: 'notice' });
    await pollCallOffers();
    expect(barState()).toBeNull();
    expect(posts()).toHaveLength(1);
  });

  it('accepting while a recording already runs only opens the recording screen', async () => {
    state = { front: true, recording: false };
    await pollCallOffers();
    state = { front: true, recording: true };
    await barRecord();
    expect(opened).toEqual([{ meeting: null, start: false, where: 'bar', app: 'Zoom' }]);
    expect(events('call_notice_late')[0]![1]).toEqual({ app: 'Zoom', where: 'bar' });
    expect(events('call_offer_accepted')).toEqual([]);
  });

  it('an offer made for another account fails with its exact reason', async () => {
    state = { front: true, recording: false };
    await pollCallOffers();
    user = 'u-other';
    await expect(barRecord()).rejects.toThrow(ACCOUNT_GONE);
    expect(ACCOUNT_GONE).toBe('The offer\u2019s account is no longer active');
    expect(opened).toEqual([]);
  });

  it('a muted application is never offered; muting goes by name', async () => {
    muted = [{ id: 'another-id', name: 'Zoom' }];
    sources = [zoom(), slack({ micOpen: false })];
    await pollCallOffers();
    expect(barState()?.appName).toBe('Slack');
    await pollCallOffers();
    expect(events('call_offer_skipped').filter(([, p]) => p.reason === 'app_muted')).toEqual([['call_offer_skipped', { app: 'Zoom', reason: 'app_muted' }]]);
    expect(posts().map((p) => p.id)).not.toContain('src-zoom');
  });

  it('the bar\'s close button settles and hides; a calendar change hides the bar', async () => {
    state = { front: true, recording: false };
    await pollCallOffers();
    barDismiss();
    expect(barState()).toBeNull();
    await pollCallOffers();
    expect(barState()).toBeNull();
    sources = [slack()];
    await pollCallOffers();
    expect(barState()?.appName).toBe('Slack');
    calendarInvalidated();
    expect(barState()).toBeNull();
  });

  it('signed out: no offer and one "call_offer_signed_out" per launch', async () => {
    user = null;
    await pollCallOffers();
    await pollCallOffers();
    expect(barState()).toBeNull();
    expect(events('call_offer_signed_out')).toHaveLength(1);
    expect(posts()).toEqual([]);
  });

  it('a failing poll is reported once as "coming_up"; a refused notice leaves the offer on the bar', async () => {
    b.answer('plugin:capture|list_sources', { error: 'no sound server' });
    await pollCallOffers();
    await pollCallOffers();
    expect(reports).toEqual(['coming_up']);
    b.answer('plugin:capture|list_sources', () => sources);
    b.answer('linux_notice_post', { error: 'no notification daemon' });
    await pollCallOffers();
    expect(reports).toEqual(['coming_up', 'call_notice_linux']);
    expect(barState()?.id).toBe('src-zoom');
  });

  it('listens for notice answers over the bridge', async () => {
    const stop = await startCallOffers();
    await vi.waitFor(() => expect(posts()).toHaveLength(1));
    b.send('nupi://linux-call-answer', { id: 'src-zoom', token: 'tok-1', action: 'record' });
    await vi.waitFor(() => expect(opened).toHaveLength(1));
    b.send('nupi://linux-notice-failed', { why: 'daemon gone' });
    expect(reports).toContain('call_notice_linux_listener');
    stop();
  });
});

describe('call offers: sources under the native watch', () => {
  let tick: () => void = () => {};
  let now = 1_000_000;
  const reads = () => b.named('plugin:capture|list_sources');
  const idle = () => new Promise((r) => setTimeout(r, 0));
  const poll = async (advanceMs = POLL_EVERY_MS) => {
    now += advanceMs;
    vi.setSystemTime(now);
    tick();
    await idle();
  };

  beforeEach(() => {
    now = 1_000_000;
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(now);
    sources = [];
    linkCallOffers({ setTick: (f) => ((tick = f), 1), clearTick: () => {}, now: () => now });
  });

  it('asks every poll until told it is watched; then reads only after a told change, or once a minute', async () => {
    const stop = await startCallOffers();
    await idle();
    await poll();
    expect(reads()).toEqual([{ watch: true }, { watch: true }]);
    b.send('nupi://sources-changed', { watching: true });
    await poll();
    await poll();
    await poll();
    expect(reads()).toEqual([{ watch: true }, { watch: true }, {}]);
    // A call begins: told, read on the next poll and offered.
    sources = [zoom()];
    b.send('nupi://sources-changed', { watching: true });
    await poll();
    expect(reads()).toHaveLength(4);
    expect(barState()?.id).toBe('src-zoom');
    expect(posts()).toHaveLength(1);
    // Nothing told: the kept list still holds, the call stays one episode.
    await poll();
    await poll();
    expect(reads()).toHaveLength(4);
    expect(b.named('linux_notice_withdraw')).toEqual([]);
    // The call ends: the read after the change is one miss, the kept list the second.
    sources = [];
    b.send('nupi://sources-changed', { watching: true });
    await poll();
    expect(b.named('linux_notice_withdraw')).toEqual([]);
    await poll();
    expect(reads()).toHaveLength(5);
    expect(b.named('linux_notice_withdraw')).toEqual([{ id: 'src-zoom' }]);
    expect(barState()).toBeNull();
    // Quiet for a minute: read anew.
    for (let i = 0; i < 13; i++) await poll();
    expect(reads()).toHaveLength(5);
    await poll(8_000);
    expect(reads()).toHaveLength(6);
    stop();
  });

  it('a lost watch or a failed read makes every poll ask again', async () => {
    const stop = await startCallOffers();
    await idle();
    b.send('nupi://sources-changed', { watching: true });
    await poll();
    expect(reads()).toHaveLength(2);
    b.answer('plugin:capture|list_sources', { seq: [{ error: 'could not read Linux application activity' }, { value: [] }] });
    b.send('nupi://sources-changed', { watching: true });
    await poll();
    await poll();
    expect(reads()).toHaveLength(4);
    expect(reports).toEqual(['coming_up']);
    await poll();
    expect(reads()).toHaveLength(4);
    b.send('nupi://sources-changed', { watching: false });
    await poll();
    await poll();
    expect(reads().slice(4)).toEqual([{ watch: true }, { watch: true }]);
    stop();
  });

  it('the watch\'s kept list still feeds the meeting application the other features read', async () => {
    sources = [zoom({ inCall: false, micOpen: false })];
    const stop = await startCallOffers();
    await idle();
    b.send('nupi://sources-changed', { watching: true });
    await poll();
    for (let i = 0; i < 4; i++) await poll();
    expect(reads()).toHaveLength(2);
    expect(inCallNow()).toBe(false);
    stop();
  });

  afterEach(() => {
    vi.useRealTimers();
  });
});
