// What the still-recording watcher learns of the calendar: the end of the
// event the running recording belongs to, from what the page already holds
// (the meeting a call offer opened the recording for, and the stored
// meeting offers of the calendar). Nothing here reads the network.
import type { CalendarMeeting } from '../core/call-episodes';
import { OFFER_LEAD_MS, type OfferStore } from '../core/offers';

/** How far apart an offer's acceptance and the recording's start may lie and still be one meeting. */
export const TAKEN_WITHIN_MS = 2 * 60_000;

export interface TakenMeeting {
  meeting: CalendarMeeting;
  /** When the offer was accepted. */
  at: number;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/**
 * The end (ms) of the calendar event of a recording started at
 * `startedAtMs`, or null. The meeting an offer was accepted for wins; else
 * the stored event whose offer window (from its lead before the start to
 * its end) held the recording's start, the one starting nearest to it.
 */
export function recordingEventEnds(startedAtMs: number, taken: TakenMeeting | null, store: OfferStore): number | null {
  if (!finite(startedAtMs)) return null;
  if (taken && finite(taken.meeting.endsAt) && Math.abs(startedAtMs - taken.at) <= TAKEN_WITHIN_MS && taken.meeting.endsAt > startedAtMs) {
    return taken.meeting.endsAt;
  }
  let best: { startsAt: number; endsAt: number } | null = null;
  for (const e of Object.values(store)) {
    if (!(e.startsAt - OFFER_LEAD_MS <= startedAtMs && startedAtMs < e.endsAt)) continue;
    const d = Math.abs(e.startsAt - startedAtMs);
    if (best === null || d < Math.abs(best.startsAt - startedAtMs) || (d === Math.abs(best.startsAt - startedAtMs) && e.endsAt < best.endsAt)) best = e;
  }
  return best?.endsAt ?? null;
}
