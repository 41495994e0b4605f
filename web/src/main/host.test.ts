import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge } from '../../tests/unit/fake-bridge';
import { linkPage, unlinkPage } from '../core/page-links';
import { listenEarly } from '../shell/event';
import {
  afterNextPaint,
  apiBaseSetting,
  deviceName,
  meterShare,
  onStartStep,
  resetHost,
  runStartOrder,
  surfaceFromAgent,
} from './host';

describe('host', () => {
  beforeEach(() => resetHost());
  afterEach(() => {
    unlinkPage();
    vi.unstubAllGlobals();
  });

  it.each([
    [0, 0],
    [-1, 0],
    [Number.NaN, 0],
    [0.001, 0],
    [0.01, 1 / 3],
    [1, 1],
    [2, 1],
  ])('meterShare(%s) = %s', (level, share) => {
    expect(meterShare(level)).toBeCloseTo(share, 10);
  });

  it.each([
    ['2026-03-01T23:30:00-05:00', 'Desktop · 2026-03-02'],
    ['2026-03-02T00:30:00+02:00', 'Desktop · 2026-03-01'],
    ['2026-12-31T23:59:59Z', 'Desktop · 2026-12-31'],
  ])('deviceName at %s is dated in UTC', (at, name) => {
    expect(deviceName(new Date(at))).toBe(name);
  });

  it('surfaces and the API base override, which only test builds take', () => {
    expect(surfaceFromAgent('Mozilla/5.0 (X11; Linux x86_64) AppleWebKit')).toBe('linux');
    expect(surfaceFromAgent('Mozilla/5.0 (Windows NT 10.0)')).toBe('windows');
    expect(surfaceFromAgent('Mozilla/5.0 (Macintosh)')).toBe('macos');
    expect(apiBaseSetting('https://api.example//', {}, false)).toBe('https://api.example');
    expect(apiBaseSetting('', { __NUPI_TEST_API_BASE__: 'http://127.0.0.1:5000/' }, true)).toBe('http://127.0.0.1:5000');
    expect(apiBaseSetting('', { __NUPI_TEST_API_BASE__: 'http://127.0.0.1:5000' }, false)).toBe('');
  });

  it('runs every step in order; a failing step is reported with the native text unchanged and the next runs', async () => {
    const reports: Array<[string, unknown]> = [];
    linkPage({ report: (a, e) => void reports.push([a, e]) });
    const ran: string[] = [];
    onStartStep('secondCopy', () => void ran.push('secondCopy'));
    onStartStep('application', () => void ran.push('application'));
    onStartStep('recordPresses', async () => {
      ran.push('recordPresses');
      throw 'pending_record_presses is not available yet in this build';
    });
    onStartStep('stuckNotice', () => void ran.push('stuckNotice'));
    expect(await runStartOrder()).toEqual(['recordPresses']);
    expect(ran).toEqual(['application', 'recordPresses', 'stuckNotice', 'secondCopy']);
    expect(reports).toEqual([['start_recordPresses', 'pending_record_presses is not available yet in this build']]);
  });

  it('the later steps wait for the landing frame, still in order; a hidden page does not wait for frames', async () => {
    const ran: string[] = [];
    let drawn: () => void = () => {};
    onStartStep('application', () => void ran.push('application'));
    onStartStep('recordPresses', () => void ran.push('recordPresses'));
    onStartStep('secondCopy', () => void ran.push('secondCopy'));
    const done = runStartOrder(() => new Promise<void>((r) => (drawn = r)).then(() => void ran.push('painted')));
    await new Promise((r) => setTimeout(r, 0));
    expect(ran).toEqual(['application']);
    drawn();
    expect(await done).toEqual([]);
    expect(ran).toEqual(['application', 'painted', 'recordPresses', 'secondCopy']);

    const frames: Array<() => void> = [];
    vi.stubGlobal('requestAnimationFrame', (f: () => void) => frames.push(f));
    vi.stubGlobal('document', { visibilityState: 'hidden' });
    await afterNextPaint();
    expect(frames).toEqual([]);
    vi.stubGlobal('document', { visibilityState: 'visible' });
    let painted = false;
    const shown = afterNextPaint(60_000).then(() => (painted = true));
    frames.shift()?.();
    await Promise.resolve();
    expect(painted).toBe(false);
    frames.shift()?.();
    await shown;
    expect(painted).toBe(true);
  });

  it('a page hidden while it waits for the landing frame goes on at once', async () => {
    const frames: Array<() => void> = [];
    vi.stubGlobal('requestAnimationFrame', (f: () => void) => frames.push(f));
    const page = new EventTarget() as EventTarget & { visibilityState: string };
    page.visibilityState = 'visible';
    vi.stubGlobal('document', page);
    let goneOn = false;
    const waiting = afterNextPaint(60_000).then(() => (goneOn = true));
    await Promise.resolve();
    page.dispatchEvent(new Event('visibilitychange'));
    await Promise.resolve();
    expect(goneOn).toBe(false);
    page.visibilityState = 'hidden';
    page.dispatchEvent(new Event('visibilitychange'));
    await waiting;
    expect(goneOn).toBe(true);
    // Its two frames, drawn later after all, change nothing.
    for (let level = 0; level < 2; level++) for (const f of frames.splice(0)) f();
    expect(goneOn).toBe(true);
  });

  it('an early listener is registered before early_take and each payload is handled once', async () => {
    const b = installBridge();
    const heard: unknown[] = [];
    b.answer('early_take', (args) => {
      // an event sent while the queue is taken reaches the listener only
      b.send('nupi://opened', { url: 'nupi://record?name=live' });
      return args.event === 'nupi://opened' ? [{ url: 'nupi://record?name=queued' }] : [];
    });
    await listenEarly('nupi://opened', (p) => heard.push(p));
    expect(b.calls.map((c) => c.cmd)).toEqual(['plugin:event|listen', 'early_take']);
    expect(heard).toEqual([{ url: 'nupi://record?name=live' }, { url: 'nupi://record?name=queued' }]);
  });
});
