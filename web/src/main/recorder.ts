// The recorder member of the page platform record: the capture plug-in's
// recording commands as the shared core uses them, the current recording
// for live pushes, and the start guard that lets a stop cancel a start
// that is still opening the microphone.
import { tokenForRecording } from '../core/api';
import { page, textOf } from '../core/page-links';
import { platform } from '../core/platform';
import { micDeviceSetting, outputDeviceSetting, recordingLimitSetting } from '../core/settings';
import { uiLanguage } from '../i18n/index';
import { invokeCommand } from '../shell/event';
import { capture, type CaptureStatus, type OrphanFile, type StartAnswer, type StopAnswer } from './capture-commands';
import type { Capture } from '../core/upload-queue';

export const START_CANCELLED_OPENED = 'start cancelled — the microphone it opened was closed';
export const START_CANCELLED_NONE = 'start cancelled — no microphone was ever opened';
export const NOT_RECORDING = 'not recording';

export interface CurrentRecording {
  id: string;
  path: string;
}

let currentRec: CurrentRecording | null = null;
let lastMissing: { mic: unknown; output: unknown } | null = null;
const statusListeners = new Set<(s: CaptureStatus) => void>();

export function currentRecording(): CurrentRecording | null {
  return currentRec;
}

/** The pill driver (and others) hear every status answer. */
export function onRecorderStatus(f: (s: CaptureStatus) => void): () => void {
  statusListeners.add(f);
  return () => statusListeners.delete(f);
}

const round1 = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? Math.round(v * 10) / 10 : null);

/** What a stop hands to the upload queue. */
export function captureRecord(a: StopAnswer, build: string, ua: string): Capture {
  return {
    audio: a.path,
    fileDurationSec: a.fileDurationSec ?? 0,
    wallClockSec: a.wallClockSec ?? 0,
    pausedSec: a.pausedSec ?? 0,
    pauses: a.pauses ?? 0,
    sleptSec: a.sleptSec ?? 0,
    lostSec: a.lostSec ?? 0,
    interruptions: a.stalls ?? 0,
    restartAttempts: a.restarts ?? 0,
    mime: a.mime ?? 'audio/ogg',
    client: {
      build,
      ua,
      source: a.source ?? null,
      microphone: a.microphone ?? null,
      system: a.system ?? null,
      micBuffers: a.micBuffers ?? null,
      sysBuffers: a.sysBuffers ?? null,
      micMeanDb: round1(a.micMeanDb),
      micPeakDb: round1(a.micPeakDb),
      sysMeanDb: round1(a.sysMeanDb),
      sysPeakDb: round1(a.sysPeakDb),
    },
  };
}

export interface Orphan {
  path: string;
  name: string;
  bytes: number;
  modifiedAt: number;
  durationSec: number;
  mime: 'audio/ogg';
  unfinished: boolean;
  ended?: OrphanFile['ended'];
}

export interface Orphans {
  files: Orphan[];
  inventory: string[];
  retryInMs?: number;
}

function userAgent(): string {
  return globalThis.navigator?.userAgent ?? '';
}

export interface RawRecorder {
  start(id: string, ...ignored: unknown[]): Promise<StartAnswer>;
  status(): Promise<CaptureStatus>;
  orphans(): Promise<Orphans>;
  limit(order: Record<string, unknown>): Promise<unknown>;
  pause(): Promise<unknown>;
  resume(): Promise<unknown>;
  stop(): Promise<Capture>;
}

