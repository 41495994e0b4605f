// Browser tests of the dictation settings: the page arms the engine for an
// account whose profile offers dictation, draws the Linux permission row
// while the engine cannot hear the triggers, and the trigger chooser once
// it can. The engine is the scripted bridge; screenshots go to
// "<build>/screens/dictation-*.png".
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { assert, assertEqual } from './assert.mjs';
import { openMain } from './main.tests.mjs';

const buildDir = process.env.NUPI_BUILD_DIR ?? resolve(import.meta.dirname, '..', '..', '..', 'build', 'test');
const shotDir = join(buildDir, 'screens');
mkdirSync(shotDir, { recursive: true });

const testId = (page, id) => page.locator(`[data-testid="${id}"]`);
const named = (page, cmd) => page.evaluate((c) => window.__NUPI_FAKE__.named(c).map((x) => x.args), cmd);
const nav = (page, f, arg) => page.evaluate(([f, arg]) => window.__nupiMain.router[f](arg), [f, arg]);
const setAnswer = (page, cmd, spec) => page.evaluate(([c, s]) => window.__NUPI_FAKE__.set(c, s), [cmd, spec]);
const deliver = (page, event, payload) => page.evaluate(([e, p]) => window.__NUPI_FAKE__.deliver(e, null, p), [event, payload]);

const ENGINE = {
  dictate_triggers: { value: null },
  dictate_tick: { value: null },
  dictation_quote: { value: true },
  dictation_set_owner: { value: null },
  dictate_choose: { value: null },
  'plugin:event|emit': { value: null },
};

async function openDictation(ctx, answers, seed = {}) {
  await ctx.fake.control('/__fake/product/config', { profiles: { 'u-me': { dictation: true } } });
  const lines = await openMain(ctx, { ...ENGINE, ...answers }, seed);
  await ctx.page.waitForFunction(() => window.__NUPI_FAKE__.named('dictate_arm').length > 0, null, { timeout: 30_000 });
  return lines;
}

