import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../tests/unit/fake-storage';
import { installBridge, type FakeBridge } from '../../tests/unit/fake-bridge';
import { linkPage, unlinkPage } from '../core/page-links';
import { start, stopPlatform } from '../core/platform';
import { NOT_RECORDING, START_CANCELLED_NONE, START_CANCELLED_OPENED, captureRecord, currentRecording, guardRecorder, live, rawRecorder, resetRecorder } from './recorder';

let b: FakeBridge;
let reports: Array<[string, string]>;

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal('localStorage', new FakeStorage());
  b = installBridge();
  reports = [];
  linkPage({ report: (a, e) => void reports.push([a, e instanceof Error ? e.message : String(e)]) });
  start({ apiBase: 'https://api.example', build: 'b1', surface: 'linux', analytics: { key: '' } });
  resetRecorder();
});

afterEach(() => {
  unlinkPage();
  stopPlatform();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('recorder', () => {
  it('starts with the saved devices and the limit, and keeps the path for live pushes', async () => {
    localStorage.setItem('nupi.desktop.mic', JSON.stringify({ uid: 'mic-2', name: 'Headset' }));
    localStorage.setItem('recordingLimit', '2');
    b.answer('plugin:capture|start_capture', { value: { path: '/rec/m1.ogg', devices: {} } });
    await rawRecorder.start('m1');
    expect(b.named('plugin:capture|start_capture')).toEqual([
      { payload: { meetingId: 'm1', sourceId: null, microphone: true, system: true, micUid: 'mic-2', outputUid: null, limitSec: 7260 } },
    ]);
    expect(currentRecording()).toEqual({ id: 'm1', path: '/rec/m1.ogg' });
    expect(await live.push('other')).toEqual({ sent: 0, held: 0, before: 0, reach: 0 });
    expect(b.named('push_live')).toEqual([]);
  });

  it('stops inside the hand-over flag and builds the capture record', async () => {
    b.answer('plugin:capture|stop_capture', {
      value: { path: '/rec/m1.ogg', fileDurationSec: 12.5, wallClockSec: 13, stalls: 1, restarts: 2, micMeanDb: -31.26, sysPeakDb: -3.04, mime: 'audio/ogg' },
    });
    const c = await rawRecorder.stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(b.calls.map((x) => [x.cmd, x.args])).toEqual([
      ['set_handover', { open: true }],
      ['plugin:capture|stop_capture', {}],
      ['set_handover', { open: false }],
    ]);
    expect(c).toMatchObject({ audio: '/rec/m1.ogg', fileDurationSec: 12.5, interruptions: 1, restartAttempts: 2, client: { build: 'b1', micMeanDb: -31.3, sysPeakDb: -3 } });
    b.calls.length = 0;
    b.answer('plugin:capture|stop_capture', { error: 'nothing is recording' });
    await expect(rawRecorder.stop()).rejects.toBe('nothing is recording');
    await vi.advanceTimersByTimeAsync(0);
    expect(b.named('set_handover')).toEqual([{ open: true }, { open: false }]);
  });

  it('a newly missing half is reported with the device errors', async () => {
    b.answer('plugin:capture|capture_status', {
      seq: [
        { value: { recording: true, meetingId: 'm1', path: '/rec/m1.ogg', devices: {} } },
        { value: { recording: true, meetingId: 'm1', path: '/rec/m1.ogg', devices: { micMissing: 'failed', micError: 'the microphone went away' } } },
        { value: { recording: true, meetingId: 'm1', path: '/rec/m1.ogg', devices: { micMissing: 'failed', micError: 'the microphone went away' } } },
      ],
    });
    for (let i = 0; i < 3; i++) await rawRecorder.status();
    expect(reports).toEqual([['capture_half_missing', 'the microphone went away']]);
    expect(currentRecording()).toEqual({ id: 'm1', path: '/rec/m1.ogg' });
  });

  it.each([
    ['the start had succeeded', { value: { path: '/rec/a.ogg' } }, START_CANCELLED_OPENED, 'stopped'],
    ['the start had failed', { error: 'permission denied: linux-no-mic' }, START_CANCELLED_NONE, NOT_RECORDING],
  ])('a stop while the start runs cancels it (%s)', async (_n, startAnswer, startError, stopOutcome) => {
    b.answer('plugin:capture|start_capture', { ...startAnswer, delayMs: 500 });
    b.answer('plugin:capture|stop_capture', { value: { path: '/rec/a.ogg', fileDurationSec: 0.4 } });
    const r = guardRecorder(rawRecorder);
    const started = r.start('a').then(
      () => 'resolved',
      (e: unknown) => e,
    );
    const stopped = r.stop().then(
      () => 'stopped',
      (e: unknown) => e,
    );
    await vi.advanceTimersByTimeAsync(600);
    expect(await started).toBe(startError);
    expect(await stopped).toBe(stopOutcome);
  });

  it('a start that settles without a stop is untouched by the guard', async () => {
    b.answer('plugin:capture|start_capture', { error: 'already recording' });
    const r = guardRecorder(rawRecorder);
    await expect(r.start('a')).rejects.toBe('already recording');
    b.answer('plugin:capture|stop_capture', { error: 'nothing is recording' });
    await expect(r.stop()).rejects.toBe('nothing is recording');
  });

  it('the capture record keeps missing levels as null', () => {
    expect(captureRecord({ path: '/x.ogg' }, 'b', 'ua').client).toMatchObject({ micMeanDb: null, sysMeanDb: null, build: 'b', ua: 'ua' });
  });
});