export const rawRecorder: RawRecorder = {
  async start(id) {
    const mic = micDeviceSetting.get();
    const out = outputDeviceSetting.get();
    const assist = startAssist?.(id);
    const payload = {
      meetingId: id,
      sourceId: null,
      microphone: true,
      system: true,
      micUid: mic?.uid ?? null,
      outputUid: out?.uid ?? null,
      limitSec: recordingLimitSetting.get() * 3600 + 60,
      ...(assist === undefined ? {} : { assist }),
    };
    const a = await capture('start_capture', { payload });
    if (a.devices?.micFellBack || a.devices?.outputFellBack) {
      page().usage('capture_device_fell_back', { mic: a.devices.micFellBack ? 1 : 0, output: a.devices.outputFellBack ? 1 : 0 });
    }
    currentRec = { id, path: a.path };
    lastMissing = null;
    return a;
  },
  async status() {
    const s = await capture('capture_status');
    if (s === null || typeof s !== 'object') throw new Error('the recorder gave no status');
    if (s.recording && s.meetingId && s.path) currentRec = { id: s.meetingId, path: s.path };
    if (s.recording && s.devices) {
      const now = { mic: s.devices.micMissing ?? null, output: s.devices.outputMissing ?? null };
      if (lastMissing && (now.mic !== lastMissing.mic || now.output !== lastMissing.output) && (now.mic || now.output)) {
        const why = [s.devices.micError, s.devices.outputError].filter((x): x is string => typeof x === 'string' && x !== '').join(' | ');
        page().report('capture_half_missing', new Error(why || 'a half is not recording'));
      }
      lastMissing = now;
    }
    for (const f of statusListeners) {
      try {
        f(s);
      } catch (err) {
        page().report('status_listener', err);
      }
    }
    return s;
  },
  async orphans() {
    const a = await capture('orphan_recordings');
    if (a === null || typeof a !== 'object') throw new Error('the orphan scan gave no answer');
    const files = (Array.isArray(a.files) ? a.files : [])
      .filter((f) => typeof f.durationSec === 'number' && f.durationSec > 0)
      .map((f): Orphan => {
        const o: Orphan = {
          path: f.path,
          name: f.name,
          bytes: f.bytes,
          modifiedAt: typeof f.modifiedAt === 'number' ? f.modifiedAt : Date.parse(f.modifiedAt),
          durationSec: f.durationSec!,
          mime: 'audio/ogg',
          unfinished: !f.sealed,
        };
        if (f.ended) o.ended = f.ended;
        return o;
      });
    const out: Orphans = { files, inventory: Array.isArray(a.inventory) ? a.inventory : [] };
    if (a.retryInMs) out.retryInMs = a.retryInMs;
    return out;
  },
  limit: (order) => capture('set_capture_limit', { payload: order }),
  pause: () => capture('pause_capture'),
  resume: () => capture('resume_capture'),
  async stop() {
    await invokeCommand('set_handover', { open: true }).catch(() => {});
    try {
      const a = await capture('stop_capture');
      currentRec = null;
      return captureRecord(a, platform().build, userAgent());
    } finally {
      setTimeout(() => void invokeCommand('set_handover', { open: false }).catch(() => {}), 0);
    }
  },
};

/** The live-assist order for a starting meeting (given by the live-assist flow). */
let startAssist: ((id: string) => unknown) | null = null;
export function setStartAssist(f: ((id: string) => unknown) | null): void {
  startAssist = f;
}

/**
 * A stop pressed while a start is still running cancels that start: the
 * start then rejects with a cancellation, and the stop either goes on to
 * close what the start opened or answers "not recording".
 */
export function guardRecorder<R extends RawRecorder>(r: R): R {
  let pending: { cancelled: boolean; settled: Promise<boolean> } | null = null;
  return {
    ...r,
    start(id: string, ...rest: unknown[]) {
      const run = r.start(id, ...rest);
      const mine = {
        cancelled: false,
        settled: run.then(
          () => true,
          () => false,
        ),
      };
      pending = mine;
      return run.then(
        (a) => {
          if (pending === mine) pending = null;
          if (mine.cancelled) throw START_CANCELLED_OPENED;
          return a;
        },
        (err: unknown) => {
          if (pending === mine) pending = null;
          if (mine.cancelled) throw START_CANCELLED_NONE;
          throw err;
        },
      );
    },
    async stop() {
      const p = pending;
      if (p) {
        p.cancelled = true;
        const opened = await p.settled;
        if (!opened) throw NOT_RECORDING;
      }
      return r.stop();
    },
  };
}

export const isStartCancelled = (err: unknown): boolean => {
  const t = textOf(err);
  return t === START_CANCELLED_OPENED || t === START_CANCELLED_NONE;
};

/** Request fields every native network command of a recording gets. */
function reqFor(recordingId: string, method: string): { apiBase: string; token: string; recordingId: string; lang: string } {
  return { apiBase: platform().apiBase, token: tokenForRecording(recordingId, method), recordingId, lang: uiLanguage };
}

export async function uploadRecording(recordingId: string, c: Capture): Promise<unknown> {
  const req = {
    ...reqFor(recordingId, 'POST'),
    path: c.audio,
    mime: c.mime ?? 'audio/ogg',
    singleFile: c.client?.origin === 'import',
    durationSec: c.fileDurationSec ?? 0,
    wallClockSec: c.wallClockSec ?? 0,
    interruptions: c.interruptions ?? 0,
    client: JSON.stringify(c.client ?? {}),
  };
  return invokeCommand('upload_recording', { req });
}

export function discardRecording(c: Capture): Promise<unknown> {
  return invokeCommand('discard_local', { path: c.audio });
}

export const live = {
  push(recordingId: string): Promise<unknown> {
    const cur = currentRec;
    if (!cur || cur.id !== recordingId) return Promise.resolve({ sent: 0, held: 0, before: 0, reach: 0 });
    return invokeCommand('push_live', { req: { ...reqFor(recordingId, 'POST'), path: cur.path } });
  },
  abandon(recordingId: string): Promise<unknown> {
    return invokeCommand('abandon_live', { req: { ...reqFor(recordingId, 'DELETE'), path: '' } });
  },
};

/** For tests. */
export function resetRecorder(): void {
  currentRec = null;
  lastMissing = null;
  statusListeners.clear();
  startAssist = null;
}
