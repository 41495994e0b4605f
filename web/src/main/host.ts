// The main page's side of the native host: the desktop page platform
// record, the window globals it reads, and the start order of the flows,
// each step a hook that a flow fills in when it lands.
import type { PagePlatform } from '../core/platform';
import { page, textOf } from '../core/page-links';
import { invokeCommand, listenEvent } from '../shell/event';
import { buildAnalyticsKey } from '../core/usage';
import { windowAttention, type AttentionWhy } from './attention';
import { discardRecording, guardRecorder, live, rawRecorder, uploadRecording } from './recorder';

export const BUILD_ID = '0.2.302-3f2a9d22';

/** Linear level → 0..1 on a 60 dB scale. */
export function meterShare(level: number): number {
  if (!(level > 0)) return 0;
  const v = (20 * Math.log10(Math.min(1, level)) + 60) / 60;
  return Math.min(1, Math.max(0, v));
}

/** "Desktop · YYYY-MM-DD", the date in UTC. */
export function deviceName(now: Date = new Date()): string {
  return `Desktop · ${now.toISOString().slice(0, 10)}`;
}

export function surfaceFromAgent(ua: string): 'windows' | 'linux' | 'macos' {
  if (ua.includes('Windows')) return 'windows';
  if (ua.includes('Linux')) return 'linux';
  return 'macos';
}

/**
 * The API base: the build's, or a test build's run-time override (the
 * native side defines that global only in test builds).
 */
export function apiBaseSetting(built: string, globals: { __NUPI_TEST_API_BASE__?: unknown }, testBuild: boolean): string {
  const override = globals.__NUPI_TEST_API_BASE__;
  const base = testBuild && typeof override === 'string' && override !== '' ? override : built;
  return base.replace(/\/+$/, '');
}

// Build setting, defined by the page build (absent in the test servers).
declare const __NUPI_API_BASE__: string | undefined;

function builtApiBase(): string {
  return typeof __NUPI_API_BASE__ === 'string' ? __NUPI_API_BASE__ : '';
}

let callApp: { name: string; inCall: boolean; at: number } | null = null;

/** The meeting application seen in the last source list, kept 12 s. */
export function noteSources(list: ReadonlyArray<{ name: string; meetingApp: boolean; inCall: boolean }>, now = Date.now()): void {
  const app = list.find((s) => s.meetingApp);
  if (app) callApp = { name: app.name, inCall: app.inCall, at: now };
}

function freshCallApp(now = Date.now()): typeof callApp {
  return callApp && now - callApp.at <= 12_000 ? callApp : null;
}

/** Whether the meeting application is in a call; null when none was seen lately. */
export function inCallNow(now = Date.now()): boolean | null {
  return freshCallApp(now)?.inCall ?? null;
}

// A native notice goes with the window's request for attention: asked when
// it is posted, let go when it is withdrawn. The ask notice has no
// withdrawal, and a window already in front hears no focus that would let
// it go, so it is not asked then.
function withAttention(why: AttentionWhy, on: boolean, cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const front = why === 'ask' && typeof document !== 'undefined' && document.hasFocus();
  windowAttention().hold(why, on && !front);
  return invokeCommand(cmd, args);
}

