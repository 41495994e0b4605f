// Browser tests of the main page's record screen: the real page script in
// chromium against a scripted native bridge (answer sequences, delays,
// calls that never answer, events sent by the test, call times).

import { assert, assertEqual } from './assert.mjs';

// Installed per page after the shared bridge; replaces it with one whose
// answers the test scripts through window.__NUPI_FAKE__.
export function scriptedBridge({ label, answers }) {
  const calls = [];
  const handlers = new Map();
  const seqAt = new Map();
  let next = 1;
  const fake = {
    calls,
    answers: { ...answers },
    reports: [],
    set(cmd, spec) {
      fake.answers[cmd] = spec;
      seqAt.delete(cmd);
    },
    deliver(event, target, payload) {
      for (const h of [...handlers.values()]) {
        if (h.event !== event) continue;
        if (h.target !== null && target !== null && h.target !== target) continue;
        h.handler({ event, target, payload });
      }
    },
    named: (cmd) => calls.filter((c) => c.cmd === cmd),
  };
  const settle = (step) => {
    if (step === undefined || step === null) return Promise.resolve(null);
    if (step.never) return new Promise(() => {});
    const out = () => ('error' in step ? Promise.reject(step.error) : Promise.resolve(structuredClone(step.value ?? null)));
    return step.delayMs ? new Promise((r) => setTimeout(r, step.delayMs)).then(out) : out();
  };
  window.__NUPI_FAKE__ = fake;
  window.__NUPI_IPC__ = {
    label,
    invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})), at: Date.now() });
      if (cmd === 'plugin:event|listen' || cmd === 'plugin:event|unlisten') return Promise.resolve(null);
      const spec = Object.hasOwn(fake.answers, cmd) ? fake.answers[cmd] : { error: `${cmd} is not available yet in this build` };
      if (spec && Array.isArray(spec.seq)) {
        const i = seqAt.get(cmd) ?? 0;
        seqAt.set(cmd, i + 1);
        return settle(spec.seq[Math.min(i, spec.seq.length - 1)]);
      }
      return settle(spec);
    },
    on(event, target, handler) {
      const id = next++;
      handlers.set(id, { event, target, handler });
      return id;
    },
    off(id) {
      handlers.delete(id);
    },
  };
}


export const IDLE = { value: { recording: false } };
export const rec = (sec, extra = {}) => ({ value: { recording: true, writtenSec: sec, elapsedSec: sec, level: 0.3, micLevel: 0.2, meetingId: 'm-1', path: '/rec/m-1.ogg', ...extra } });

export const BASE_ANSWERS = {
  early_take: { value: [] },
  tray_words: { value: true },
  pending_record_presses: { value: [] },
  'plugin:capture|capture_status': IDLE,
  'plugin:capture|orphan_recordings': { value: { files: [], inventory: [] } },
  'plugin:capture|start_capture': { value: { path: '/rec/m-1.ogg', devices: {} } },
  'plugin:capture|stop_capture': { value: { path: '/rec/m-1.ogg', fileDurationSec: 30, wallClockSec: 30 } },
  'plugin:capture|set_capture_limit': { value: null },
  'plugin:capture|list_devices': { value: { inputs: [{ uid: 'mic-a', name: 'Desk mic' }, { uid: 'mic-b', name: 'Headset' }], outputs: [{ uid: 'out-a', name: 'Speakers' }] } },
  'plugin:capture|mic_levels': { value: { levels: { 'mic-b': 0.2 }, refused: {} } },
  'plugin:capture|choose_device': { value: true },
  offer_state: { value: { recording: true } },
  set_handover: { value: null },
  push_live: { value: { sent: 0, held: 0, before: 0, reach: 0 } },
  discard_local: { value: null },
  abandon_live: { value: null },
};

// The fake server's default session: the screens land on the meeting list,
// where the record dock lives.
const SIGNED_IN = { 'nupi.session': JSON.stringify({ token: 'tok-session', user: { id: 'u-me', name: 'Test User' } }) };

