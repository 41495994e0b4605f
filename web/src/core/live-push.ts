// Live chunk push driver: while a meeting records, pushes what the file
// holds so far every 90 s (and when the window shows again), repeating
// within a run while the server is behind, and reports how it went.
import { BusyGuard } from './busy-guard';
import { page, textOf } from './page-links';
import { platform } from './platform';

export const CADENCE_MS = 90_000;
export const RUN_CALLS = 60;

export interface PushAnswer {
  sent: number;
  held: number;
  before: number;
  reach: number;
  resynced?: number;
  answer?: unknown;
  failed?: string;
}

export interface ControlAnswer {
  kind: 'stop' | 'keep';
  at: string;
}

interface Stats {
  id: string;
  attempts: number;
  parts: number;
  bytes: number;
  failures: number;
  resynced: number;
  pushes: number;
  aheadMax: number;
  firstHeld: { held: number; at: number } | null;
  lastHeld: { held: number; at: number } | null;
  lastAt: number | null;
  gapMax: number;
  firstLandedMs: number | null;
  startedMs: number;
  firstFailure: string | null;
  firstFailureAt: number | null;
  closed: boolean;
}

const guard = new BusyGuard('live_push', 30 * 60_000);
const removed = new Map<string, number>();
const handled: string[] = [];
let current: Stats | null = null;
let timer: ReturnType<typeof setInterval> | null = null;
let onVisible: (() => void) | null = null;
let controlHandler: ((id: string, answer: ControlAnswer) => boolean | Promise<boolean>) | null = null;

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function surfaceProps(): { surface: string; build: string } {
  const p = platform();
  return { surface: p.surface, build: p.build };
}

function aheadSec(s: Stats): number | null {
  if (!s.firstHeld || !s.lastHeld) return null;
  const grew = s.lastHeld.held - s.firstHeld.held;
  const took = s.lastHeld.at - s.firstHeld.at;
  if (grew <= 0 || took <= 0) return null;
  const rate = (grew * 1000) / took;
  return Math.round((s.aheadMax / rate) * 10) / 10;
}

function removedBefore(id: string, at: number): boolean {
  const r = removed.get(id);
  return r !== undefined && r <= at;
}

export function markRemoved(ids: readonly string[]): void {
  const now = page().now();
  for (const id of ids) removed.set(id, now);
  while (removed.size > 200) removed.delete(removed.keys().next().value!);
}

export function onControlAnswer(handler: ((id: string, answer: ControlAnswer) => boolean | Promise<boolean>) | null): void {
  controlHandler = handler;
}

async function handOn(id: string, answer: unknown): Promise<void> {
  if (answer === null || typeof answer !== 'object') return;
  const a = answer as { kind?: unknown; at?: unknown };
  if ((a.kind !== 'stop' && a.kind !== 'keep') || typeof a.at !== 'string' || a.at === '') return;
  const key = `${id}\n${a.at}`;
  if (handled.includes(key) || !controlHandler) return;
  let took = false;
  try {
    took = (await controlHandler(id, { kind: a.kind, at: a.at })) === true;
  } catch (err) {
    page().report('live_control', err);
  }
  if (!took || handled.includes(key)) return;
  handled.push(key);
  if (handled.length > 200) handled.shift();
}

/** One call; true when the run should go on. */
async function pushOnce(s: Stats): Promise<boolean> {
  const links = page();
  const now = links.now();
  s.attempts++;
  s.pushes++;
  if (s.lastAt !== null) s.gapMax = Math.max(s.gapMax, now - s.lastAt);
  s.lastAt = now;
  let a: PushAnswer | null = null;
  let failure: string | null = null;
  try {
    const raw = (await platform().live!.push(s.id)) as Record<string, unknown> | null;
    const r = raw ?? {};
    a = { sent: num(r.sent), held: num(r.held), before: num(r.before), reach: num(r.reach), resynced: num(r.resynced), answer: r.answer };
    if (typeof r.failed === 'string' && r.failed !== '') failure = r.failed;
  } catch (err) {
    failure = textOf(err);
  } finally {
    s.pushes--;
  }
  const at = links.now();
  if (a) {
    await handOn(s.id, a.answer);
    const hadParts = s.parts;
    s.parts += a.sent;
    s.resynced += a.resynced ?? 0;
    s.bytes = Math.max(s.bytes, a.reach);
    if (a.held > 0) {
      if (!s.firstHeld) s.firstHeld = { held: a.held, at };
      s.lastHeld = { held: a.held, at };
      s.aheadMax = Math.max(s.aheadMax, a.held - a.before);
    }
    if (s.parts > hadParts) {
      if (s.firstLandedMs === null) s.firstLandedMs = at;
      if (!s.closed) {
        links.usage('live_upload_part', {
          recording_id: s.id,
          parts: s.parts,
          bytes: s.bytes,
          ahead_bytes: Math.max(0, a.held - a.before),
          at_sec: Math.round((at - s.startedMs) / 1000),
          ...surfaceProps(),
        });
      }
    }
  }
  let goOn = false;
  if (failure !== null) {
    s.failures++;
    if (s.firstFailure === null) {
      s.firstFailure = failure;
      s.firstFailureAt = at;
      if (!s.closed && !removedBefore(s.id, at)) links.report('live_upload_push', new Error(failure), { recording_id: s.id });
    }
  } else if (a) {
    goOn = a.sent > 0 && a.reach < a.held;
  }
  if (s.closed) {
    links.usage('live_upload_late', {
      recording_id: s.id,
      failed: failure === null ? 0 : 1,
      removed: removed.has(s.id) ? 1 : 0,
      parts: s.parts,
      bytes: s.bytes,
      failures: s.failures,
      resynced: s.resynced,
      ahead_max_bytes: s.aheadMax,
      ahead_max_sec: aheadSec(s),
      held_bytes: s.lastHeld?.held ?? 0,
      ...surfaceProps(),
    });
  }
  return goOn;
}