export default [
  {
    name: 'dictation: without input permission the Linux row guides the user, by what the desktop answers',
    async run(ctx) {
      const { page } = ctx;
      await openDictation(ctx, { dictate_arm: { value: false }, linux_focus_setup: { value: 'allow' }, linux_input_allow: { value: false }, dictate_permitted: { value: false } });
      // The permission turned false while dictation is active: the settings open at the dictation place.
      await testId(page, 'place-dictation').waitFor();
      await testId(page, 'dict-linux').waitFor();
      await page.screenshot({ path: join(shotDir, 'dictation-linux-allow.png') });
      assertEqual(await page.locator('.dict-linux .dict-title').textContent(), 'Allow dictation outside Nupi', 'allow title');
      assertEqual(
        await page.locator('.dict-linux .dict-hint').textContent(),
        'Linux will ask for an administrator’s approval so Nupi can hear your shortcut and paste the words into the app you are using.',
        'allow hint',
      );
      await testId(page, 'dict-linux-button').click();
      await testId(page, 'dict-linux-error').waitFor();
      assertEqual(await testId(page, 'dict-linux-error').textContent(), 'Linux did not allow dictation input', 'a false answer is no success');
      assertEqual(await named(page, 'linux_input_allow'), [{ enableExtensions: false }], 'allow asked once, without extensions');
      for (const [answer, title, button] of [
        ['extensions', 'Turn extensions on', 'Enable extensions'],
        ['signout', 'Sign out once to finish setup', 'Check again'],
      ]) {
        await setAnswer(page, 'linux_focus_setup', { value: answer });
        await page.locator('[data-place="about"]').click();
        await page.locator('[data-place="dictation"]').click();
        await page.locator(`.dict-linux[data-setup="${answer}"]`).waitFor();
        assertEqual(await page.locator('.dict-linux .dict-title').textContent(), title, `${answer} title`);
        assertEqual(await testId(page, 'dict-linux-button').textContent(), button, `${answer} button`);
        await page.screenshot({ path: join(shotDir, `dictation-linux-${answer}.png`) });
      }
      // Sign-out only asks the desktop again.
      const asked = (await named(page, 'linux_focus_setup')).length;
      await testId(page, 'dict-linux-button').click();
      await page.waitForFunction((n) => window.__NUPI_FAKE__.named('linux_focus_setup').length > n, asked);
      assertEqual((await named(page, 'linux_input_allow')).length, 1, 'no allow call for the sign-out row');
    },
  },
  {
    name: 'dictation: a chosen mouse button becomes a trigger; a listed one keeps the chooser waiting; a lost broker opens the settings',
    async run(ctx) {
      const { page } = ctx;
      await openDictation(ctx, { dictate_arm: { value: true }, dictate_permitted: { value: true } });
      assertEqual((await named(page, 'dictate_triggers'))[0], { fnOn: true, mice: [], shortcuts: [] }, 'the default chord pushed when armed');
      await nav(page, 'toProfile', { place: 'dictation' });
      await testId(page, 'dict-add-trigger').click();
      await testId(page, 'dict-waiting').waitFor();
      await page.waitForFunction(() => window.__NUPI_FAKE__.named('dictate_choose').length === 1);
      await deliver(page, 'dictate-trigger-chosen', 'ctrl-super');
      await testId(page, 'dict-choose-message').waitFor();
      assertEqual(await testId(page, 'dict-choose-message').textContent(), 'Ctrl + Super is already here.', 'listed trigger');
      await page.screenshot({ path: join(shotDir, 'dictation-choosing.png') });
      await deliver(page, 'dictate-trigger-chosen', '1');
      await page.locator('[data-testid="dict-choose-message"]', { hasText: 'cannot start dictation' }).waitFor();
      await deliver(page, 'dictate-trigger-chosen', '2');
      await testId(page, 'dict-waiting').waitFor({ state: 'detached' });
      await page.locator('.dict-triggers .row-name', { hasText: 'Mouse button 2' }).waitFor();
      await page.screenshot({ path: join(shotDir, 'dictation-triggers.png') });
      assertEqual((await named(page, 'dictate_triggers')).at(-1), { fnOn: true, mice: [2], shortcuts: [] }, 'pushed to the engine');
      assertEqual(await named(page, 'dictate_choose'), [{ on: true }, { on: true }, { on: true }, { on: false }], 'choosing on until a new trigger');
      assertEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('nupi.desktop.dictate.mouse'))), { fn: true, mice: [2], shortcuts: [] }, 'saved');
      // The input broker dies: the permission is read again and the row takes the chooser's place.
      await nav(page, 'toList');
      await setAnswer(page, 'dictate_permitted', { value: false });
      await setAnswer(page, 'linux_focus_setup', { value: 'allow' });
      await deliver(page, 'nupi://linux-input-failed', 'broker exited');
      await testId(page, 'dict-linux').waitFor();
      assert((await named(page, 'dictate_permitted')).length >= 1, 'permission asked again');
    },
  },
  {
    name: 'dictation: the permission row in German and dark, its texts from the German table',
    async run(ctx) {
      const { page } = ctx;
      await openDictation(ctx, { dictate_arm: { value: false }, linux_focus_setup: { value: 'signout' }, dictate_permitted: { value: false } }, { lang: 'de', theme: 'dark' });
      await page.locator('.dict-linux[data-setup="signout"]').waitFor();
      assertEqual(await page.locator('.dict-linux .dict-title').textContent(), 'Einmal abmelden, um die Einrichtung abzuschließen', 'German title');
      assertEqual(await testId(page, 'dict-linux-button').textContent(), 'Erneut prüfen', 'German button');
      await page.screenshot({ path: join(shotDir, 'dictation-linux-signout-dark-de.png') });
    },
  },
  {
    name: 'dictation: a press gets its ticket with the words on screen, the cleaned text is delivered, and a lost one is sent with its audio and heard again',
    async run(ctx) {
      const { page, fake } = ctx;
      await fake.control('/__fake/product/reset', {});
      const lost = { id: '18e0-d5', user: 'u-me', audio: 'dictations/18e0-d5.ogg', saidAt: new Date().toISOString(), heard: null, language: 'en', ms: 1200, transcription: 'soniox' };
      const lines = await openDictation(ctx, {
        dictate_arm: { value: true },
        dictate_permitted: { value: true },
        dictation_window_words: { value: { words: ['Nupi', 'Opus'], ms: 3, nodes: 12, cut: false } },
        dictation_before_cursor: { value: { text: 'Hi', ms: 1 } },
        dictate_connect: { value: null },
        dictate_abandon: { value: null },
        dictate_settled: { value: null },
        dictation_settled: { value: null },
        dictation_deliver: { value: { outcome: 'pasted', waitMs: 12 } },
        dictation_unsent: { value: { unsent: [lost], deletes: [], nextDueMs: null } },
        dictation_sound: { value: 'T2dnUw==' },
        dictation_mark: { value: null },
        bundle_replaced: { value: null },
      });
      await deliver(page, 'dictate-pressed', { id: 1, fellBack: false, device: null, micOpenMs: 20 });
      await page.waitForFunction(() => window.__NUPI_FAKE__.named('dictate_connect').length > 0, null, { timeout: 15_000 });
      const [connect] = await named(page, 'dictate_connect');
      assertEqual(connect.ticket.terms, ['Nupi', 'Opus'], 'the words on screen go into the ticket');
      assertEqual(connect.ticket.engine, 'soniox', 'the ticket is passed on as the server gave it');
      assertEqual(connect.fallback, 'en', 'fallback language');
      await deliver(page, 'dictate-final', { id: 1, text: 'hello there', language: 'en', releasedAt: Date.now(), historyId: '18e0-d1', silent: false, fellBack: false, heldMs: 900 });
      await page.waitForFunction(() => window.__NUPI_FAKE__.named('dictation_settled').length > 0, null, { timeout: 15_000 });
      const [typed] = await named(page, 'dictation_deliver');
      assertEqual({ ...typed, releasedAt: typeof typed.releasedAt }, { text: 'Hello there.', said: 'hello there', language: 'en', releasedAt: 'number', historyId: '18e0-d1' }, 'the cleaned text is typed');
      assertEqual((await named(page, 'dictation_settled'))[0], { id: '18e0-d1', user: 'u-me', measured: { waitMs: 12, cleanup: 'ran', tripped: null, outcome: 'pasted' } }, 'settled in the journal');
      assertEqual(await named(page, 'dictate_settled'), [{ id: 1 }], 'settled in the engine');
      let state = (await fake.control('/__fake/state')).product.dictation;
      const { build, waited, ...cleanBody } = state.cleans[0];
      assert(typeof build === 'string' && typeof waited === 'number', `clean-up build and wait: ${build} ${waited}`);
      assertEqual(cleanBody, { text: 'hello there', language: 'en', surface: 'linux', before: 'Hi', screen: ['Nupi', 'Opus'] }, 'clean-up body');

      // The live recognition of a second press is lost; its audio was kept.
      await deliver(page, 'dictate-pressed', { id: 5, fellBack: false, device: null, micOpenMs: 20 });
      await page.waitForFunction(() => window.__NUPI_FAKE__.named('dictate_connect').length > 1, null, { timeout: 15_000 });
      await deliver(page, 'dictate-failed', { id: 5, stage: 'stream', message: 'socket closed', engine: 'soniox' });
      await deliver(page, 'dictate-kept', { id: 5, historyId: '18e0-d5', ms: 1200, bytes: 900, error: null });
      await page.waitForFunction(() => window.__NUPI_FAKE__.named('dictation_deliver').length > 1, null, { timeout: 30_000 });
      assertEqual((await named(page, 'dictation_deliver'))[1].said, 'heard again', 'what the server heard again is delivered');
      assertEqual((await named(page, 'dictation_deliver'))[1].text, 'Heard again.', 'and cleaned');
      state = (await fake.control('/__fake/state')).product.dictation;
      assertEqual(state.store['18e0-d5'].audio, 8, 'sent with its audio');
      assertEqual(state.agains, ['18e0-d5'], 'transcribed again once');
      assert((await named(page, 'dictation_mark')).some((m) => m.id === '18e0-d5' && m.kind === 'uploaded'), 'marked as uploaded');
      const emits = await page.evaluate(() => window.__NUPI_FAKE__.named('plugin:event|emit').map((c) => c.args.event));
      assert(emits.includes('dictate-state'), `the pill shows the work: ${emits}`);
      // The ticket's key is in no console line.
      assert(!lines.some((l) => l.includes('k-fake-dictation-key')), 'the key stays out of the console');
    },
  },
  {
    name: 'dictation: ids reach the server percent-encoded; one no path can hold is settled without a request and the rows after it are sent',
    async run(ctx) {
      const { page, fake } = ctx;
      await fake.control('/__fake/product/reset', {});
      const row = (id) => ({ id, user: 'u-me', audio: null, saidAt: new Date().toISOString(), heard: 'words', language: 'en', ms: 900, transcription: 'soniox' });
      await openDictation(ctx, {
        dictate_arm: { value: true },
        dictate_permitted: { value: true },
        dictation_unsent: { value: { unsent: [row('..'), row('../a/b-d1'), row('a-d1')], deletes: [{ id: '.', user: 'u-me' }], nextDueMs: null } },
        dictation_mark: { value: null },
      });
      await page.waitForFunction(() => window.__NUPI_FAKE__.named('dictation_mark').length >= 4, null, { timeout: 30_000 });
      const marks = (await named(page, 'dictation_mark')).slice(0, 4).map((m) => `${m.id}:${m.kind}`);
      assertEqual(marks, ['.:unsent', '..:refused', '../a/b-d1:uploaded', 'a-d1:uploaded'], 'every row settled in one pass');
      const state = (await fake.control('/__fake/state')).product.dictation;
      const sent = state.requests.map((r) => `${r.method} ${r.path}`);
      assertEqual(sent.slice(0, 2), ['PUT /v1/dictations/..%2Fa%2Fb-d1', 'PUT /v1/dictations/a-d1'], 'only encoded ids on the wire');
      assertEqual(Object.keys(state.store).sort(), ['../a/b-d1', 'a-d1'], 'each reached its own dictation');
      const all = await fake.control('/__fake/requests');
      const stray = (Array.isArray(all) ? all : [])
        .filter((r) => /^\/v1\/(again)?$|^\/v1\/dictations\/?$/.test(r.target.split('?')[0]))
        .map((r) => `${r.method} ${r.target}`);
      assertEqual(stray, [], 'nothing went to a path an id stepped out of');
    },
  },
  {
    name: 'dictation: the history lists this computer’s dictations newest first, plays, saves, transcribes again and forgets one',
    async run(ctx) {
      const { page, fake } = ctx;
      // A real Ogg Opus file, as the journal keeps them: 0.4 s of 440 Hz.
      const dir = mkdtempSync(join(tmpdir(), 'nupi-dict-'));
      let ogg;
      try {
        execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', join(dir, 'a.wav'), 'synth', '0.4', 'sine', '440', 'vol', '0.5']);
        execFileSync('opusenc', ['--quiet', join(dir, 'a.wav'), join(dir, 'a.ogg')]);
        ogg = [...readFileSync(join(dir, 'a.ogg'))];
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
      // The account holds the second dictation with its sound, so it can hear it again.
      const put = await fetch(`${fake.base}/v1/dictations/h-d2`, {
        method: 'PUT',
        headers: { authorization: 'Bearer tok-session', 'content-type': 'application/json' },
        body: JSON.stringify({ heard: 'the second one', language: 'en', audio: 'T2dnUw==' }),
      });
      assertEqual(put.status, 200, 'seeded on the fake');
      // A dictation made on the phone is only on the account's list.
      await fake.control('/__fake/product/config', {
        dictation: { again_heard: 'the second one, heard again', phone: { 'u-me': [{ id: 'ph-1', saidAt: '2026-03-01T10:45:00.000Z', pasted: 'Said on the phone.', heard: 'said on the phone', surface: 'ios' }] } },
      });
      const entries = [
        { id: 'h-d1', at: '2026-03-01T09:00:00.000Z', text: 'The first dictation of the day.', heard: 'the first dictation of the day', language: 'en', app: 'gedit', ms: 1800, audio: true },
        { id: 'h-d3', at: '2026-03-01T11:30:00.000Z', text: 'Newest, without a sound.', heard: 'newest without a sound', language: 'en', app: null, ms: 900, audio: false },
        { id: 'h-d2', at: '2026-03-01T10:15:00.000Z', text: 'The second one.', heard: 'the second one', language: 'en', app: 'Firefox', ms: 1200, audio: true, user: 'u-me' },
      ];
      await openDictation(ctx, {
        dictate_arm: { value: true },
        dictate_permitted: { value: true },
        dictation_history: { value: entries },
        dictation_audio: { value: ogg },
        dictation_save_audio: { value: true },
        dictation_forget: { value: { lines: 2, audio: true } },
      });
      await nav(page, 'toProfile', { place: 'dictation' });
      await testId(page, 'dict-history').waitFor();
      await page.locator('[data-testid="dict-entry"][data-phone="true"]').waitFor();
      const ids = await page.locator('[data-testid="dict-entry"]').evaluateAll((els) => els.map((e) => e.dataset.id));
      assertEqual(ids, ['h-d3', 'ph-1', 'h-d2', 'h-d1'], 'newest first, the phone one among them');
      assertEqual(await page.locator('[data-id="ph-1"] .dict-entry-text').textContent(), 'Said on the phone.', 'the phone text');
      assertEqual(await page.locator('[data-id="ph-1"] button').count(), 0, 'nothing of a phone dictation is on this computer');
      assertEqual(await page.locator('[data-id="h-d3"] [data-testid="dict-play"]').count(), 0, 'nothing to play without a sound');
      await page.locator('[data-testid="dict-history"]').scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(shotDir, 'dictation-history.png') });

      // Play decodes the real file in the page; bytes that are no sound say so.
      await page.locator('[data-id="h-d1"] [data-testid="dict-play"]').click();
      await page.waitForFunction(() => window.__NUPI_FAKE__.named('dictation_audio').length === 1);
      await page.locator('[data-id="h-d1"] [data-testid="dict-play"]:not([disabled])').waitFor();
      assertEqual(await page.locator('[data-id="h-d1"] [data-testid="dict-entry-note"]').count(), 0, 'the real sound played');
      await setAnswer(page, 'dictation_audio', { value: [1, 2, 3, 4] });
      await page.locator('[data-id="h-d1"] [data-testid="dict-play"]').click();
      await page.locator('[data-id="h-d1"] [data-testid="dict-entry-note"]', { hasText: 'The sound would not play.' }).waitFor();

      // Save names the file by the dictation's local time.
      await page.locator('[data-id="h-d2"] [data-testid="dict-save"]').click();
      await page.locator('[data-id="h-d2"] [data-testid="dict-entry-note"]', { hasText: 'Sound saved' }).waitFor();
      const [saved] = await named(page, 'dictation_save_audio');
      assert(/^nupi-dictation-2026-03-01-\d{4}\.ogg$/.test(saved.name) && saved.id === 'h-d2', `save name ${JSON.stringify(saved)}`);

      // Transcribe again: the account's new text shows under the entry.
      await page.locator('[data-id="h-d2"] [data-testid="dict-again"]').click();
      await page.locator('[data-id="h-d2"] [data-testid="dict-again-text"]').waitFor();
      assertEqual(await page.locator('[data-id="h-d2"] [data-testid="dict-again-text"]').textContent(), 'Heard again: the second one, heard again', 'new text shown');
      await page.screenshot({ path: join(shotDir, 'dictation-history-actions.png') });

      // Delete asks first; Cancel keeps the row, Delete removes it.
      await page.locator('[data-id="h-d1"] [data-testid="dict-forget"]').click();
      await page.locator('[data-id="h-d1"] [data-testid="dict-forget-yes"]').waitFor();
      await page.screenshot({ path: join(shotDir, 'dictation-history-forget.png') });
      assertEqual(await named(page, 'dictation_forget'), [], 'nothing forgotten before the answer');
      await page.locator('[data-id="h-d1"] [data-testid="dict-forget-yes"]').click();
      await page.locator('[data-id="h-d1"]').waitFor({ state: 'detached' });
      assertEqual(await named(page, 'dictation_forget'), [{ id: 'h-d1' }], 'forgotten in the journal');
      assertEqual(await page.locator('[data-testid="dict-entry"]').count(), 3, 'three rows left');
    },
  },
  {
    name: 'dictation: a history that cannot be read says so',
    async run(ctx) {
      const { page } = ctx;
      await openDictation(ctx, { dictate_arm: { value: true }, dictate_permitted: { value: true }, dictation_history: { error: 'history folder unreadable' } });
      await nav(page, 'toProfile', { place: 'dictation' });
      await testId(page, 'dict-history-failed').waitFor();
      assertEqual(await testId(page, 'dict-history-failed').textContent(), 'Could not read the dictations.', 'failure text');
    },
  },
  {
    name: 'speech: the page streams a 440 Hz second to the Soniox fake as 16 kHz PCM and gets the text; a plain socket elsewhere opens nothing',
    async run(ctx) {
      const { page, fake, url } = ctx;
      await fake.control('/__fake/speech/reset', {});
      await fake.control('/__fake/speech/script', {
        plans: [{ replies: [{ on: 'finalize', json: { tokens: [{ text: 'hello', is_final: true, language: 'en' }, { text: ' there', is_final: true, language: 'en' }, { text: '<fin>', is_final: true }] } }] }],
      });
      const lines = [];
      page.on('console', (m) => lines.push(m.text()));
      await page.goto(url.replace(/core\.html$/, 'modules.html'));
      await page.waitForFunction(() => document.getElementById('ready')?.textContent === 'ready', null, { timeout: 10_000 });
      const port = new URL(fake.base).port;
      const out = await page.evaluate(async (port) => {
        const { speech, speechAudio } = window.nupiModules;
        const failures = [];
        const s = new speech.SpeechStream({
          ticket: Promise.resolve({ engine: 'soniox', url: `ws://127.0.0.1:${port}/transcribe-websocket`, key: 'k-browser-speech-key', model: 'stt-rt', terms: ['Nupi'] }),
          language: 'en-GB',
          failed: (e) => failures.push([e.stage, e.message]),
        });
        // One second of 440 Hz at 48 kHz, in the audio path's blocks of 2,048 frames.
        const down = new speechAudio.Downsampler(48_000);
        const all = Float32Array.from({ length: 48_000 }, (_, i) => 0.5 * Math.sin((2 * Math.PI * 440 * i) / 48_000));
        for (let at = 0; at < all.length; at += 2_048) s.push(down.push(all.subarray(at, at + 2_048)));
        await s.ready;
        const done = await s.finish().then((f) => ({ ok: f }), (e) => ({ err: [e.stage, e.message] }));
        const elsewhere = new speech.SpeechStream({
          ticket: Promise.resolve({ engine: 'soniox', url: 'ws://192.0.2.1/transcribe-websocket', key: 'k-browser-speech-key', model: 'stt-rt' }),
          language: 'en',
          failed: (e) => failures.push([e.stage, e.message]),
        });
        await elsewhere.ready;
        return { done, failures };
      }, port);
      assertEqual(out.done.ok?.text, 'hello there', `the text: ${JSON.stringify(out.done)}`);
      assertEqual(out.done.ok.language, 'en', 'its language');
      assert(typeof out.done.ok.ms === 'number', 'the finish time');
      assertEqual(out.failures, [['connect', 'the ticket names no secure speech socket']], 'no socket to another machine');
      const state = (await fake.control('/__fake/state')).speech;
      assertEqual(state.connections.length, 1, 'one socket only');
      const conn = state.connections[0];
      const protocol = conn.headers.find(([k]) => k.toLowerCase() === 'sec-websocket-protocol')?.[1] ?? '';
      assert(protocol.includes('soniox-api-key'), `subprotocol ${protocol}`);
      const config = JSON.parse(conn.received[0]);
      assertEqual([config.sample_rate, config.audio_format, config.language_hints, config.context], [16000, 'pcm_s16le', ['en'], { terms: ['Nupi'] }], 'configuration');
      // The PCM the fake kept lasts the second sent, ± 100 ms, and is 440 Hz.
      const wav = Buffer.from(await (await fetch(`${fake.base}/__fake/speech/audio/0`)).arrayBuffer());
      const pcm = new Int16Array(wav.buffer.slice(wav.byteOffset + 44, wav.byteOffset + wav.length));
      const seconds = pcm.length / 16_000;
      assert(Math.abs(seconds - 1) <= 0.1, `PCM lasts ${seconds} s`);
      let crossings = 0;
      for (let i = 1; i < pcm.length; i++) if ((pcm[i - 1] < 0) !== (pcm[i] < 0)) crossings++;
      const hz = crossings / 2 / seconds;
      assert(Math.abs(hz - 440) <= 5, `PCM at ${hz} Hz`);
      assert(!lines.some((l) => l.includes('k-browser-speech-key')), 'the key stays out of the console');
    },
  },
  {
    name: 'speech: a Microsoft phrase beyond the audio sent falls back to Soniox on a new ticket, which gets the kept audio again',
    async run(ctx) {
      const { page, fake, url } = ctx;
      await fake.control('/__fake/speech/reset', {});
      await fake.control('/__fake/product/reset', {});
      await fake.control('/__fake/product/config', { tokens: { 'tok-speech-0123456789abcdef': { user: 'u-speech', region: 'eu' } } });
      await fake.control('/__fake/speech/script', {
        plans: [
          { replies: [{ after_bytes: 3200, ms: { path: 'speech.phrase', body: { RecognitionStatus: 'Success', DisplayText: 'Too far.', Offset: 0, Duration: 600_000_000 } } }] },
          { replies: [{ on: 'finalize', json: { tokens: [{ text: 'heard by soniox', is_final: true, language: 'en' }, { text: '<fin>', is_final: true }] } }] },
        ],
      });
      const lines = [];
      page.on('console', (m) => lines.push(m.text()));
      await page.goto(url.replace(/core\.html$/, 'modules.html'));
      await page.waitForFunction(() => document.getElementById('ready')?.textContent === 'ready', null, { timeout: 10_000 });
      const out = await page.evaluate(async ({ base }) => {
        const { api, platform, speech, speechAudio } = window.nupiModules;
        platform.start({ apiBase: base, build: 'dev', surface: 'linux', analytics: { key: '' } });
        api.connectApi({ sessionToken: () => 'tok-speech-0123456789abcdef', sessionUserId: () => 'u-speech' });
        const port = new URL(base).port;
        const failures = [];
        const usage = [];
        const s = new speech.SpeechStream({
          ticket: Promise.resolve({ engine: 'microsoft', url: `ws://127.0.0.1:${port}/speech/recognition/conversation/cognitiveservices/v1?language=en-US`, key: 'ms-browser-key', model: 'x' }),
          language: 'en',
          failed: (e) => failures.push([e.stage, e.message]),
          usage: (n, p) => usage.push([n, p]),
          report: () => {},
        });
        const down = new speechAudio.Downsampler(48_000);
        const all = Float32Array.from({ length: 48_000 }, (_, i) => 0.5 * Math.sin((2 * Math.PI * 440 * i) / 48_000));
        for (let at = 0; at < all.length; at += 2_048) {
          s.push(down.push(all.subarray(at, at + 2_048)));
          await new Promise((r) => setTimeout(r, 5));
        }
        await s.ready;
        const done = await s.finish().then((f) => ({ ok: f }), (e) => ({ err: [e.stage, e.message] }));
        return { done, failures, usage, stats: s.stats() };
      }, { base: fake.base });
      assertEqual(out.done.ok?.text, 'heard by soniox', `the text: ${JSON.stringify(out)}`);
      assertEqual(out.usage[0]?.[1]?.reason, 'timestamp', 'fell back for the timestamp');
      const state = await fake.control('/__fake/state');
      const key = state.product.dictation.keys.at(-1);
      assertEqual([key.engine, key.fromEngine], ['soniox', 'microsoft'], 'the new ticket names both engines');
      const [ms, sx] = state.speech.connections;
      assertEqual([ms.service, sx.service], ['microsoft', 'soniox'], 'Microsoft, then Soniox');
      assert(ms.query.startsWith('language=en-US&Authorization='), `joined query ${ms.query.slice(0, 40)}`);
      // Soniox got the whole second again: what Microsoft had not heard was kept.
      const seconds = sx.pcm_bytes / 32_000;
      assert(Math.abs(seconds - 1) <= 0.1, `Soniox got ${seconds} s`);
      assert(!lines.some((l) => l.includes('ms-browser-key') || l.includes('Authorization=')), 'no key and no Microsoft address in the console');
    },
  },
];