// Opens the main page with the scripted bridge; `answers` replace the base ones.
export async function openMain({ page, url, fake }, answers = {}, seed = {}, { apiBase = fake.base } = {}) {
  const mainUrl = url.replace('core.html', 'main.html');
  await page.addInitScript(scriptedBridge, { label: 'main', answers: { ...BASE_ANSWERS, ...answers } });
  await page.addInitScript((base) => Object.assign(window, { __NUPI_TEST_API_BASE__: base }), apiBase);
  seed = { ...SIGNED_IN, ...seed };
  // The fake answers the seeded session's token as its user's.
  const session = JSON.parse(seed['nupi.session'] ?? 'null');
  if (fake && session?.token && session.user?.id) {
    await fake.control('/__fake/product/config', { tokens: { [session.token]: { user: session.user.id, region: 'eu' } } });
  }
  if (Object.keys(seed).length > 0) {
    await page.addInitScript((s) => {
      for (const [k, v] of Object.entries(s)) if (localStorage.getItem(k) === null) localStorage.setItem(k, v);
    }, seed);
  }
  const consoleLines = [];
  page.on('console', (m) => consoleLines.push(m.text()));
  // The first load compiles every screen's module, slow on a loaded machine.
  await page.goto(mainUrl, { timeout: 60_000 });
  await page.waitForFunction(() => document.getElementById('app')?.dataset.ready === 'true', null, { timeout: 30_000 });
  return consoleLines;
}

const named = (page, cmd) => page.evaluate((c) => window.__NUPI_FAKE__.named(c), cmd);
const testId = (page, id) => page.locator(`[data-testid="${id}"]`);

