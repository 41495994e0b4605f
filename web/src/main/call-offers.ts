// Call offers of the main page: while a meeting application is in a call,
// offer to record it, on the coming-up bar when the main window is in front
// and as a desktop notice when it is not. Every decision is a usage event.
import { choose, episodes, fitsApp, verdict, type CalendarMeeting, type OfferNote, type SoundSource, type Verdict } from '../core/call-episodes';
import { page } from '../core/page-links';
import { secondsSinceLoad } from '../core/usage';
import { uiText } from '../i18n/index';
import { invokeCommand, listenEvent } from '../shell/event';
import { noteSources } from './host';

export const POLL_EVERY_MS = 4000;
export const ACCOUNT_GONE = 'The offer’s account is no longer active';
export const ACCOUNT_CHANGED = 'The account changed before the offer could be accepted';

/** What the coming-up bar shows; null while it is hidden. */
export interface ComingUpBar {
  /** The sound source the offer is for. */
  id: string;
  appName: string;
  meeting: CalendarMeeting | null;
  /** The meeting title, or the application name and "looks like it is in a call". */
  text: string;
}

export type Where = 'bar' | 'notice' | 'card';

/**
 * What accepting asks of the router: open the recording screen; `start`
 * when a new recording is to begin (false: one already runs, only show it).
 */
export interface OpenRecord {
  meeting: CalendarMeeting | null;
  start: boolean;
  where: Where;
  app: string;
}

export interface CallOfferLinks {
  signedInUser(): string | null;
  offersOn(): boolean;
  mutedApps(): ReadonlyArray<{ id: string; name: string }>;
  /** Mutes an application; false when the list would not hold. */
  muteApp(app: { id: string; name: string }): boolean;
  calendarGeneration(): number;
  /** The calendar event happening now that has an online link. */
  currentMeeting(): Promise<CalendarMeeting | null>;
  openRecord(what: OpenRecord): void | Promise<void>;
  openSettings(): void;
  markMeetingTaken(meeting: CalendarMeeting): void;
  isLinux(): boolean;
  uuid(): string;
  setTick(f: () => void, ms: number): unknown;
  clearTick(t: unknown): void;
  now(): number;
}

const defaults: CallOfferLinks = {
  signedInUser: () => page().sessionUser(),
  offersOn: () => true,
  mutedApps: () => [],
  muteApp: () => false,
  calendarGeneration: () => 0,
  currentMeeting: async () => null,
  openRecord: () => {},
  openSettings: () => {},
  markMeetingTaken: () => {},
  isLinux: () => /Linux/.test(globalThis.navigator?.userAgent ?? '') && !/Android/.test(globalThis.navigator?.userAgent ?? ''),
  uuid: () => globalThis.crypto.randomUUID(),
  setTick: (f, ms) => setInterval(f, ms),
  clearTick: (t) => clearInterval(t as ReturnType<typeof setInterval>),
  now: () => Date.now(),
};

let links: CallOfferLinks = { ...defaults };

export function linkCallOffers(parts: Partial<CallOfferLinks>): void {
  links = { ...links, ...parts };
}

// ---- state ---------------------------------------------------------------------

/** Tokens of posted notices by source id: an answer counts only with the latest. */
const tokens = new Map<string, string>();
const tracker = episodes(
  (id) => void withdrawNotice(id),
  (id) => {
    if (bar?.id === id) hideBar();
  },
);
let pollNo = 0;
let trackerUser: string | null | undefined;
const skipLog = new Map<string, 0 | 1>();
let signedOutTold = false;
let comingUpTold = false;
let lastSources: SoundSource[] = [];
let sourceApp: string | null = null;
let bar: ComingUpBar | null = null;
const barListeners = new Set<(b: ComingUpBar | null) => void>();

const usage = (event: string, props: Record<string, unknown>): void => page().usage(event, props);
const appOf = (id: string): string => lastSources.find((s) => s.id === id)?.name ?? id;

