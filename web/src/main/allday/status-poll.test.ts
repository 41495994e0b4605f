import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../../tests/unit/fake-storage';
import type { CaptureStatus } from '../capture-commands';
import { DayStatusPoll, STATUS_EVERY_MS, heardLine } from './status-poll';

beforeEach(() => {
  vi.stubGlobal('localStorage', new FakeStorage());
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const halves = (mic: boolean, sys: boolean, extra: Record<string, unknown> = {}) => ({ mic: true, sys: true, micLive: mic, sysLive: sys, ...extra });

describe('the heard-halves line', () => {
  it.each([
    [halves(true, true), 'Nupi hears the microphone and the computer\'s sound.'],
    [halves(true, false), 'Nupi hears only the microphone.'],
    [halves(false, true), 'Nupi hears only the computer\'s sound.'],
    [halves(false, false), 'Nupi hears neither the microphone nor the computer\'s sound.'],
    [halves(true, true, { sysSilent: true }), 'Nupi hears only the microphone.'],
    [halves(true, true, { mic: false }), 'Nupi hears only the computer\'s sound.'],
  ])('%j', (sources, text) => {
    expect(heardLine(sources)).toBe(text);
  });
  it('no sources, no line', () => {
    expect(heardLine(null)).toBeNull();
    expect(heardLine('x')).toBeNull();
  });
});

describe('the all-day status poll', () => {
  it('asks once a second after each answer, shows the halves and the switched devices, reports failures and stops', async () => {
    const answers: Array<CaptureStatus | Error> = [
      { recording: true, split: true, sources: halves(true, true), devices: { mic: 'Desk mic', micFellBack: false } },
      new Error('capture busy'),
      { recording: true, split: true, sources: halves(false, true), devices: { mic: 'Laptop mic', micFellBack: true } },
    ];
    const asked: number[] = [];
    const reports: Array<[string, unknown]> = [];
    const seen: Array<unknown> = [];
    let i = 0;
    const poll = new DayStatusPoll({
      status: async () => {
        asked.push(Date.now());
        const a = answers[Math.min(i++, answers.length - 1)]!;
        if (a instanceof Error) throw a;
        return a;
      },
      report: (k, e) => reports.push([k, e]),
      devices: (d) => seen.push(d?.mic ?? null),
    });
    const views: Array<string | null> = [];
    poll.onChange((v) => views.push(v.heard));
    const t0 = Date.now();
    poll.start();
    poll.start(); // a second start changes nothing
    await vi.advanceTimersByTimeAsync(0);
    expect(poll.view).toEqual({ heard: 'Nupi hears the microphone and the computer\'s sound.', devices: { mic: 'Desk mic', micFellBack: false } });
    await vi.advanceTimersByTimeAsync(STATUS_EVERY_MS);
    expect(reports).toEqual([['day_capture_status', new Error('capture busy')]]);
    await vi.advanceTimersByTimeAsync(STATUS_EVERY_MS);
    expect(poll.view.devices).toEqual({ mic: 'Laptop mic', micFellBack: true });
    expect(views).toEqual(['Nupi hears the microphone and the computer\'s sound.', 'Nupi hears only the computer\'s sound.']);
    expect(seen).toEqual(['Desk mic', 'Laptop mic']);
    expect(asked.map((t) => t - t0)).toEqual([0, STATUS_EVERY_MS, 2 * STATUS_EVERY_MS]);
    poll.stop();
    await vi.advanceTimersByTimeAsync(STATUS_EVERY_MS * 5);
    expect(asked).toHaveLength(3);
  });
});