export default [
  {
    name: 'main: every start failure shows its exact text, with Retry',
    async run(ctx) {
      const { page } = ctx;
      await openMain(ctx);
      const cases = [
        ['permission denied: linux-mic-muted', 'The microphone is muted. Unmute it in the sound settings and Nupi records you too.'],
        ['permission denied: linux-no-mic', 'Nupi cannot find a microphone on this computer. Plug in a microphone or a headset and try again.'],
        ['permission denied: portal refused', 'No microphone access — Allow Nupi to use the microphone in the sound settings, then try again.'],
        ['a call is using the microphone', 'A call is using the microphone — Nupi cannot record while a call is in progress. End it, then try again.'],
        ['no sound output on this machine', 'Nupi finds no sound output on this computer — Add an output device, or record the microphone only, then try again.'],
        ['the sound server did not answer; is PulseAudio or PipeWire running?', 'Nupi cannot reach the sound system — No sound server (PulseAudio or PipeWire) is running. Start it, or sign out of the desktop and back in, then try again.'],
        ['no input named alsa_input.gone', 'The chosen microphone is not connected — Plug it back in or pick another microphone, then try again.'],
        ['a recording is already open', 'Nupi is already recording a meeting. It is still running.'],
        ['a meter on mic-a stopped before it opened', 'Could not start recording — Close anything else that is listening, then try again.', 'a meter on mic-a stopped before it opened'],
      ];
      for (const [error, text, details = null] of cases) {
        await page.evaluate((e) => window.__NUPI_FAKE__.set('plugin:capture|start_capture', { error: e }), error);
        await testId(page, 'record').click();
        await testId(page, 'error').waitFor();
        assertEqual(await testId(page, 'error').textContent(), text, error);
        const shown = (await testId(page, 'error-details').count()) ? await testId(page, 'error-details').textContent() : null;
        assertEqual(shown, details, `details line for ${error}`);
        assert(await testId(page, 'retry').isVisible(), `Retry for ${error}`);
        await testId(page, 'close').click();
      }
      assertEqual(await page.evaluate(() => localStorage.getItem('nupi.pending')), null, 'nothing queued');
    },
  },
  {
    name: 'main: the start guard rejects a cancelled start both ways and a stop after a failed start is "not recording"',
    async run(ctx) {
      const { page } = ctx;
      await openMain(ctx);
      const out = await page.evaluate(async () => {
        const r = window.__nupiMain.flow.deps.recorder;
        const f = window.__NUPI_FAKE__;
        const both = async () => {
          const s = r.start('g-1').then(() => 'resolved', (e) => e);
          const t = r.stop().then(() => 'stopped', (e) => e);
          return [await s, await t];
        };
        f.set('plugin:capture|start_capture', { value: { path: '/rec/g-1.ogg' }, delayMs: 200 });
        const opened = await both();
        f.set('plugin:capture|start_capture', { error: 'permission denied: linux-no-mic', delayMs: 200 });
        const failed = await both();
        return { opened, failed, stops: f.named('plugin:capture|stop_capture').length };
      });
      assertEqual(out.opened, ['start cancelled — the microphone it opened was closed', 'stopped'], 'start that opened');
      assertEqual(out.failed, ['start cancelled — no microphone was ever opened', 'not recording'], 'start that failed');
      assertEqual(out.stops, 1, 'stop_capture calls');
    },
  },
  {
    name: 'main: at 12 s the button reads Stop; a stop by the length limit stops once as "auto_cap" and queues the file',
    async run(ctx) {
      const { page } = ctx;
      await openMain(ctx, {
        'plugin:capture|capture_status': { seq: [IDLE, IDLE, IDLE, rec(11), rec(12), rec(12), rec(12), rec(12), rec(12), rec(12), { value: { recording: false, pendingStop: true, stoppedBy: 'limit' } }] },
      });
      await page.evaluate(async () => {
        const links = await import('/src/core/page-links.ts');
        window.__usage = [];
        links.linkPage({ usage: (e, p) => window.__usage.push([e, p]) });
      });
      await testId(page, 'record').click();
      await testId(page, 'stop').waitFor();
      assertEqual(await testId(page, 'stop').textContent(), 'Stop', 'button text');
      await testId(page, 'time').filter({ hasText: '00:12' }).waitFor();
      await page.screenshot({ path: `${process.env.NUPI_BUILD_DIR ?? '/tmp'}/main-record-screen.png` });
      await page.waitForFunction(() => window.__nupiMain.flow.state.phase === 'done', null, { timeout: 10_000 });
      await page.waitForTimeout(600);
      assertEqual((await named(page, 'plugin:capture|stop_capture')).length, 1, 'stop_capture calls');
      const stopped = await page.evaluate(() => window.__usage.filter(([e]) => e === 'recording_stopped').map(([, p]) => p.reason));
      assertEqual(stopped, ['auto_cap'], 'stop reasons');
      const pending = await page.evaluate(() => JSON.parse(localStorage.getItem('nupi.pending') ?? '[]').map((e) => [e.recordingId, e.capture.audio]));
      assert(pending.length === 1 && pending[0][1] === '/rec/m-1.ogg', `queued ${JSON.stringify(pending)}`);
      const order = await named(page, 'set_handover');
      assertEqual(order.map((c) => c.args.open), [true, false], 'hand-over around the stop');
    },
  },
  {
    name: 'main: Cancel of 12 s that the screen still showed as Cancel is kept and queued',
    async run(ctx) {
      const { page } = ctx;
      await openMain(ctx, {
        'plugin:capture|capture_status': { seq: [IDLE, IDLE, IDLE, rec(8)] },
        'plugin:capture|stop_capture': { value: { path: '/rec/m-1.ogg', fileDurationSec: 12, wallClockSec: 12 } },
      });
      await testId(page, 'record').click();
      await testId(page, 'time').filter({ hasText: '00:08' }).waitFor();
      await testId(page, 'cancel').click();
      await page.waitForFunction(() => window.__nupiMain.flow.state.phase === 'done', null, { timeout: 10_000 });
      assertEqual((await named(page, 'discard_local')).length, 0, 'discard_local calls');
      const pending = await page.evaluate(() => JSON.parse(localStorage.getItem('nupi.pending') ?? '[]').length);
      assertEqual(pending, 1, 'queued rows');
    },
  },
  {
    name: 'main: Cancel at 3 s deletes the file and the live chunks and queues nothing',
    async run(ctx) {
      const { page } = ctx;
      await openMain(ctx, {
        'plugin:capture|capture_status': { seq: [IDLE, IDLE, IDLE, rec(3)] },
        'plugin:capture|stop_capture': { value: { path: '/rec/m-1.ogg', fileDurationSec: 3, wallClockSec: 3 } },
      });
      await page.evaluate(async () => {
        const api = await import('/src/core/api.ts');
        api.connectApi({ sessionToken: () => 'tok-session' });
      });
      await testId(page, 'record').click();
      await testId(page, 'time').filter({ hasText: '00:03' }).waitFor();
      await testId(page, 'cancel').click();
      await page.waitForFunction(() => window.__nupiMain.flow.state.phase === 'cancelled', null, { timeout: 10_000 });
      assertEqual((await named(page, 'discard_local')).map((c) => c.args), [{ path: '/rec/m-1.ogg' }], 'discard_local');
      assertEqual((await named(page, 'abandon_live')).length, 1, 'abandon_live calls');
      assertEqual(await page.evaluate(() => localStorage.getItem('nupi.pending')), null, 'nothing queued');
    },
  },
  {
    name: 'main: a record press that waited 11 s is not started; a fresh one is',
    async run(ctx) {
      const { page } = ctx;
      const lines = await openMain(ctx, { claim_record_press: { value: true } });
      await page.evaluate(() => window.__NUPI_FAKE__.set('pending_record_presses', { value: [['p-late', 'tray', 11_000, true]] }));
      await page.evaluate(() => window.__NUPI_FAKE__.deliver('nupi://record-press', 'main', null));
      await page.waitForFunction(() => window.__NUPI_FAKE__.named('claim_record_press').length === 1);
      await page.waitForTimeout(300);
      assertEqual((await named(page, 'plugin:capture|start_capture')).length, 0, 'late press started');
      assert(lines.some((l) => l.includes('The main window took too long to pick up Record')), `console: ${lines.join(' | ')}`);
      await page.evaluate(() => window.__NUPI_FAKE__.set('pending_record_presses', { value: [['p-fresh', 'pill', 200, true]] }));
      await page.evaluate(() => window.__NUPI_FAKE__.deliver('nupi://record-press', 'main', null));
      await page.waitForFunction(() => window.__NUPI_FAKE__.named('plugin:capture|start_capture').length === 1, null, { timeout: 5000 });
    },
  },
  {
    name: 'main: a leftover file named like an uploaded id is adopted under a new UUID',
    async run(ctx) {
      const { page } = ctx;
      const lines = await openMain(
        ctx,
        {
          'plugin:capture|orphan_recordings': {
            value: {
              files: [{ path: '/rec/m-old.ogg', name: 'm-old', bytes: 9000, modifiedAt: 1_770_000_000_000, durationSec: 42.2, sealed: false, ended: { cause: 'killed' } }],
              inventory: ['m-old.ogg'],
            },
          },
        },
        { 'nupi.uploaded.ids': JSON.stringify(['m-old']) },
      );
      await page.waitForFunction(() => (localStorage.getItem('nupi.pending') ?? '').includes('m-old.ogg'), null, { timeout: 5000 });
      const rows = await page.evaluate(() => JSON.parse(localStorage.getItem('nupi.pending')));
      assertEqual(rows.length, 1, 'rows');
      assert(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(rows[0].recordingId), `id ${rows[0].recordingId}`);
      const text = 'found unfinished on the disk at launch — the app ended mid-recording (killed); 42s of audio, 9000 bytes, now queued';
      assert(lines.some((l) => l.includes(text)), `console: ${lines.join(' | ')}`);
    },
  },
  {
    name: 'main: with every command missing the page runs its start steps, one console line per failure, no page error',
    async run(ctx) {
      const { page } = ctx;
      const mainUrl = ctx.url.replace('core.html', 'main.html');
      await page.addInitScript(scriptedBridge, { label: 'main', answers: {} });
      const lines = [];
      page.on('console', (m) => lines.push(m.text()));
      await page.goto(mainUrl);
      await page.waitForFunction(() => document.getElementById('app')?.dataset.ready === 'true', null, { timeout: 10_000 });
      const nupi = lines.filter((l) => l.startsWith('[nupi] '));
      assert(nupi.length >= 3, `console: ${lines.join(' | ')}`);
      assert(nupi.some((l) => l.includes('tray_words is not available yet in this build')), 'tray words line');
      assertEqual(new Set(nupi).size, nupi.length, 'one line per failure');
      // No API base here: the page still lands, on the "not configured" screen.
      assert(await testId(page, 'screen-fatal').isVisible(), 'landing screen');
    },
  },
  {
    name: 'main: Record attaches to a running recording; the device menu switches the microphone and its meters end when it closes',
    async run(ctx) {
      const { page } = ctx;
      await openMain(ctx);
      const running = rec(65, { meetingId: 'm-run', devices: { micUid: 'mic-a', mic: 'Desk mic' } });
      await page.evaluate((r) => window.__NUPI_FAKE__.set('plugin:capture|capture_status', r), running);
      await testId(page, 'record').click();
      await testId(page, 'time').filter({ hasText: '01:05' }).waitFor();
      assertEqual((await named(page, 'plugin:capture|start_capture')).length, 0, 'no new start');
      assert(await testId(page, 'stop').isVisible(), 'Stop at once past 10 s');
      await testId(page, 'devices').click();
      await page.locator('[data-testid="inputs"] [data-uid="mic-b"]').click();
      await page.waitForFunction(() => window.__NUPI_FAKE__.named('plugin:capture|mic_levels').length > 0);
      await page.screenshot({ path: `${process.env.NUPI_BUILD_DIR ?? '/tmp'}/main-device-menu.png` });
      assertEqual((await named(page, 'plugin:capture|choose_device')).map((c) => c.args), [{ which: 'mic', uid: 'mic-b' }], 'choose_device');
      assertEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('nupi.desktop.mic'))), { uid: 'mic-b', name: 'Headset' }, 'saved choice');
      const asked = (await named(page, 'plugin:capture|mic_levels'))[0].args;
      assertEqual(asked, { uids: ['mic-b'] }, 'levels of the other inputs');
      await testId(page, 'devices').click();
      await page.waitForFunction(() => window.__NUPI_FAKE__.named('plugin:capture|mic_levels').some((c) => c.args.uids.length === 0));
    },
  },
  {
    name: 'main: a record link queued before the page listened starts a recording with its title, once',
    async run(ctx) {
      const { page } = ctx;
      await openMain(ctx, { early_take: { value: [] } });
      await page.evaluate(() => window.__NUPI_FAKE__.deliver('nupi://opened', null, 'nupi://record?name=Weekly%0Async'));
      await page.waitForFunction(() => window.__NUPI_FAKE__.named('plugin:capture|start_capture').length === 1, null, { timeout: 5000 });
      assertEqual(await page.evaluate(() => window.__nupiMain.flow.state.title), 'Weekly sync', 'title');
      await page.evaluate(() => window.__NUPI_FAKE__.deliver('nupi://opened', null, 'nupi://meeting/abc'));
      await page.waitForTimeout(300);
      assertEqual((await named(page, 'plugin:capture|start_capture')).length, 1, 'starts');
      const takes = (await named(page, 'early_take')).map((c) => c.args.event);
      assert(takes.includes('nupi://opened') && takes.includes('nupi://second-copy'), `early takes ${takes}`);
    },
  },
  {
    name: 'main: the captions strip’s actions: a draw failure is reported, show-in brings the record screen, hide clears the strip',
    async run(ctx) {
      const { page } = ctx;
      await openMain(ctx, { caption_frame: { value: null } });
      await page.evaluate(async () => {
        const links = await import('/src/core/page-links.ts');
        window.__reports = [];
        links.linkPage({ report: (area, err) => window.__reports.push([area, String(err?.message ?? err)]) });
      });
      const act = (p) => page.evaluate((x) => window.__NUPI_FAKE__.deliver('nupi-captions-action', null, x), p);
      const toSettings = async () => {
        await page.evaluate(() => window.__nupiMain.router.toProfile({ place: 'about' }));
        await page.locator('[data-place="about"]').waitFor();
      };
      // No recording runs: show-in neither starts one nor leaves the settings.
      await toSettings();
      await act('show-in');
      await page.waitForTimeout(300);
      assertEqual((await named(page, 'plugin:capture|start_capture')).length, 0, 'nothing started');
      assertEqual(await page.locator('[data-place="about"]').count(), 1, 'the settings stay');
      await page.evaluate(() => window.__nupiMain.router.toList());
      await page.locator('[data-place="about"]').waitFor({ state: 'detached' });
      // A running recording: show-in brings its screen back over the settings.
      await page.evaluate((r) => window.__NUPI_FAKE__.set('plugin:capture|capture_status', r), rec(65, { meetingId: 'm-run' }));
      await testId(page, 'record').click();
      await testId(page, 'time').filter({ hasText: '01:05' }).waitFor();
      await toSettings();
      await act('error');
      await act({ painted: ['k1'] });
      await act('show-in');
      await page.locator('[data-place="about"]').waitFor({ state: 'detached' });
      assert(await testId(page, 'time').isVisible(), 'the record screen shows');
      assertEqual((await named(page, 'plugin:capture|start_capture')).length, 0, 'attached, never started');
      await act('hide');
      await page.waitForFunction(() => window.__NUPI_FAKE__.named('caption_frame').length === 1);
      await page.waitForTimeout(200);
      assertEqual((await named(page, 'caption_frame')).map((c) => c.args), [{ frame: null, start: false }], 'one null frame, no other');
      const reports = await page.evaluate(() => window.__reports.filter(([area]) => area.startsWith('caption')));
      assertEqual(reports, [['captions_window', 'The captions window could not draw']], 'captions reports');
    },
  },
];