function readSources(raw: unknown): SoundSource[] {
  if (!Array.isArray(raw)) return [];
  return raw
    .filter((x): x is Record<string, unknown> => x !== null && typeof x === 'object' && typeof (x as { id?: unknown }).id === 'string')
    .map((x) => ({
      id: x.id as string,
      name: typeof x.name === 'string' ? x.name : '',
      meetingApp: x.meetingApp === true,
      active: x.active === true,
      inCall: x.inCall === true,
      micOpen: x.micOpen === true,
    }));
}

// The native side watches the sound server and tells "nupi://sources-changed"
// after the first change since a read, so while it watches and has told
// nothing the last list still holds and no round trip is needed (each one
// wakes the web process and the program). A reader not yet told that it may
// rely on the watch asks to be; the list is read anew at least once a minute.
export const SOURCES_KEPT_MS = 60_000;
let watched = false;
let changed = true;
let readAt = 0;

/** The last list still holds: watched, no change told since it was read, not yet a minute old. */
function keptHolds(now: number): boolean {
  return watched && !changed && now - readAt < SOURCES_KEPT_MS;
}

async function sources(): Promise<SoundSource[]> {
  const now = links.now();
  if (keptHolds(now)) {
    noteSources(lastSources);
    return lastSources;
  }
  changed = false;
  let raw: unknown;
  try {
    raw = await invokeCommand('plugin:capture|list_sources', watched ? {} : { watch: true });
  } catch (err) {
    changed = true;
    throw err;
  }
  readAt = now;
  const list = readSources(raw);
  lastSources = list;
  noteSources(list);
  return list;
}

// A poll now would read the kept list, find no application using sound and
// change nothing: no episode, skip or bar is left to count down. Not started,
// since even its promises and lists keep the script engine's collector
// waking every few seconds on an idle desktop.
function nothingToPoll(): boolean {
  return keptHolds(links.now()) && lastSources.length === 0 && tracker.empty() && skipLog.size === 0 && bar === null;
}

function sourcesChanged(payload: { watching?: unknown } | null | undefined): void {
  watched = payload?.watching === true;
  changed = true;
}

async function offerState(): Promise<{ front: boolean; recording: boolean }> {
  const s = (await invokeCommand('offer_state')) as { front?: unknown; recording?: unknown } | null;
  return { front: s?.front === true, recording: s?.recording === true };
}

// ---- the bar -------------------------------------------------------------------

function tellBar(): void {
  for (const f of [...barListeners]) {
    try {
      f(bar);
    } catch (err) {
      page().report('coming_up_view', err);
    }
  }
}

function offerText(app: string, meeting: CalendarMeeting | null): string {
  if (meeting) return typeof meeting.title === 'string' && meeting.title.trim() !== '' ? meeting.title : uiText('offerUntitled');
  return `${app} ${uiText('inCall')}`;
}

function showBar(source: SoundSource, meeting: CalendarMeeting | null): void {
  if (bar && bar.id === source.id && bar.meeting === meeting) return;
  bar = { id: source.id, appName: source.name, meeting, text: offerText(source.name, meeting) };
  tellBar();
}

function hideBar(): void {
  if (bar === null) return;
  bar = null;
  tellBar();
}

export function barState(): ComingUpBar | null {
  return bar;
}

export function onBar(f: (bar: ComingUpBar | null) => void): () => void {
  barListeners.add(f);
  return () => barListeners.delete(f);
}

/** The bar's Record button. */
export async function barRecord(): Promise<void> {
  const b = bar;
  if (!b) return;
  const note = tracker.note(b.id) ?? { meeting: b.meeting, kind: b.meeting?.kind ?? null, account: trackerUser ?? null, calendar: links.calendarGeneration() };
  await accept(b.id, b.appName, note, 'bar');
}

