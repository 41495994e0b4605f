// The day summary as the native side answers it, read defensively: the
// page keeps only what it can use and drops closed meetings it cannot place.

export interface ClosedMeeting {
  id: string;
  path: string;
  startedAt: number;
  fileDurationSec: number;
  wallClockSec: number;
  pieces: number;
  rate?: number;
  closedBy?: string;
  route?: unknown;
  closedAt?: number;
  spans?: Array<[number, number]>;
  micTaken?: unknown;
}

export interface DayLogEntry {
  n: number;
  kind: 'switch' | 'outage' | 'fault';
  text?: string;
  [k: string]: unknown;
}

export interface DaySummary {
  running: boolean;
  stopping?: true;
  startedAt: number | null;
  stoppedAt: number | null;
  endedBy?: 'person' | 'killed' | 'limit';
  keptSec: number;
  silentSec: number;
  keptPieces: number;
  silentPieces: number;
  meetingsClosed: number;
  interruptions: number;
  restarts: number;
  holeSec: number;
  open?: { id: string; startedAt: number; pieces: number };
  closed: ClosedMeeting[];
  faults: unknown[];
  log: DayLogEntry[];
  logSeq: number;
  logId: string | null;
  unjournaled: string[];
  unjournaledCount: number;
  processId: number | null;
}

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const count = (v: unknown): number => num(v) ?? 0;

export function closedOf(list: unknown): ClosedMeeting[] {
  if (!Array.isArray(list)) return [];
  const out: ClosedMeeting[] = [];
  for (const raw of list) {
    if (!raw || typeof raw !== 'object') continue;
    const r = raw as Record<string, unknown>;
    const startedAt = num(r.startedAt);
    const fileDurationSec = num(r.fileDurationSec);
    const wallClockSec = num(r.wallClockSec);
    if (typeof r.id !== 'string' || typeof r.path !== 'string' || startedAt === null || fileDurationSec === null || wallClockSec === null) continue;
    const m: ClosedMeeting = { id: r.id, path: r.path, startedAt, fileDurationSec, wallClockSec, pieces: count(r.pieces) };
    if (num(r.rate) !== null) m.rate = r.rate as number;
    if (typeof r.closedBy === 'string') m.closedBy = r.closedBy;
    if (r.route !== undefined && r.route !== null) m.route = r.route;
    if (num(r.closedAt) !== null) m.closedAt = r.closedAt as number;
    if (Array.isArray(r.spans)) {
      m.spans = r.spans.filter((s): s is [number, number] => Array.isArray(s) && s.length === 2 && num(s[0]) !== null && num(s[1]) !== null);
    }
    if (r.micTaken !== undefined) m.micTaken = r.micTaken;
    out.push(m);
  }
  return out;
}

export function daySummary(v: unknown): DaySummary {
  const r = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  const ended = r.endedBy === 'person' || r.endedBy === 'killed' || r.endedBy === 'limit' ? r.endedBy : undefined;
  const open = r.open as Record<string, unknown> | null | undefined;
  const s: DaySummary = {
    running: r.running === true,
    startedAt: num(r.startedAt),
    stoppedAt: num(r.stoppedAt),
    keptSec: count(r.keptSec),
    silentSec: count(r.silentSec),
    keptPieces: count(r.keptPieces),
    silentPieces: count(r.silentPieces),
    meetingsClosed: count(r.meetingsClosed),
    interruptions: count(r.interruptions),
    restarts: count(r.restarts),
    holeSec: count(r.holeSec),
    closed: closedOf(r.closed),
    faults: Array.isArray(r.faults) ? r.faults : [],
    log: Array.isArray(r.log) ? (r.log.filter((e) => e && typeof e === 'object' && num((e as DayLogEntry).n) !== null) as DayLogEntry[]) : [],
    logSeq: count(r.logSeq),
    logId: typeof r.logId === 'string' ? r.logId : null,
    unjournaled: Array.isArray(r.unjournaled) ? r.unjournaled.filter((x): x is string => typeof x === 'string') : typeof r.unjournaled === 'string' ? [r.unjournaled] : [],
    unjournaledCount: count(r.unjournaledCount),
    processId: num(r.processId),
  };
  if (r.stopping === true) s.stopping = true;
  if (ended) s.endedBy = ended;
  if (open && typeof open.id === 'string' && num(open.startedAt) !== null) s.open = { id: open.id, startedAt: open.startedAt as number, pieces: count(open.pieces) };
  return s;
}

export interface DayLive {
  running: boolean;
  level: number;
  writtenSec: number;
  startedAt?: number;
  interrupted?: true;
}

export function dayLive(v: unknown): DayLive {
  const r = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  const level = num(r.level) ?? 0;
  const out: DayLive = { running: r.running === true, level: Math.min(1, Math.max(0, level)), writtenSec: Math.max(0, num(r.writtenSec) ?? 0) };
  if (num(r.startedAt) !== null) out.startedAt = r.startedAt as number;
  if (r.interrupted === true) out.interrupted = true;
  return out;
}

/** Where a meeting ends: its close, else its start plus its wall-clock length (ms). */
export function meetingEnd(m: ClosedMeeting): number {
  return m.closedAt ?? m.startedAt + m.wallClockSec * 1000;
}

/** The stretches of the day a meeting covers, in epoch ms. */
export function meetingSpans(m: ClosedMeeting): Array<[number, number]> {
  if (m.spans && m.spans.length > 0) return m.spans.map(([start, sec]) => [start, start + sec * 1000]);
  return [[m.startedAt, meetingEnd(m)]];
}
