// The time words the screens show, from the shared time-words module, with
// plain fallbacks for a text that module cannot give.
import { dayAndTime, dayWord, durationWords, groupByDay, timeOfDay, type DayGroup } from '../../core/time-words';
import { dayText, uiText } from '../../i18n/index';
import { localDayOf } from './day-turn';

function tried<T>(f: () => T, fallback: () => T): T {
  try {
    return f();
  } catch {
    return fallback();
  }
}

const pad = (n: number): string => String(n).padStart(2, '0');
const valid = (d: Date): boolean => !Number.isNaN(d.getTime());

export function timeText(iso: string | null): string {
  if (!iso) return '';
  return tried(
    () => timeOfDay(iso),
    () => {
      const d = new Date(iso);
      return valid(d) ? `${pad(d.getHours())}:${pad(d.getMinutes())}` : '';
    },
  );
}

export function dayHeading(day: string | null, now = new Date()): string {
  if (!day) return uiText('undated');
  return tried(
    () => dayWord(`${day}T12:00:00`, now),
    () => {
      const d = new Date(`${day}T12:00:00`);
      if (!valid(d)) return day;
      const sameDay = (a: Date, b: Date) => a.toDateString() === b.toDateString();
      if (sameDay(d, now)) return uiText('listToday');
      const y = new Date(now);
      y.setDate(now.getDate() - 1);
      if (sameDay(d, y)) return uiText('listYesterday');
      return d.getFullYear() === now.getFullYear() ? dayText(d.getDate(), d.getMonth()) : dayText(d.getDate(), d.getMonth(), d.getFullYear());
    },
  );
}

export function whenText(iso: string | null, now = new Date()): string {
  if (!iso) return '';
  return tried(
    () => dayAndTime(iso, now),
    () => {
      const d = new Date(iso);
      return valid(d) ? `${dayHeading(localDay(d), now)} ${timeText(iso)}` : '';
    },
  );
}

export function lengthText(sec: number | null): string {
  if (sec === null || sec <= 0) return '';
  return tried(
    () => durationWords(sec),
    () => (sec < 60 ? `${Math.round(sec)} s` : `${Math.round(sec / 60)} min`),
  );
}

export const localDay = localDayOf;

export function byDay<T>(items: readonly T[], timeOf: (item: T) => string | null): DayGroup<T>[] {
  return tried(
    () => groupByDay(items, timeOf),
    () => {
      const groups: DayGroup<T>[] = [];
      for (const it of items) {
        const t = timeOf(it);
        const d = t ? new Date(t) : null;
        const day = d && valid(d) ? localDay(d) : null;
        const last = groups[groups.length - 1];
        if (last && last.day === day) last.items.push(it);
        else groups.push({ day, items: [it] });
      }
      return groups;
    },
  );
}