/** The bar's close button. */
export function barDismiss(): void {
  const b = bar;
  if (!b) return;
  usage('call_offer_dismissed', { app: b.appName, where: 'bar' });
  tracker.settle(b.id);
  hideBar();
}

// ---- notices -------------------------------------------------------------------

async function postNotice(source: SoundSource, meeting: CalendarMeeting | null): Promise<boolean> {
  const token = links.uuid();
  tokens.set(source.id, token);
  try {
    const ok = await invokeCommand('linux_notice_post', {
      id: source.id,
      token,
      title: offerText(source.name, meeting),
      body: uiText('callNoticeBody'),
      record: uiText('recordMeeting'),
      dismiss: uiText('dismiss'),
    });
    if (ok !== true && tokens.get(source.id) === token) tokens.delete(source.id);
    return ok === true;
  } catch (err) {
    if (tokens.get(source.id) === token) tokens.delete(source.id);
    page().report('call_notice_linux', err, { app: source.name });
    return false;
  }
}

async function withdrawNotice(id: string): Promise<void> {
  if (!tokens.has(id)) return;
  tokens.delete(id);
  try {
    await invokeCommand('linux_notice_withdraw', { id });
  } catch (err) {
    page().report('call_notice_linux', err, { app: appOf(id), withdraw: 1 });
  }
}

// ---- the poll ------------------------------------------------------------------

function forgetAll(): void {
  tracker.forget();
  skipLog.clear();
  hideBar();
}

function logSkip(s: SoundSource, reason: string): void {
  if (skipLog.has(s.id)) return;
  skipLog.set(s.id, 0);
  usage('call_offer_skipped', { app: s.name, reason });
}

function ageSkipLog(inCall: ReadonlySet<string>): void {
  for (const [id, n] of [...skipLog]) {
    if (inCall.has(id)) skipLog.set(id, 0);
    else if (n === 0) skipLog.set(id, 1);
    else skipLog.delete(id);
  }
}

