import { afterAll, describe, expect, it } from 'vitest';
import { clock, dayAndTime, dayWord, durationWords, groupByDay, isoDay, timeOfDay } from './time-words';

// Local days and times are read in one pinned zone, with a daylight-saving
// change in the range (29 March 2026 in Berlin).
const zoneBefore = process.env.TZ;
process.env.TZ = 'Europe/Berlin';
afterAll(() => {
  if (zoneBefore === undefined) delete process.env.TZ;
  else process.env.TZ = zoneBefore;
});

const NOW = new Date('2026-04-15T08:30:00Z'); // 10:30 local

describe('time words', () => {
  it.each([
    [0, '0 sec'],
    [-3, '0 sec'],
    [NaN, '0 sec'],
    [0.2, '1 sec'],
    [59.4, '59 sec'],
    [59.6, '60 sec'],
    [60, '1 min'],
    [89, '1 min'],
    [90, '2 min'],
    [7200, '120 min'],
  ])('durationWords(%s)', (s, want) => {
    expect(durationWords(s)).toBe(want);
  });

  it.each([
    [0, '00:00'],
    [5.9, '00:05'],
    [599, '09:59'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [36_061, '10:01:01'],
  ])('clock(%s)', (s, want) => {
    expect(clock(s)).toBe(want);
  });

  it('reads times of day and days in the local zone', () => {
    expect(timeOfDay('2026-04-15T06:05:00Z')).toBe('08:05');
    expect(timeOfDay('2026-01-15T06:05:00Z')).toBe('07:05');
    expect(timeOfDay('not a time')).toBe('');
    expect(isoDay('2026-04-14T22:30:00Z')).toBe('2026-04-15');
  });

  it('a meeting at 23:59 yesterday is "yesterday" with its time; the same date last year has the year and no time', () => {
    expect(dayAndTime('2026-04-14T21:59:00Z', NOW)).toBe('yesterday 23:59');
    expect(dayAndTime('2025-04-15T08:00:00Z', NOW)).toBe('15 Apr 2025');
    expect(dayAndTime('2026-04-15T00:10:00+02:00', NOW)).toBe('today 00:10');
    expect(dayAndTime('2026-04-13T23:59:00+02:00', NOW)).toBe('13 Apr 23:59');
  });

  it('counts calendar days, not 24-hour spans, across a clock change and the new year', () => {
    const afterChange = new Date('2026-03-30T00:30:00+02:00');
    expect(dayWord('2026-03-29T00:30:00+01:00', afterChange)).toBe('yesterday');
    expect(dayWord('2026-03-28T23:59:00+01:00', afterChange)).toBe('28 Mar');
    const newYear = new Date('2027-01-01T00:05:00+01:00');
    expect(dayAndTime('2026-12-31T23:59:00+01:00', newYear)).toBe('yesterday 23:59');
    expect(dayAndTime('2026-12-30T12:00:00+01:00', newYear)).toBe('30 Dec 2026');
  });

  it('groups by local day, newest first, items without a time last', () => {
    const items = [
      { id: 'a', at: '2026-04-14T21:59:00Z' },
      { id: 'b', at: 'broken' },
      { id: 'c', at: '2026-04-15T06:00:00Z' },
      { id: 'd', at: '2026-04-14T22:01:00Z' },
      { id: 'e', at: null },
      { id: 'f', at: '2026-04-14T08:00:00Z' },
    ];
    const groups = groupByDay(items, (i) => i.at);
    expect(groups.map((g) => [g.day, g.items.map((i) => i.id)])).toEqual([
      ['2026-04-15', ['c', 'd']],
      ['2026-04-14', ['a', 'f']],
      [null, ['b', 'e']],
    ]);
  });
});