export function buildPlatform(): PagePlatform {
  const ua = globalThis.navigator?.userAgent ?? '';
  const g = globalThis as { __NUPI_TEST_API_BASE__?: unknown };
  return {
    apiBase: apiBaseSetting(builtApiBase(), g, true),
    build: BUILD_ID,
    surface: surfaceFromAgent(ua),
    analytics: { key: buildAnalyticsKey() },
    recorder: {
      ...guardRecorder(rawRecorder),
      liveAssist: {
        ensure: (payload: Record<string, unknown>) => invokeCommand('plugin:capture|live_assist', { payload }),
        stop: (payload: Record<string, unknown>) => invokeCommand('plugin:capture|live_assist', { payload }),
      },
      noticeStatus: () => invokeCommand('notice_status'),
      requestNotices: () => invokeCommand('request_notices'),
    },
    allDay: {
      start: (payload: Record<string, unknown>) => invokeCommand('plugin:capture|start_all_day', { payload }),
      stop: (payload: Record<string, unknown>) => invokeCommand('plugin:capture|stop_all_day', { payload }),
      live: () => invokeCommand('plugin:capture|all_day_live'),
      status: () => invokeCommand('plugin:capture|all_day_status'),
      ack: (payload: Record<string, unknown>) => invokeCommand('plugin:capture|all_day_ack', { payload }),
    },
    upload: (id: string, c: unknown) => uploadRecording(id, c as Parameters<typeof uploadRecording>[1]),
    discard: (c: unknown) => discardRecording(c as Parameters<typeof discardRecording>[0]),
    live,
    meterShare,
    deviceName: () => deviceName(),
    desktopHere: true,
    preparePlayback: () => {},
    callApp: () => freshCallApp()?.name ?? null,
    inCall: () => inCallNow(),
    openExternal: (url: string) => invokeCommand('plugin:opener|open_url', { url, with: null }),
    opensScheme: (scheme: string) => invokeCommand('opens_scheme', { scheme }).catch(() => null),
    askNotice: {
      post: (id: string, title: string, body: string) => withAttention('ask', true, 'post_ask_notice', { id, title, body }),
    },
    stillNotice: {
      post: (title: string, body: string) => withAttention('still', true, 'post_still_notice', { title, body }),
      withdraw: () => withAttention('still', false, 'withdraw_still_notice').catch(() => {}),
    },
  };
}

// ---- start order -----------------------------------------------------------

export const START_STEPS = [
  'application',
  'crashReports',
  'liveAssistUpkeep',
  'recordPresses',
  'callOffers',
  'stuckNotice',
  'permissionHelper',
  'updates',
  'phoneCalls',
  'appMenu',
  'linuxInput',
  'dictation',
  'voiceKeys',
  'deliveryListeners',
  'dictationUploads',
  'pillDriver',
  'pillListeners',
  'secondCopy',
] as const;

export type StartStep = (typeof START_STEPS)[number];
export type StepHook = () => void | Promise<void>;

const hooks = new Map<StartStep, StepHook>();

/** A flow fills in its step. */
export function onStartStep(step: StartStep, hook: StepHook): void {
  hooks.set(step, hook);
}

/**
 * Runs every step in order. A step that fails is reported under its name
 * (one console line) and the next step runs; none ends the page.
 */
export async function runStartOrder(afterFirst: () => Promise<void> = async () => {}): Promise<StartStep[]> {
  const failed: StartStep[] = [];
  for (const step of START_STEPS) {
    const hook = hooks.get(step);
    if (hook) {
      try {
        await hook();
      } catch (err) {
        failed.push(step);
        page().report(`start_${step}`, err);
      }
    }
    if (step === START_STEPS[0]) await afterFirst();
  }
  return failed;
}

/**
 * Resolves once the frame after the current one was drawn, so the landing
 * screen is on screen before the later steps' work competes with it. A
 * hidden page draws no frames: it goes on at once, also when it is hidden
 * while it waits (closed to the tray at once, whose timers may sleep too),
 * and no page waits longer than `atMostMs`.
 */
export function afterNextPaint(atMostMs = 1000): Promise<void> {
  if (typeof requestAnimationFrame !== 'function' || typeof document === 'undefined') return Promise.resolve();
  if (document.visibilityState !== 'visible') return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      document.removeEventListener?.('visibilitychange', hidden);
      resolve();
    };
    const hidden = () => {
      if (document.visibilityState !== 'visible') done();
    };
    const timer = setTimeout(done, atMostMs);
    document.addEventListener?.('visibilitychange', hidden);
    requestAnimationFrame(() => requestAnimationFrame(done));
  });
}

/** Upload progress reaches the queue from the first moment the page runs. */
export function listenUploadReach(handle: (id: string, sent: unknown, total: unknown) => void): Promise<void> {
  return listenEvent<{ recordingId?: unknown; sent?: unknown; total?: unknown }>('nupi://upload-reach', (e) => {
    const p = e.payload ?? {};
    if (typeof p.recordingId === 'string') handle(p.recordingId, p.sent, p.total);
  }).then(
    () => undefined,
    (err: unknown) => page().report('upload_reach', err),
  );
}

/** For tests. */
export function resetHost(): void {
  hooks.clear();
  callApp = null;
}

export { textOf };
