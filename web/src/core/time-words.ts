// The page-wide words for durations, clock times and days, and the grouping
// of meetings by local day.
import { dayText, uiText } from '../i18n/index';

const notYet = (what: string): never => {
  throw new Error(`${what}: not yet`);
};

export function durationWords(seconds: number): string {
  return notYet(`durationWords ${seconds}`);
}

export function clock(seconds: number): string {
  return notYet(`clock ${seconds}`);
}

export function timeOfDay(iso: string | Date | number): string {
  return notYet(`timeOfDay ${String(iso)}`);
}

export function dayWord(date: string | Date | number, now: Date = new Date()): string {
  return notYet(`dayWord ${String(date)} ${now.toISOString()}`);
}

export function dayAndTime(date: string | Date | number, now: Date = new Date()): string {
  return notYet(`dayAndTime ${String(date)} ${now.toISOString()}`);
}

export function isoDay(date: string | Date | number): string {
  return notYet(`isoDay ${String(date)}`);
}

export interface DayGroup<T> {
  /** The local day as "YYYY-MM-DD", or null for the items without a valid time. */
  day: string | null;
  items: T[];
}

export function groupByDay<T>(items: readonly T[], timeOf: (item: T) => string | number | Date | null | undefined): DayGroup<T>[] {
  return notYet(`groupByDay ${items.length} ${typeof timeOf}`);
}

void dayText;
void uiText;
