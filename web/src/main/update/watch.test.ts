import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { barModel } from './bar';
import { isIdle, watchUpdates, type WatchDeps } from './watch';

const idle = { recording: false, handover: false, window: 'closed', rustArmed: true, dictation: false, sealed: false };

function deps(over: Partial<WatchDeps> = {}) {
  const calls: string[] = [];
  const events: string[] = [];
  const reports: Array<[string, Record<string, unknown>]> = [];
  let holds: unknown = idle;
  let version: unknown = null;
  const bar = barModel();
  const d: WatchDeps = {
    idleHolds: async () => {
      calls.push('idle_holds');
      if (holds instanceof Error) throw holds;
      return holds;
    },
    bundleReplaced: async () => {
      calls.push('bundle_replaced');
      return version;
    },
    showWindow: async () => void calls.push('show_window'),
    requestRestart: async () => void calls.push('request_restart'),
    bar,
    texts: { ready: (v) => `Done. Relaunch Nupi to load ${v}.`, relaunch: 'Relaunch', failed: (v) => `Nupi could not restart itself. Quit Nupi and open it again to load ${v}.` },
    usage: (e) => void events.push(e),
    report: (k, _e, p) => void reports.push([k, p]),
    flush: async () => void calls.push('flush'),
    surface: 'linux',
    build: '0.2.302-3f2a9d22',
    ...over,
  };
  return {
    d,
    bar,
    calls,
    events,
    reports,
    set: (h: unknown, v: unknown) => {
      holds = h;
      version = v;
    },
  };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('idle', () => {
  it.each([
    [idle, true],
    [{ ...idle, window: 'open', rustArmed: false }, true],
    [{ ...idle, recording: true }, false],
    [{ ...idle, handover: true }, false],
    [{ ...idle, dictation: null }, false],
    [{ ...idle, sealed: undefined }, false],
    [null, false],
  ])('%j → %s', (h, want) => expect(isIdle(h)).toBe(want));
});

describe('the update watch', () => {
  it('looks first at 8 s, then every 60 s', async () => {
    const t = deps();
    const w = watchUpdates(t.d);
    await vi.advanceTimersByTimeAsync(7_999);
    expect(t.calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.calls).toEqual(['idle_holds', 'bundle_replaced']);
    await vi.advanceTimersByTimeAsync(59_999);
    expect(t.calls.length).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.calls.length).toBe(4);
    w.stop();
  });

  it('no bar while recording; the first pass after the recording and hand-over shows it', async () => {
    const t = deps();
    const w = watchUpdates(t.d);
    t.set({ ...idle, recording: true }, '0.2.303');
    await vi.advanceTimersByTimeAsync(8_000);
    t.set({ ...idle, handover: true }, '0.2.303');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(t.bar.current()).toBeNull();
    t.set(idle, '0.2.303');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(t.bar.current()?.text).toBe('Done. Relaunch Nupi to load 0.2.303.');
    expect(t.calls.filter((c) => c === 'show_window').length).toBe(1);
    expect(t.events).toEqual(['desktop_bundle_replaced']);
    w.stop();
  });

  it('a dismissed version is not offered again; a newer one is', async () => {
    const t = deps();
    const w = watchUpdates(t.d);
    t.set(idle, '0.2.303');
    await w.pass();
    t.bar.hide();
    await w.pass();
    expect(t.bar.current()).toBeNull();
    t.set(idle, '0.2.304');
    await w.pass();
    expect(t.bar.current()?.text).toContain('0.2.304');
    w.stop();
  });

  it('Relaunch flushes the usage queue before asking for the restart; a refusal shows its text', async () => {
    const t = deps({ requestRestart: () => Promise.reject('the program file is gone') });
    const w = watchUpdates(t.d);
    t.set(idle, '0.2.303');
    await w.pass();
    t.bar.current()?.button?.action();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.calls.slice(-1)).toEqual(['flush']);
    expect(t.events).toEqual(['desktop_bundle_replaced', 'desktop_update_restarted']);
    expect(t.bar.current()).toEqual({ text: 'Nupi could not restart itself. Quit Nupi and open it again to load 0.2.303.' });
    expect(t.reports.map((r) => r[0])).toEqual(['update_restart']);
    w.stop();
  });

  it('a failing idle_holds is reported once across passes until an offer', async () => {
    const t = deps();
    const w = watchUpdates(t.d);
    t.set(new Error('no answer'), null);
    await w.pass();
    await w.pass();
    expect(t.reports.map((r) => r[0])).toEqual(['linux_update_ready']);
    t.set(idle, '0.2.303');
    await w.pass();
    t.set(new Error('no answer'), null);
    await w.pass();
    expect(t.reports.map((r) => r[0])).toEqual(['linux_update_ready', 'linux_update_ready']);
    w.stop();
  });

  it('a pass still running is not started twice', async () => {
    let release: () => void = () => {};
    let asked = 0;
    const t = deps({
      idleHolds: () => {
        asked++;
        return new Promise((r) => (release = () => r({ ...idle, recording: true })));
      },
    });
    const w = watchUpdates(t.d);
    const a = w.pass();
    await w.pass();
    expect(asked).toBe(1);
    release();
    await a;
    void w.pass();
    expect(asked).toBe(2);
    w.stop();
  });
});
