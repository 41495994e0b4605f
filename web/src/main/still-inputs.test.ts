import { describe, expect, it } from 'vitest';
import type { OfferStore } from '../core/offers';
import { recordingEventEnds, type TakenMeeting } from './still-inputs';

const T = Date.parse('2026-03-02T10:00:00Z');
const min = 60_000;

describe('the calendar event of a recording', () => {
  const store: OfferStore = {
    standup: { startsAt: T - 30 * min, endsAt: T + 15 * min, offeredAt: T - 35 * min },
    review: { startsAt: T + 3 * min, endsAt: T + 60 * min },
    lunch: { startsAt: T + 2 * 3600_000, endsAt: T + 3 * 3600_000 },
  };
  const taken = (endsAt: unknown, at = T): TakenMeeting => ({ meeting: { title: 'Planning', endsAt: endsAt as number }, at });

  it.each<[string, number, TakenMeeting | null, OfferStore, number | null]>([
    ['the accepted offer\'s meeting wins', T, taken(T + 45 * min), store, T + 45 * min],
    ['an acceptance long before the start is another meeting', T, taken(T + 45 * min, T - 10 * min), store, T + 60 * min],
    ['an accepted meeting without an end falls back on the stored events', T, taken(Number.NaN), store, T + 60 * min],
    ['an accepted meeting that already ended is not this recording\'s', T, taken(T - min), store, T + 60 * min],
    ['of two events the one starting nearest the start', T, null, store, T + 60 * min],
    ['an event running since half an hour', T - 20 * min, null, store, T + 15 * min],
    ['a start more than the lead before the event is none of it', T + 2 * 3600_000 - 6 * min, null, store, null],
    ['a start within the lead belongs to it', T + 2 * 3600_000 - 4 * min, null, store, T + 3 * 3600_000],
    ['a start at an event\'s end is past it', T + 3 * 3600_000, null, store, null],
    ['no events', T, null, {}, null],
    ['an unknown start', Number.NaN, taken(T + 45 * min), store, null],
  ])('%s', (_, startedAt, t, s, ends) => {
    expect(recordingEventEnds(startedAt, t, s)).toBe(ends);
  });
});