/** One run: up to 60 calls while the server is behind. */
export async function pushRun(): Promise<number> {
  const s = current;
  if (!s || s.closed || !platform().live) return 0;
  const token = guard.take();
  if (token === null) return 0;
  let calls = 0;
  try {
    while (calls < RUN_CALLS) {
      calls++;
      const goOn = await pushOnce(s);
      guard.alive(token);
      if (!goOn || current !== s || s.closed) break;
    }
  } finally {
    guard.free(token);
  }
  return calls;
}

function quiet(): void {
  if (timer !== null) clearInterval(timer);
  timer = null;
  if (onVisible) globalThis.document?.removeEventListener?.('visibilitychange', onVisible);
  onVisible = null;
}

export function startLivePush(recordingId: string): void {
  if (!platform().live) {
    stopLivePush();
    return;
  }
  if (!current || current.id !== recordingId || current.closed) {
    stopLivePush();
    current = {
      id: recordingId,
      attempts: 0,
      parts: 0,
      bytes: 0,
      failures: 0,
      resynced: 0,
      pushes: 0,
      aheadMax: 0,
      firstHeld: null,
      lastHeld: null,
      lastAt: null,
      gapMax: 0,
      firstLandedMs: null,
      startedMs: page().now(),
      firstFailure: null,
      firstFailureAt: null,
      closed: false,
    };
  }
  quiet();
  const run = (): void => void pushRun().catch((err: unknown) => page().report('live_upload_push', err));
  onVisible = () => {
    if (globalThis.document?.visibilityState === 'visible') run();
  };
  globalThis.document?.addEventListener?.('visibilitychange', onVisible);
  timer = setInterval(run, CADENCE_MS);
  run();
}

export function stopLivePush(): void {
  quiet();
  const s = current;
  current = null;
  if (!s || s.closed) return;
  const links = page();
  if (s.attempts > 0) {
    links.usage('live_upload_finished', {
      recording_id: s.id,
      sends: s.attempts,
      parts: s.parts,
      bytes: s.bytes,
      failures: s.failures,
      resynced: s.resynced,
      unfinished: s.pushes,
      ahead_max_bytes: s.aheadMax,
      ahead_max_sec: aheadSec(s),
      ahead_is_floor: s.failures > 0 || s.pushes > 0,
      networks: null,
      held_bytes: s.lastHeld?.held ?? 0,
      first_landed_sec: s.firstLandedMs === null ? null : Math.round((s.firstLandedMs - s.startedMs) / 1000),
      cadence_sec: CADENCE_MS / 1000,
      cadence_where: 'webview',
      tick_gap_max_sec: Math.round(s.gapMax / 1000),
      ...surfaceProps(),
    });
  }
  s.closed = true;
}

export async function abandonLivePush(recordingId: string): Promise<void> {
  markRemoved([recordingId]);
  if (current?.id === recordingId) stopLivePush();
  const live = platform().live;
  if (!live) return;
  try {
    await live.abandon(recordingId);
  } catch (err) {
    page().report('live_upload_abandon', err, { recording_id: recordingId });
  }
}

/** The current recording's id (for the screen), or null. */
export function livePushId(): string | null {
  return current?.id ?? null;
}

/** For tests: forget everything. */
export function resetLivePush(): void {
  quiet();
  current = null;
  removed.clear();
  handled.length = 0;
  controlHandler = null;
}
