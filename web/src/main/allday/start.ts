// The all-day flow as the main page builds it.
import { page } from '../../core/page-links';
import { platform } from '../../core/platform';
import { profile } from '../../core/profile';
import type { StorageKey } from '../../core/keys';
import { readJson, readText, removeKey, writeJson } from '../../core/storage';
import { enqueueRecording } from '../../core/upload-queue';
import { apiCall } from '../../core/paths';
import { AllDay, type DayNotes } from './day';

/** The account asks for the all-day mode in its profile. */
export function wantsAllDay(): boolean {
  return profile()?.recordingMode === 'allDay';
}

function stored(id: string): boolean {
  const rows = readJson('nupi.pending');
  return Array.isArray(rows) && rows.some((r) => (r as { recordingId?: unknown } | null)?.recordingId === id);
}

function savedUid(key: 'nupi.desktop.mic' | 'nupi.desktop.output'): string | null {
  const v = readJson(key) as { uid?: unknown } | null;
  return v && typeof v.uid === 'string' ? v.uid : null;
}

/** Until the notes editor keeps timed lines for the day, the day has none. */
const noNotes: DayNotes = { lines: () => [], hasTimedLines: () => false };

export function buildAllDay(notes: DayNotes = noNotes, limitHours: () => number = () => 12): AllDay {
  const p = platform();
  const member = p.allDay as ConstructorParameters<typeof AllDay>[0]['allDay'];
  return new AllDay({
    allDay: member,
    enqueue: (id, capture, opts) => {
      enqueueRecording(id, capture as never, { owner: opts.owner, startedAt: opts.startedAt, title: opts.title, draft: opts.notes || undefined });
      return stored(id);
    },
    createMeeting: (body) => apiCall('recordings', 'POST', {}, { json: { ...body, surface: p.surface } }),
    account: () => page().sessionUser(),
    notes,
    store: {
      // The day's chosen name is plain text; the rest is JSON.
      read: (k) => (k.startsWith('nupi.allday.name:') ? readText(k as StorageKey) : readJson(k as StorageKey)),
      write: (k, v) => writeJson(k as StorageKey, v),
      remove: (k) => void removeKey(k as StorageKey),
    },
    limitHours,
    devices: () => ({ micUid: savedUid('nupi.desktop.mic'), outputUid: savedUid('nupi.desktop.output') }),
    heldFiles: () => false,
    usage: (e, props = {}) => page().usage(e, props),
    report: (k, err, facts) => page().report(k, err, facts),
    now: () => page().now(),
    build: p.build,
  });
}
