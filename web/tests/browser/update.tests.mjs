// Browser tests of the update bar, the crash-report upkeep and the import:
// the real main page against the scripted bridge, chromium's own clock
// moved by the test, and the fake product server.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { assert, assertEqual } from './assert.mjs';
import { openMain } from './main.tests.mjs';

const named = (page, cmd) => page.evaluate((c) => window.__NUPI_FAKE__.named(c), cmd);
const IDLE = { recording: false, handover: false, window: 'closed', rustArmed: false, dictation: false, sealed: false };

function screensDir() {
  const dir = join(process.env.NUPI_BUILD_DIR ?? tmpdir(), 'screens');
  mkdirSync(dir, { recursive: true });
  return dir;
}

/** ZIP bytes made by Python's zipfile from {name: text}. */
function zipBytes(files) {
  const dir = mkdtempSync(join(tmpdir(), 'nupi-import-'));
  try {
    const out = join(dir, 'a.zip');
    execFileSync('/usr/bin/python3', [
      '-c',
      'import json, sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:\n    for k, v in json.loads(sys.argv[2]).items(): z.writestr(k, v)',
      out,
      JSON.stringify(files),
    ]);
    return [...readFileSync(out)];
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const updateTests = [
  {
    name: 'update: the bar offers Relaunch after 8 s when idle, shows the version as text, and a refused restart says so',
    async run(ctx) {
      const { page } = ctx;
      await page.clock.install();
      await openMain(ctx, {
        idle_holds: { seq: [{ value: { ...IDLE, recording: true } }, { value: IDLE }] },
        bundle_replaced: { value: '0.2.303 <img src=x onerror="window.__hit=1">' },
        show_window: { value: null },
        request_restart: { error: 'the program file /usr/bin/nupi is gone' },
      });
      await page.clock.runFor(8_000);
      assertEqual(await page.locator('.update-bar').count(), 0, 'no bar while recording');
      await page.clock.runFor(60_000);
      const bar = page.locator('.update-bar');
      await bar.waitFor();
      assertEqual(await bar.locator('.update-bar-text').textContent(), 'Done. Relaunch Nupi to load 0.2.303 <img src=x onerror="window.__hit=1">.', 'offer text');
      assertEqual(await page.locator('.update-bar img').count(), 0, 'no markup from the version');
      assertEqual((await named(page, 'show_window')).length, 1, 'window shown with the offer');
      const h = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--update-bar-h'));
      assert(/^[1-9]\d*px$/.test(h.trim()), `bar height published: ${h}`);
      assertEqual(await page.getByRole('button', { name: 'Dismiss' }).count(), 1, 'the close button has a name');
      const theme = await page.evaluate(() => (matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light'));
      await page.screenshot({ path: join(screensDir(), `update-bar-${theme}-en.png`) });
      await page.getByRole('button', { name: 'Relaunch' }).click();
      await page.locator('.update-bar-text', { hasText: 'could not restart' }).waitFor();
      assertEqual(
        await bar.locator('.update-bar-text').textContent(),
        'Nupi could not restart itself. Quit Nupi and open it again to load 0.2.303 <img src=x onerror="window.__hit=1">.',
        'failure text',
      );
      assertEqual((await named(page, 'request_restart')).length, 1, 'restart asked once');
      await page.getByRole('button', { name: 'Dismiss' }).click();
      assertEqual(await page.locator('.update-bar').count(), 0, 'dismissed');
      const gone = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--update-bar-h'));
      assertEqual(gone.trim(), '0px', 'height back to 0');
      await page.clock.runFor(60_000);
      assertEqual(await page.locator('.update-bar').count(), 0, 'the same version is not offered again');
      assertEqual(await page.evaluate(() => window.__hit ?? null), null, 'nothing ran');
    },
  },
  {
    name: 'import: an archive filed against the fake, twice; a refused video deletes its meeting there',
    async run({ page, fake, url }) {
      await fake.control('/__fake/product/config', { tokens: { 'tok-import': { user: 'u-import', region: 'eu' } } });
      await page.goto(url);
      await page.waitForFunction(() => document.getElementById('ready')?.textContent === 'ready');
      const archive = zipBytes({
        'Notes/Standup.txt': 'we agreed to ship',
        'Notes/Standup summary.txt': 'ship it',
        'Notes/Review.md': '# Review\nall good',
        '__MACOSX/Notes/._Review.md': 'fork',
      });
      const out = await page.evaluate(
        async ({ base, archive }) => {
          const { api, platform } = window.nupiCore;
          const { flow } = window.nupiImport;
          platform.start({ apiBase: base, build: 'dev', surface: 'linux', analytics: { key: '' } });
          api.connectApi({ sessionToken: () => 'tok-import' });
          const name = new TextEncoder().encode('"export.zip"\n');
          const bytes = [...name, ...archive];
          const deps = (pick, upload) => ({
            ...flow.importDeps(),
            pick: async () => pick,
            upload,
            account: () => 'u-import',
            flush: async () => {},
          });
          const first = await flow.runImport(deps(bytes));
          const second = await flow.runImport(deps(bytes));
          let video;
          try {
            await flow.runImport(
              deps({ path: '/home/u/clip.mov', name: 'clip.mov', bytes: 10, video: true, temporary: false }, () =>
                Promise.reject('upload rejected: HTTP 415 Unsupported Media Type: {"error":"no video"}'),
              ),
            );
          } catch (e) {
            video = e.message;
          }
          return { first: first.counters, second: second.counters, video };
        },
        { base: fake.base, archive },
      );
      assertEqual(out.first, { total: 2, filed: 2, already: 0, deleted: 0, refused: 0, skipped: 0 }, 'first import');
      assertEqual(out.second, { total: 2, filed: 0, already: 2, deleted: 0, refused: 0, skipped: 0 }, 'second import');
      assert(out.video.startsWith('upload rejected: HTTP 415'), out.video);
      const state = (await fake.control('/__fake/state')).product;
      const kept = Object.values(state.recordings).filter((r) => r.owner === 'u-import');
      assertEqual(kept.map((r) => [r.origin, r.sourceName, r.transcript?.name]).sort(), [
        ['import', 'Review.md', 'Review.md'],
        ['import', 'Standup.txt', 'Standup.txt'],
      ], 'meetings at the fake: the video one deleted, the summary not filed');
    },
  },
  {
    name: 'import: the list\'s import entry files a chosen archive at the fake and shows its progress',
    async run(ctx) {
      const { page, fake } = ctx;
      const archive = zipBytes({ 'Notes/Standup.txt': 'we agreed to ship', 'Notes/Review.md': '# Review\nall good' });
      // The native pick answers an export: its name as a JSON line, then the file.
      const picked = [...new TextEncoder().encode('"Notes export.zip"\n'), ...archive];
      await openMain(ctx, { pick_import: { value: picked, delayMs: 600 } });
      await page.locator('[data-testid="import"]').waitFor();
      // The first filing waits a while, so the row shows how far the import is.
      await fake.control('/__fake/script', { rules: [{ method: 'POST', path: '^/v1/recordings/[^/]+/transcript$', responses: [{ delay: 1.5, pass: true }] }] });
      await page.locator('[data-testid="import"]').click();
      await page.locator('[data-testid="import-row"]', { hasText: 'Importing…' }).waitFor();
      await page.locator('[data-testid="import-row"]', { hasText: /Importing [01] of 2…/ }).waitFor();
      const theme = await page.evaluate(() => (matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light'));
      await page.screenshot({ path: join(screensDir(), `import-running-${theme}-en.png`) });
      await page.locator('[data-testid="import-said"]', { hasText: '2 meetings imported.' }).waitFor({ timeout: 15_000 });
      assertEqual(await page.locator('[data-testid="import-row"]').count(), 0, 'no row after the end');
      const [pick] = await named(page, 'pick_import');
      assert(pick.args.exports.includes('zip'), `zip among the exports offered: ${JSON.stringify(pick.args)}`);
      const state = (await fake.control('/__fake/state')).product;
      const filed = Object.values(state.recordings).filter((r) => r.owner === 'u-me' && r.origin === 'import');
      assertEqual(filed.map((r) => [r.sourceName, r.transcript?.text]).sort(), [
        ['Review.md', '# Review\nall good'],
        ['Standup.txt', 'we agreed to ship'],
      ], 'the meetings filed at the fake');
    },
  },
];

export const allDayTests = [
  {
    name: 'all-day: a running day shows its screen; Stop places the meeting it closed and acknowledges it',
    async run(ctx) {
      const { page } = ctx;
      const DAY = Date.UTC(2026, 2, 3, 8);
      const closed = { id: '5b7a2c1e-0000-4000-8000-000000000001', path: '/data/allday/meetings/5b7a2c1e-0000-4000-8000-000000000001.ogg', startedAt: DAY + 60_000, fileDurationSec: 600, wallClockSec: 600, pieces: 2, rate: 48000, route: 'speakers', closedBy: 'stop' };
      await openMain(ctx, {
        'plugin:capture|all_day_live': { value: { running: true, level: 0.4, writtenSec: 754, startedAt: DAY } },
        'plugin:capture|all_day_status': { value: { running: true, startedAt: DAY, closed: [], log: [], logId: 'L', meetingsClosed: 0 } },
        'plugin:capture|stop_all_day': { value: { running: false, startedAt: DAY, stoppedAt: DAY + 700_000, closed: [closed], log: [], logId: 'L', meetingsClosed: 1 } },
        'plugin:capture|all_day_ack': { value: null },
        upload_recording: { never: true },
      });
      const screen = page.locator('[data-testid="all-day-screen"]');
      await screen.waitFor();
      await page.locator('[data-testid="time"]', { hasText: '12:34' }).waitFor();
      // The once-a-second status: the heard halves, a switched microphone and the device menu.
      await page.evaluate(() =>
        window.__NUPI_FAKE__.set('plugin:capture|capture_status', {
          value: { recording: true, split: true, sources: { mic: true, sys: true, micLive: true, sysLive: false }, devices: { mic: 'Headset', micUid: 'mic-b', micFellBack: true } },
        }),
      );
      await page.locator('[data-testid="heard"]', { hasText: 'Nupi hears only the microphone.' }).waitFor();
      assertEqual(await page.locator('[data-testid="mic-fell-back"]').textContent(), 'Headset', 'switched-device note');
      await page.locator('[data-testid="devices"]').click();
      await page.locator('[data-testid="inputs"] [data-uid="mic-a"]').click();
      await page.waitForFunction(() => window.__NUPI_FAKE__.named('plugin:capture|choose_device').length > 0);
      const polls = (await named(page, 'plugin:capture|capture_status')).map((c) => c.at);
      await page.waitForTimeout(2200);
      const later = (await named(page, 'plugin:capture|capture_status')).length;
      assert(later - polls.length >= 1 && later - polls.length <= 4, `about one status a second: ${later - polls.length} in 2.2 s`);
      await page.locator('[data-testid="devices"]').click();
      const theme = await page.evaluate(() => (matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light'));
      await page.screenshot({ path: join(screensDir(), `all-day-${theme}-en.png`) });
      await page.locator('[data-testid="stop"]').click();
      await page.locator('[data-testid="record"]').waitFor();
      assertEqual((await named(page, 'plugin:capture|stop_all_day')).map((c) => c.args.payload), [{ keepHeld: false }], 'stop payload');
      assertEqual((await named(page, 'plugin:capture|all_day_ack')).map((c) => c.args.payload), [{ id: closed.id }], 'acknowledged');
      const rows = await page.evaluate(() => JSON.parse(localStorage.getItem('nupi.pending') ?? '[]'));
      assertEqual(rows.map((r) => [r.recordingId, r.capture.audio, r.capture.mime, r.capture.client.allDay, r.capture.client.pieces]), [[closed.id, closed.path, 'audio/ogg', true, 2]], 'queued');
    },
  },
  {
    name: 'all-day: the notes written on the screen go with the meeting they were written in',
    async run(ctx) {
      const { page } = ctx;
      const DAY = Date.UTC(2026, 2, 3, 8);
      const closed = { id: '5b7a2c1e-0000-4000-8000-000000000002', path: '/data/allday/meetings/5b7a2c1e-0000-4000-8000-000000000002.ogg', startedAt: DAY + 60_000, fileDurationSec: 600, wallClockSec: 600, pieces: 1, rate: 48000, route: 'speakers', closedBy: 'stop' };
      await openMain(ctx, {
        'plugin:capture|all_day_live': { value: { running: true, level: 0.4, writtenSec: 754, startedAt: DAY } },
        'plugin:capture|all_day_status': { value: { running: true, startedAt: DAY, closed: [], log: [], logId: 'L', meetingsClosed: 0 } },
        'plugin:capture|stop_all_day': { value: { running: false, startedAt: DAY, stoppedAt: DAY + 700_000, closed: [closed], log: [], logId: 'L', meetingsClosed: 1 } },
        'plugin:capture|all_day_ack': { value: null },
        upload_recording: { never: true },
      });
      const notes = page.locator('[data-testid="day-notes"]');
      await notes.waitFor();
      // Only the page's clock moves: the line before the meeting, then two in it.
      await page.clock.setFixedTime(DAY + 30_000);
      await notes.pressSequentially('Before the call');
      await page.clock.setFixedTime(DAY + 120_000);
      await notes.press('Enter');
      await notes.pressSequentially('Budget ');
      await page.clock.setFixedTime(DAY + 200_000);
      await notes.pressSequentially('agreed');
      const draft = await page.evaluate((key) => JSON.parse(localStorage.getItem('nupi.notes') ?? '[]').find((d) => d.id === key), `all-day:${DAY}`);
      assertEqual(draft.text, 'Before the call\nBudget agreed', 'the day draft');
      assertEqual(draft.lines.filter((l) => !l.bookmark).map((l) => [l.at, l.text]), [[DAY + 30_000, 'Before the call'], [DAY + 120_000, 'Budget agreed']], 'each line at its beginning');
      const theme = await page.evaluate(() => (matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light'));
      await page.screenshot({ path: join(screensDir(), `all-day-notes-${theme}-en.png`) });
      await page.locator('[data-testid="stop"]').click();
      await page.locator('[data-testid="record"]').waitFor();
      assertEqual((await named(page, 'plugin:capture|stop_all_day')).map((c) => c.args.payload), [{ keepHeld: true }], 'the timed notes are held');
      const rows = await page.evaluate(() => JSON.parse(localStorage.getItem('nupi.pending') ?? '[]'));
      assertEqual(rows.map((r) => [r.recordingId, r.draftKey]), [[closed.id, closed.id]], 'queued with its notes');
      const sent = await page.evaluate((key) => JSON.parse(localStorage.getItem('nupi.notes') ?? '[]').find((d) => d.id === key)?.text, closed.id);
      assertEqual(sent, 'Budget agreed', 'the meeting takes only the line written in it');
    },
  },
];

export default [...updateTests, ...allDayTests];
