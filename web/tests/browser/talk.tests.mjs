// Browser tests of the voice assistant's conversation on the main page: the
// fake bridge plays the voice helper (SDP offer, data channel events), the
// product fake opens the session and runs the server tools. Screenshots go
// to "<build>/screens/talk-*.png".
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { assert, assertEqual } from './assert.mjs';
import { openMain } from './main.tests.mjs';

const buildDir = process.env.NUPI_BUILD_DIR ?? resolve(import.meta.dirname, '..', '..', '..', 'build', 'test');
const shotDir = join(buildDir, 'screens');
mkdirSync(shotDir, { recursive: true });

const testId = (page, id) => page.locator(`[data-testid="${id}"]`);
const named = (page, cmd) => page.evaluate((c) => window.__NUPI_FAKE__.named(c).map((x) => x.args), cmd);
const deliver = (page, event, payload) => page.evaluate(([e, p]) => window.__NUPI_FAKE__.deliver(e, null, p), [event, payload]);
const sent = (page) => page.evaluate(() => window.__NUPI_FAKE__.named('linux_talk_send').map((x) => JSON.parse(x.args.message)));
const waitSent = (page, n) => page.waitForFunction((k) => window.__NUPI_FAKE__.named('linux_talk_send').length >= k, n, { timeout: 10_000 });

const HELPER = {
  offer_state: { value: { recording: false, front: false } },
  dictate_conversation: { value: null },
  linux_talk_open: { value: 'v=0 fake-offer', delayMs: 200 },
  linux_talk_answer: { value: null },
  linux_talk_send: { value: null },
  linux_talk_close: { value: null },
};

export default [
  {
    name: 'talk: a double tap opens a conversation whose tools, yes card and delivery limit run through the voice helper',
    async run(ctx) {
      const { page, fake } = ctx;
      await fake.control('/__fake/product/reset', {});
      await fake.control('/__fake/product/config', { hey: { tools: { read_notes: { repeat: 'x', times: 130_000 } } } });
      await openMain(ctx, HELPER);
      await page.evaluate(() => window.__nupiMain.router.toTalk());
      await testId(page, 'screen-talk').waitFor();
      const none = await page.locator('[data-testid="screen-talk"] .empty-hint').textContent();
      assert(none.startsWith('Begin a dictation with “Hey Nupi”, or double tap '), `how to start: ${none}`);
      await page.screenshot({ path: join(shotDir, 'talk-none.png') });
      assertEqual(await named(page, 'linux_talk_open'), [], 'the screen starts no conversation');

      await deliver(page, 'dictate-double-tap', { at: Date.now(), language: 'en', talk: 'hands_free' });
      await page.waitForFunction(() => window.__NUPI_FAKE__.named('linux_talk_answer').length > 0, null, { timeout: 10_000 });
      const [{ id }] = await named(page, 'linux_talk_open');
      assertEqual(await named(page, 'linux_talk_answer'), [{ id, sdp: 'v=0 fake-answer' }], 'the answer goes to the helper');
      const sessions = (await fake.control('/__fake/state')).product.hey.sessions;
      assertEqual(sessions, [{ user: 'u-me', sdp: 'v=0 fake-offer', request: '', language: 'en', talk: 'hands_free' }], 'the session request');
      assertEqual((await testId(page, 'talk-state').textContent()).trim(), 'Connecting', 'connecting');

      const talk = (kind, data) => deliver(page, 'nupi://linux-talk', { id, kind, data });
      const message = (m) => talk('message', JSON.stringify(m));
      const tool = (name, args, callId) =>
        message({ type: 'response.event', event: { type: 'response.output_item.done', item: { type: 'function_call', name, arguments: JSON.stringify(args), call_id: callId } } });
      await talk('open');
      await message({ type: 'session.started' });
      await waitSent(page, 1);
      assertEqual((await sent(page))[0].event_id, 'hello', 'the hello note');
      await page.locator('[data-testid="talk-state"]', { hasText: 'Listening' }).waitFor();
      await page.screenshot({ path: join(shotDir, 'talk-listening.png') });

      await tool('prepare_delete_meeting', { id: 'm1' }, 'p1');
      await waitSent(page, 3);
      await tool('ask_to_confirm', { question: 'Delete the meeting “Weekly sync”?' }, 'q1');
      await testId(page, 'talk-question').waitFor();
      assertEqual(await testId(page, 'talk-question').textContent(), 'Delete the meeting “Weekly sync”?', 'the question');
      assert((await testId(page, 'talk-yes').getAttribute('class')).includes('btn-danger'), 'a destructive yes');
      await page.screenshot({ path: join(shotDir, 'talk-confirm.png') });
      await testId(page, 'talk-yes').click();
      await waitSent(page, 7);
      await tool('delete_meeting', { id: 'm1' }, 'd1');
      await waitSent(page, 9);
      await tool('read_notes', {}, 'r1');
      await waitSent(page, 11);
      const all = await sent(page);
      assertEqual(all.slice(5, 7), [
        { type: 'response.item.create', item: { type: 'message', role: 'user', content: [{ type: 'input_text', text: 'Yes' }] } },
        { type: 'response.create' },
      ], 'the spoken yes');
      assertEqual(all[7], { type: 'response.item.create', item: { type: 'function_call_output', call_id: 'd1', output: '{"ok":true,"done":"delete_meeting"}' } }, 'the confirmed tool ran');
      assertEqual(JSON.parse(all[9].item.output).output_returned, false, 'the oversized output became the delivery-limit note');
      const calls = (await fake.control('/__fake/state')).product.hey.calls.map((c) => [c.name, c.surface, c.screen]);
      assertEqual(calls, [['prepare_delete_meeting', 'linux', 'talk'], ['delete_meeting', 'linux', 'talk'], ['read_notes', 'linux', 'talk']], 'server tools');

      await message({ type: 'session.closed', usage: { seconds: 12 } });
      await page.waitForFunction(() => window.__NUPI_FAKE__.named('linux_talk_close').length > 0);
      assertEqual(await named(page, 'linux_talk_close'), [{ id }], 'the helper closed');
      assertEqual((await named(page, 'dictate_conversation')).at(-1), { call: 1, on: false }, 'the key is the dictation again');
      await page.locator('[data-testid="screen-talk"] .empty-hint').waitFor();
      await page.screenshot({ path: join(shotDir, 'talk-ended.png') });
    },
  },
  {
    name: 'talk: a voice helper that gives no offer in 8 s ends stuck, closed and failed on screen',
    async run(ctx) {
      const { page } = ctx;
      await openMain(ctx, { ...HELPER, linux_talk_open: { never: true } });
      await page.evaluate(() => window.__nupiMain.router.toTalk());
      await deliver(page, 'dictate-double-tap', { at: Date.now(), talk: 'push_to_talk' });
      await page.waitForFunction(() => window.__NUPI_FAKE__.named('linux_talk_close').length > 0, null, { timeout: 15_000 });
      const [{ id }] = await named(page, 'linux_talk_open');
      assertEqual(await named(page, 'linux_talk_close'), [{ id }], 'closed once');
      await page.locator('[data-testid="talk-state"]', { hasText: 'The conversation failed.' }).waitFor();
      await page.screenshot({ path: join(shotDir, 'talk-failed.png') });
      assertEqual(await testId(page, 'talk-end').count(), 0, 'nothing to end');
    },
  },
];
