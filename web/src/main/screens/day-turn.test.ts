import { afterEach, describe, expect, it, vi } from 'vitest';
import { checkDay, onDayTurn } from './day-turn';

describe('day turn', () => {
  afterEach(() => vi.useRealTimers());

  it('tells its listeners once when the local date changes, and checks only while one listens', () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2026, 5, 1, 23, 59, 40));
    const heard: string[] = [];
    const off = onDayTurn((d) => heard.push(d));
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(30_000);
    vi.advanceTimersByTime(30_000);
    expect(heard).toEqual(['2026-06-02']);
    checkDay(new Date(2026, 5, 2, 8));
    expect(heard).toEqual(['2026-06-02']);
    off();
    expect(vi.getTimerCount()).toBe(0);
  });
});
