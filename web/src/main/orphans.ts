// Adoption of recording files an earlier run left on disk: each becomes a
// queue row unless the queue already has it or it was uploaded or refused.
import { page } from '../core/page-links';
import {
  adoptEntry,
  entriesForPath,
  isFileDone,
  isQueuedOrDone,
  isUploading,
  repointRows,
  restoreFromInventory,
  setInventory,
  type QueueEntry,
} from '../core/upload-queue';
import type { Orphan, Orphans } from './recorder';

export const RESCANS = 2;

export interface OrphanDeps {
  orphans(): Promise<Orphans>;
  newId(): string;
  build: string;
  now(): number;
  schedule(run: () => void, ms: number): void;
  onAdopted?(): void;
}

/** The report line of a file found unfinished. */
export function unfinishedText(o: Orphan): string {
  const cause = o.ended?.cause || 'no_note';
  const detail = o.ended?.detail ? `: ${o.ended.detail}` : '';
  return `found unfinished on the disk at launch — the app ended mid-recording (${cause}${detail}); ${Math.round(o.durationSec)}s of audio, ${o.bytes} bytes, now queued`;
}

let allowance = RESCANS;
let lastEnd: number | null = null;
let running: Promise<number> | null = null;

/** The time the last unfinished recording ended, for the gap before the next. */
export function lastUnfinishedEnd(): number | null {
  return lastEnd;
}

export function adoptOrphans(deps: OrphanDeps): Promise<number> {
  if (running) return running;
  running = scan(deps).finally(() => (running = null));
  return running;
}

async function scan(deps: OrphanDeps): Promise<number> {
  const links = page();
  let found: Orphans;
  try {
    found = await deps.orphans();
  } catch (err) {
    links.report('orphan_scan', err);
    return 0;
  }
  setInventory(deps.now(), found.inventory);
  restoreFromInventory(found.inventory);
  let adopted = 0;
  for (const o of found.files) {
    const rows = entriesForPath(o.path);
    if (rows.length > 0) {
      if (rows.some((r) => isUploading(r.recordingId))) continue;
      repointRows(o.path, rows);
      continue;
    }
    if (isFileDone(o.path)) continue;
    const id = isQueuedOrDone(o.name) ? deps.newId() : o.name;
    const owner = links.ownerOf(o.name) ?? links.sessionUser();
    const e: QueueEntry = {
      recordingId: id,
      capture: {
        audio: o.path,
        fileDurationSec: o.durationSec,
        mime: o.mime,
        wallClockSec: o.durationSec,
        pauses: 0,
        interruptions: 0,
        client: { build: deps.build, adopted: true, bytes: o.bytes, modifiedAt: o.modifiedAt },
      },
      at: o.modifiedAt,
      startedAt: new Date(o.modifiedAt - o.durationSec * 1000).toISOString(),
      attempts: 0,
    };
    if (owner) {
      e.user = owner;
      links.recordOwner(id, owner);
    }
    adoptEntry(e);
    adopted++;
    if (o.unfinished) {
      links.report('orphan_unfinished', new Error(unfinishedText(o)), { recording_id: id });
      lastEnd = Math.max(lastEnd ?? 0, o.modifiedAt);
    }
  }
  if (found.retryInMs && found.retryInMs > 0) {
    if (allowance > 0) {
      allowance--;
      deps.schedule(() => void adoptOrphans(deps), found.retryInMs);
    }
  } else allowance = RESCANS;
  if (adopted > 0) deps.onAdopted?.();
  return adopted;
}

/** For tests. */
export function resetOrphans(): void {
  allowance = RESCANS;
  lastEnd = null;
  running = null;
}