/** One poll (also run by the timer). */
export async function pollCallOffers(): Promise<void> {
  const n = ++pollNo;
  const stale = (): boolean => n !== pollNo;
  try {
    const list = await sources();
    if (stale()) return;
    const user = links.signedInUser();
    if (trackerUser !== undefined && user !== trackerUser) forgetAll();
    trackerUser = user;
    const enabled = links.offersOn() && user !== null;
    const inCall = list.filter((s) => s.inCall);
    const inCallIds = new Set(inCall.map((s) => s.id));
    ageSkipLog(inCallIds);
    tracker.poll(enabled ? inCallIds : []);
    if (!enabled) {
      if (user !== null) for (const s of inCall) logSkip(s, 'disabled');
      else if (inCall.length > 0 && !signedOutTold) {
        signedOutTold = true;
        usage('call_offer_signed_out', { app: inCall[0]!.name, calls: inCall.length, since_launch: secondsSinceLoad() });
      }
      hideBar();
      return;
    }
    const muted = new Set(links.mutedApps().map((m) => m.name));
    const candidates: SoundSource[] = [];
    for (const s of inCall) {
      if (muted.has(s.name)) logSkip(s, 'app_muted');
      else if (tracker.answered(s.id)) logSkip(s, tracker.counted(s.id) ? 'already_offered' : 'episode_settled');
      else candidates.push(s);
    }
    if (candidates.length === 0) {
      hideBar();
      return;
    }
    const gen = links.calendarGeneration();
    const unmatched = candidates.filter((c) => tracker.note(c.id)?.calendar !== gen);
    if (unmatched.length > 0) {
      const blanks = new Map<string, OfferNote>();
      for (const c of unmatched) {
        const blank: OfferNote = { meeting: null, kind: null, account: user, calendar: gen };
        tracker.jot(c.id, blank);
        blanks.set(c.id, blank);
      }
      const meeting = await links.currentMeeting().catch(() => null);
      for (const c of unmatched) {
        const fits = meeting !== null && fitsApp(meeting, c.name);
        tracker.keep(c.id, blanks.get(c.id), { meeting: fits ? meeting : null, kind: fits ? (meeting.kind ?? null) : null, account: user, calendar: gen });
      }
    }
    const [, state] = await Promise.all([invokeCommand('notice_status').catch(() => null), offerState()]);
    if (stale() || gen !== links.calendarGeneration() || !links.offersOn() || links.signedInUser() !== user) return;
    const verdicts = new Map<string, Verdict>();
    const remaining: SoundSource[] = [];
    for (const c of candidates) {
      const v = verdict(c, { recording: state.recording, front: state.front, told: tracker.told(c.id), mayInterrupt: true });
      if (v === 'recording') {
        tracker.settle(c.id);
        usage('call_offer_settled', { app: c.name, settled_by: 'recording', mic_open: c.micOpen, calls: inCall.length, trigger: 'audio' });
        continue;
      }
      verdicts.set(c.id, v);
      remaining.push(c);
    }
    const chosen = choose(remaining, (c) => tracker.note(c.id)?.meeting != null);
    if (!chosen) {
      hideBar();
      return;
    }
    for (const c of remaining) if (c !== chosen && !tracker.counted(c.id)) logSkip(c, 'another_call');
    const note = tracker.note(chosen.id);
    const meeting = note?.meeting ?? null;
    const v = verdicts.get(chosen.id)!;
    if (!tracker.counted(chosen.id)) {
      tracker.count(chosen.id);
      usage('call_offer_shown', {
        app: chosen.name,
        first_verdict: v,
        mic_open: chosen.micOpen,
        output_active: chosen.active,
        recent_mic_ms: null,
        trigger: 'audio',
        mic_already_open: chosen.micOpen,
        agreed: meeting !== null,
        meeting_kind: note?.kind ?? null,
        calls: inCall.length,
      });
    }
    showBar(chosen, meeting);
    if (v === 'bar') return;
    tracker.tell(chosen.id);
    // This system presents call offers as desktop notices; the call card is
    // not opened from the main page.
    const accepted = await postNotice(chosen, meeting);
    usage('call_notice_posted', { app: chosen.name, accepted, alerts: null, agreed: meeting !== null, mic_open: chosen.micOpen, recent_mic_ms: null, how: 'notice', focus_proof: null });
  } catch (err) {
    if (!comingUpTold) {
      comingUpTold = true;
      page().report('coming_up', err);
    }
  }
}

// ---- answers -------------------------------------------------------------------

interface NoticeAnswer {
  id?: unknown;
  token?: unknown;
  action?: unknown;
}

export async function noticeAnswered(a: NoticeAnswer): Promise<void> {
  const id = typeof a.id === 'string' ? a.id : '';
  const app = appOf(id);
  if (id === '' || typeof a.token !== 'string' || tokens.get(id) !== a.token || links.signedInUser() === null) {
    usage('call_notice_stale', { app, where: 'notice' });
    return;
  }
  tokens.delete(id);
  if (a.action === 'record') {
    await openFromNotice(id, app);
  } else if (a.action === 'dismiss') {
    pollNo++;
    tracker.settle(id);
    if (bar?.id === id) hideBar();
    usage('call_offer_dismissed', { app, where: 'notice' });
  }
}

async function openFromNotice(id: string, app: string): Promise<void> {
  const user = links.signedInUser();
  if (user === null || user !== trackerUser) return;
  if (!links.offersOn()) {
    usage('call_notice_off', { app });
    tracker.settle(id);
    return;
  }
  if (!(await sources()).some((s) => s.id === id && s.inCall)) {
    usage('call_notice_stale', { app });
    return;
  }
  const meeting = await links.currentMeeting().catch(() => null);
  if (!(await sources()).some((s) => s.id === id && s.inCall)) {
    usage('call_notice_stale', { app, after: 'diary' });
    return;
  }
  const fits = meeting !== null && fitsApp(meeting, app);
  await accept(id, app, { meeting: fits ? meeting : null, kind: fits ? (meeting.kind ?? null) : null, account: user, calendar: links.calendarGeneration() }, 'notice');
}

