// The page-wide words for durations, clock times and days, and the grouping
// of meetings by local day.
import { dayText, uiText } from '../i18n/index';

const two = (n: number): string => String(n).padStart(2, '0');

function toDate(v: string | Date | number | null | undefined): Date | null {
  if (v === null || v === undefined || v === '') return null;
  const d = v instanceof Date ? new Date(v.getTime()) : new Date(v);
  return Number.isFinite(d.getTime()) ? d : null;
}

/** "n min" from a minute on (rounded), else "n sec": at least 1 for any positive time. */
export function durationWords(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  if (s >= 60) return `${Math.round(s / 60)} ${uiText('min')}`;
  return `${s > 0 ? Math.max(1, Math.round(s)) : 0} ${uiText('sec')}`;
}

/** "m:ss"-style clock: "h:mm:ss" from an hour on, else "mm:ss". */
export function clock(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  return h > 0 ? `${h}:${two(m)}:${two(sec)}` : `${two(m)}:${two(sec)}`;
}

/** Local hours and minutes, "HH:MM" ("" for no valid time). */
export function timeOfDay(iso: string | Date | number): string {
  const d = toDate(iso);
  return d ? `${two(d.getHours())}:${two(d.getMinutes())}` : '';
}

const dayStart = (d: Date): number => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();

/** Calendar days from the date to now (0 today, 1 yesterday), counted on local dates. */
function daysBack(d: Date, now: Date): number {
  // Whole days between local midnights, safe across daylight-saving changes.
  return Math.round((dayStart(now) - dayStart(d)) / 86_400_000);
}

/** "today", "yesterday", else day and month (and the year when not this year). */
export function dayWord(date: string | Date | number, now: Date = new Date()): string {
  const d = toDate(date);
  if (!d) return '';
  const back = daysBack(d, now);
  if (back === 0) return uiText('today');
  if (back === 1) return uiText('yesterday');
  return dayText(d.getDate(), d.getMonth(), d.getFullYear() === now.getFullYear() ? undefined : d.getFullYear());
}

/** The day word and the time of day; a day word with a year stands alone. */
export function dayAndTime(date: string | Date | number, now: Date = new Date()): string {
  const d = toDate(date);
  if (!d) return '';
  const word = dayWord(d, now);
  return d.getFullYear() !== now.getFullYear() && daysBack(d, now) > 1 ? word : `${word} ${timeOfDay(d)}`;
}

/** The local date as "YYYY-MM-DD" ("" for no valid time). */
export function isoDay(date: string | Date | number): string {
  const d = toDate(date);
  return d ? `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}` : '';
}

export interface DayGroup<T> {
  /** The local day as "YYYY-MM-DD", or null for the items without a valid time. */
  day: string | null;
  items: T[];
}

/** Groups per local day, newest day first and newest first within a day; items without a valid time last. */
export function groupByDay<T>(items: readonly T[], timeOf: (item: T) => string | number | Date | null | undefined): DayGroup<T>[] {
  const timed: Array<{ item: T; at: number; day: string }> = [];
  const untimed: T[] = [];
  for (const item of items) {
    const d = toDate(timeOf(item));
    if (d) timed.push({ item, at: d.getTime(), day: isoDay(d) });
    else untimed.push(item);
  }
  // A stable sort keeps the given order among equal times.
  timed.sort((a, b) => b.at - a.at);
  const groups: DayGroup<T>[] = [];
  for (const t of timed) {
    const last = groups[groups.length - 1];
    if (last && last.day === t.day) last.items.push(t.item);
    else groups.push({ day: t.day, items: [t.item] });
  }
  if (untimed.length > 0) groups.push({ day: null, items: untimed });
  return groups;
}
