import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../tests/unit/fake-storage';
import { installBridge } from '../../tests/unit/fake-bridge';
import { linkPage, unlinkPage } from '../core/page-links';
import { start, stopPlatform } from '../core/platform';
import { loadQueue, resetQueue } from '../core/upload-queue';
import { adoptOrphans, resetOrphans, unfinishedText } from './orphans';
import { ACCOUNT_CHANGED, TOO_LATE, resetPresses, startPressesAndTray, takePresses, trayWords } from './presses';
import type { Orphan, Orphans } from './recorder';
import { StuckNotice } from './stuck';

let reports: Array<[string, string]>;

beforeEach(() => {
  vi.stubGlobal('localStorage', new FakeStorage());
  reports = [];
  linkPage({ report: (a, e) => void reports.push([a, e instanceof Error ? e.message : String(e)]), sessionUser: () => 'u-me' });
  start({ apiBase: '', build: 'b1', surface: 'linux', analytics: { key: '' } });
  resetPresses();
  resetQueue();
  resetOrphans();
});

afterEach(() => {
  resetQueue();
  unlinkPage();
  stopPlatform();
  vi.unstubAllGlobals();
});

describe('record presses', () => {
  it('claims each press; starts fresh ones of this account, skips late ones and other accounts', async () => {
    const b = installBridge();
    b.answer('pending_record_presses', {
      value: [
        ['p-fresh', 'tray', 800, true],
        ['p-late', 'pill', 11_000, true],
        ['p-other', 'tray', 100, false],
        ['p-taken', 'tray', 100, true],
      ],
    });
    b.answer('claim_record_press', (args) => args.id !== 'p-taken');
    const opened: string[] = [];
    await takePresses({ invoke: (c, a) => b.invoke(c, a), account: () => 'u-me', open: (t) => void opened.push(t.id) });
    expect(b.named('pending_record_presses')).toEqual([{ account: 'u-me' }]);
    expect(b.named('claim_record_press').map((a) => a.id)).toEqual(['p-fresh', 'p-late', 'p-other', 'p-taken']);
    expect(opened).toEqual(['p-fresh']);
    expect(reports).toEqual([
      ['record_press', TOO_LATE],
      ['record_press', ACCOUNT_CHANGED],
    ]);
  });

  it('the tray gets its words once; a record press event runs another hand-off', async () => {
    const b = installBridge();
    b.answer('pending_record_presses', { seq: [{ value: [] }, { value: [['p1', 'tray', 10, true]] }] });
    b.answer('claim_record_press', { value: true });
    const opened: string[] = [];
    await startPressesAndTray({
      invoke: (c, a) => b.invoke(c, a),
      account: () => null,
      open: (t) => void opened.push(t.id),
      showWindow: () => {},
      openReport: () => {},
      openRecordScreen: () => {},
      signedIn: () => false,
    });
    expect(b.named('tray_words')).toEqual([{ words: trayWords() }]);
    expect(Object.keys(trayWords())).toEqual(['open', 'record', 'stop', 'updates', 'report', 'quit', 'recording', 'stuck']);
    b.send('nupi://record-press', null, 'main');
    await vi.waitFor(() => expect(opened).toEqual(['p1']));
  });
});

describe('stuck notice', () => {
  it('posts once per stuck spell; the start status counts only before any event', () => {
    const calls: string[] = [];
    const n = new StuckNotice({ invoke: async (c) => void calls.push(c), attention: (on) => void calls.push(`attention ${on}`) });
    n.startStatus({ stalled: true, recovering: false });
    n.event(true);
    n.event(false);
    n.startStatus({ stalled: true, recovering: false });
    n.event(false);
    expect(calls).toEqual(['post_stuck_notice', 'attention true', 'withdraw_stuck_notice', 'attention false']);
  });
});

const orphan = (name: string, extra: Partial<Orphan> = {}): Orphan => ({
  path: `/rec/${name}.ogg`,
  name,
  bytes: 48_000,
  modifiedAt: Date.parse('2026-03-01T09:00:00Z'),
  durationSec: 61.4,
  mime: 'audio/ogg',
  unfinished: false,
  ...extra,
});

describe('orphan adoption', () => {
  const scanWith = (scans: Orphans[]) => {
    const scheduled: number[] = [];
    let n = 0;
    return {
      scheduled,
      deps: {
        orphans: async () => scans[Math.min(n++, scans.length - 1)]!,
        newId: () => 'fresh-uuid',
        build: 'b1',
        now: () => Date.now(),
        schedule: (_run: () => void, ms: number) => void scheduled.push(ms),
      },
    };
  };

  it('a file named like an uploaded id is adopted under a new id; the unfinished report text is exact', async () => {
    localStorage.setItem('nupi.uploaded.ids', JSON.stringify(['m-old']));
    const s = scanWith([
      {
        files: [
          orphan('m-old', { unfinished: true, ended: { cause: 'killed', detail: 'SIGKILL' } }),
          orphan('m-done', { path: '/rec/m-done.ogg' }),
        ],
        inventory: ['m-old.ogg', 'm-done.ogg'],
      },
    ]);
    localStorage.setItem('nupi.uploaded', JSON.stringify(['m-done.ogg']));
    expect(await adoptOrphans(s.deps)).toBe(1);
    const q = loadQueue();
    expect(q.map((e) => [e.recordingId, e.capture.audio, e.user, e.adopted])).toEqual([['fresh-uuid', '/rec/m-old.ogg', 'u-me', true]]);
    expect(q[0]!.capture.client).toMatchObject({ adopted: true, build: 'b1', bytes: 48_000 });
    expect(reports).toEqual([
      [
        'orphan_unfinished',
        'found unfinished on the disk at launch — the app ended mid-recording (killed: SIGKILL); 61s of audio, 48000 bytes, now queued',
      ],
    ]);
    expect(unfinishedText(orphan('x', { unfinished: true }))).toBe(
      'found unfinished on the disk at launch — the app ended mid-recording (no_note); 61s of audio, 48000 bytes, now queued',
    );
  });

  it('a file already queued is not adopted twice; re-scans are asked at most twice per burst', async () => {
    const s = scanWith([{ files: [orphan('m-1')], inventory: ['m-1.ogg'], retryInMs: 500 }]);
    await adoptOrphans(s.deps);
    await adoptOrphans(s.deps);
    await adoptOrphans(s.deps);
    expect(loadQueue().map((e) => e.recordingId)).toEqual(['m-1']);
    expect(s.scheduled).toEqual([500, 500]);
  });

  it('a failed scan is reported and adopts nothing', async () => {
    const r = await adoptOrphans({ orphans: async () => Promise.reject('orphan_recordings is not available yet in this build'), newId: () => 'x', build: 'b', now: () => 0, schedule: () => {} });
    expect(r).toBe(0);
    expect(reports).toEqual([['orphan_scan', 'orphan_recordings is not available yet in this build']]);
  });
});