function skippedAnswered(app: string): void {
  usage('call_offer_skipped', { app, reason: 'offer_answered' });
}

/** Accepting an offer from the bar or a notice; fails when its account is no longer the signed-in one. */
async function accept(id: string, app: string, note: OfferNote, where: Where): Promise<void> {
  if (note.account !== links.signedInUser()) throw new Error(ACCOUNT_GONE);
  if (note.calendar !== links.calendarGeneration()) {
    skippedAnswered(app);
    return;
  }
  const state = await offerState();
  if (state.recording) {
    usage('call_notice_late', { app, where });
    tracker.settle(id);
    hideBar();
    await links.openRecord({ meeting: null, start: false, where, app });
    return;
  }
  if (note.account !== links.signedInUser()) throw new Error(ACCOUNT_CHANGED);
  const muted = links.mutedApps().some((m) => m.name === app);
  const shownElsewhere = where === 'bar' && bar?.id !== id;
  if (note.calendar !== links.calendarGeneration() || shownElsewhere || !links.offersOn() || muted || tracker.answered(id)) {
    skippedAnswered(app);
    return;
  }
  const meeting = note.meeting;
  usage('call_offer_accepted', { where, app, agreed: meeting !== null, trigger: 'audio' });
  tracker.settle(id);
  sourceApp = app;
  hideBar();
  try {
    if (meeting) links.markMeetingTaken(meeting);
    await links.openRecord({ meeting, start: true, where, app });
  } finally {
    sourceApp = null;
  }
}

// ---- resets and start ------------------------------------------------------------

/** A calendar change: forget the matching, settle the bar's offer, hide the bar. */
export function calendarInvalidated(): void {
  tracker.forgetNotes();
  if (bar && !tracker.answered(bar.id)) tracker.settle(bar.id);
  hideBar();
}

/** A change of sign-in: forget everything. */
export function signInChanged(): void {
  forgetAll();
  trackerUser = links.signedInUser();
}

/** The source application of the recording an offer started, while it starts. */
export function offerSourceApp(): string | null {
  return sourceApp;
}

/** Starts the poll and the answer listeners; the answer stops them. */
export async function startCallOffers(): Promise<() => void> {
  const unlisten: Array<() => void> = [];
  if (links.isLinux()) {
    unlisten.push(await listenEvent<NoticeAnswer>('nupi://linux-call-answer', (ev) => void noticeAnswered(ev.payload ?? {}).catch((err: unknown) => page().report('call_notice_answer', err))));
    unlisten.push(
      await listenEvent<{ why?: unknown }>('nupi://linux-notice-failed', (ev) => {
        const why = typeof ev.payload?.why === 'string' ? ev.payload.why : '';
        page().report('call_notice_linux_listener', new Error(why || 'the notice service failed'), { why });
      }),
    );
  }
  // Heard before the first read, so that no change is missed; unheard, every poll asks.
  unlisten.push(await listenEvent<{ watching?: unknown }>('nupi://sources-changed', (ev) => sourcesChanged(ev.payload)).catch(() => () => {}));
  void pollCallOffers();
  const tick = links.setTick(() => {
    if (!nothingToPoll()) void pollCallOffers();
  }, POLL_EVERY_MS);
  return () => {
    links.clearTick(tick);
    for (const f of unlisten) f();
  };
}

export function resetCallOffers(): void {
  tracker.forget();
  tokens.clear();
  skipLog.clear();
  barListeners.clear();
  bar = null;
  pollNo = 0;
  trackerUser = undefined;
  signedOutTold = false;
  comingUpTold = false;
  lastSources = [];
  watched = false;
  changed = true;
  readAt = 0;
  sourceApp = null;
  links = { ...defaults };
}

export type { OfferNote, SoundSource };
