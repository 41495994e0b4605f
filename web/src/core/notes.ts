// Meeting notes: the line model, the local drafts that hold what was typed
// until the server has it, the owed notes sent late, the write request, and
// the merge of the server's lines with ours by their edit stamps.
import { ApiError, serialLane, statusOf } from './api';
import { page, textOf } from './page-links';
import { apiCall } from './paths';
import { readJson, writeJson } from './storage';

// ---- line model --------------------------------------------------------------

export interface LineEdit {
  writer: string;
  seq: number;
  seen: Record<string, number>;
}

export interface Line {
  id?: string;
  at: number | null;
  text: string;
  bookmark?: boolean;
  edit?: LineEdit;
}

export type TimelineKind = 'thoughts' | 'plain';

export interface MergeState {
  lines: Line[];
  /** Ids deleted here or elsewhere; their lines do not come back. */
  retired: Set<string>;
  /** What had been seen of each retired id when it was retired. */
  retiredSeen: Map<string, Record<string, number>>;
}

export interface Draft {
  id: string;
  at: number;
  text: string;
  lines: Line[];
  owed?: boolean;
  user?: string;
}

export interface OwedNote {
  id: string;
  text: string;
  lines: Line[];
  user?: string;
}

export const NO_BOOKMARK_TIME = 'No written-audio time for this bookmark';
export const WRITE_LIMIT_MS = 20_000;
export const DRAFT_AGE_MS = 30 * 24 * 3600_000;
export const DRAFT_KEEP = 20;

const notYet = (what: string): never => {
  throw new Error(`${what}: not yet`);
};

/** 32-bit FNV-1a over the UTF-16 code units. */
export function fnv1a(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

export function lineId(line: Pick<Line, 'at' | 'text'>, index: number): string {
  return notYet(`lineId ${line.text} ${index}`);
}

export function withIds(lines: readonly Line[]): Line[] {
  return notYet(`withIds ${lines.length}`);
}

export function timelineKind(lines: readonly Line[]): TimelineKind {
  return notYet(`timelineKind ${lines.length}`);
}

export function hasContent(text: string, lines: readonly Line[]): boolean {
  return notYet(`hasContent ${text} ${lines.length}`);
}

export function seenOf(line: Line): Record<string, number> {
  return notYet(`seenOf ${line.text}`);
}

export function joinSeen(a: Readonly<Record<string, number>>, b: Readonly<Record<string, number>>): Record<string, number> {
  return notYet(`joinSeen ${Object.keys(a).length} ${Object.keys(b).length}`);
}

export function emptyMergeState(lines: readonly Line[] = []): MergeState {
  return { lines: [...lines], retired: new Set(), retiredSeen: new Map() };
}

export function mergeLines(state: MergeState, incoming: readonly Line[]): MergeState {
  return notYet(`mergeLines ${state.lines.length} ${incoming.length}`);
}

export function rebaseLines(local: readonly Line[], base: readonly Line[], server: readonly Line[]): Line[] {
  return notYet(`rebaseLines ${local.length} ${base.length} ${server.length}`);
}

export function editLine(line: Line, text: string, writer: string, seq: number): Line {
  return notYet(`editLine ${line.text} ${text} ${writer} ${seq}`);
}

export function bookmarkLine(at: number, id: string, writer: string = id, seq = 1): Line {
  return notYet(`bookmarkLine ${at} ${id} ${writer} ${seq}`);
}

export function linesFromText(timeline: readonly Line[], text: string, at: number | null): Line[] {
  return notYet(`linesFromText ${timeline.length} ${text} ${at}`);
}

// ---- writer ids --------------------------------------------------------------

/** This page load's writer id: random per load, so two windows never share one. */
export function writerId(): string {
  return notYet('writerId');
}

/** The next sequence number of this page load's writer, from 1. */
export function nextSeq(): number {
  return notYet('nextSeq');
}

// ---- drafts ------------------------------------------------------------------

export function saveDraft(id: string, text: string, lines: readonly Line[]): void {
  notYet(`saveDraft ${id} ${text} ${lines.length}`);
}

export function draftOf(id: string): { text: string; timeline: Line[] } | null {
  return notYet(`draftOf ${id}`);
}

export function oweNotes(id: string, text: string, lines: readonly Line[], user?: string | null): void {
  notYet(`oweNotes ${id} ${text} ${lines.length} ${user}`);
}

export function owedNotes(): OwedNote[] {
  return notYet('owedNotes');
}

export function dropDrafts(...ids: string[]): void {
  notYet(`dropDrafts ${ids.length}`);
}

export function pruneDrafts(keep: readonly string[], now?: number): void {
  notYet(`pruneDrafts ${keep.length} ${now}`);
}

export function moveNotesOwner(from: string, to: string): number {
  return notYet(`moveNotesOwner ${from} ${to}`);
}

export function onNotesOwnerMoved(f: (from: string, to: string) => void): () => void {
  return notYet(`onNotesOwnerMoved ${typeof f}`);
}

// ---- the write ---------------------------------------------------------------

export interface WriteAnswer {
  notes?: string;
  thoughtsTimeline?: Line[];
  notesTimeline?: Line[];
  [k: string]: unknown;
}

export function writeNotes(meetingId: string, text: string, lines: readonly Line[], kind: TimelineKind = 'thoughts', plainWriteId?: string, token?: string): Promise<WriteAnswer> {
  return Promise.reject(new Error(`writeNotes ${meetingId} ${text} ${lines.length} ${kind} ${plainWriteId} ${token}: not yet`));
}

/** Writes every owed draft whose owner's token is held; see the upload pass. */
export function sendOwedNotes(): Promise<void> {
  return Promise.reject(new Error('sendOwedNotes: not yet'));
}

export function resetNotes(): void {
  // filled in with the module
}

// Kept for the bodies that land next.
void ApiError;
void serialLane;
void statusOf;
void page;
void textOf;
void apiCall;
void readJson;
void writeJson;
