// Browser tests of the phone calls: the ring tone rendered offline and
// measured, and the call sheet, call screen and own-number screen on the
// product fake, whose calls step along a status script on every read.
// Screenshots go to "<build>/screens/call-*.png".
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { assert, assertEqual } from './assert.mjs';
import { openMain } from './main.tests.mjs';
import { AxeBuilder } from '@axe-core/playwright';

const buildDir = process.env.NUPI_BUILD_DIR ?? resolve(import.meta.dirname, '..', '..', '..', 'build', 'test');
const shotDir = join(buildDir, 'screens');
mkdirSync(shotDir, { recursive: true });

const testId = (page, id) => page.locator(`[data-testid="${id}"]`);
const text = async (page, id) => ((await testId(page, id).textContent()) ?? '').trim();
const phone = async (fake) => (await fake.control('/__fake/state')).product.phone;
const asked = async (fake, method, re) => (await phone(fake)).phone_requests.filter((r) => r.method === method && re.test(r.path));
const waitStatus = (page, status) => page.locator(`[data-testid="screen-call"] [data-status="${status}"]`).waitFor({ timeout: 10_000 });

async function openCalls(ctx, phoneConfig = {}) {
  const { fake, page } = ctx;
  await fake.control('/__fake/product/reset', {});
  await fake.control('/__fake/product/config', { profiles: { 'u-me': { callsOpen: true } }, phone: { steps: ['ringing_you', 'ringing_them', 'connected'], ...phoneConfig } });
  await openMain(ctx);
  await testId(page, 'calls-door').click();
  await testId(page, 'screen-calls').waitFor();
}

export default [
  {
    name: 'calls: the ring tone sounds 440 and 480 Hz for 1 s in every 3 s',
    async run({ page, url }) {
      await page.goto(url.replace(/core\.html$/, 'modules.html'));
      await page.waitForFunction(() => document.getElementById('ready')?.textContent === 'ready', null, { timeout: 10_000 });
      const f = await page.evaluate(async () => {
        const { ring } = window.nupiModules;
        const rate = 16_000;
        const ctx = new OfflineAudioContext(1, rate * 6, rate);
        ring.scheduleRing(ctx, 0, 2);
        const x = (await ctx.startRendering()).getChannelData(0);
        // Goertzel power of one frequency over a stretch, and the stretch's peak.
        const power = (from, to, hz) => {
          const w = (2 * Math.PI * hz) / rate;
          let s1 = 0;
          let s2 = 0;
          for (let i = Math.floor(from * rate); i < Math.floor(to * rate); i++) [s1, s2] = [x[i] + 2 * Math.cos(w) * s1 - s2, s1];
          return (s1 * s1 + s2 * s2 - 2 * Math.cos(w) * s1 * s2) / ((to - from) * rate) ** 2;
        };
        const peak = (from, to) => x.slice(Math.floor(from * rate), Math.floor(to * rate)).reduce((m, v) => Math.max(m, Math.abs(v)), 0);
        const spectrum = [300, 400, 440, 460, 480, 520, 600].map((hz) => [hz, power(0.1, 0.9, hz)]);
        return { spectrum, on: [peak(0.1, 0.9), peak(3.1, 3.9)], off: [peak(1.01, 2.99), peak(4.01, 5.99)] };
      });
      const p = Object.fromEntries(f.spectrum);
      for (const hz of [300, 400, 460, 520, 600]) {
        assert(p[440] > 100 * p[hz] && p[480] > 100 * p[hz], `the tone peaks at 440 and 480 Hz, not ${hz}: ${JSON.stringify(f.spectrum)}`);
      }
      for (const v of f.on) assert(v > 0.1 && v <= 0.121, `on at the ring's gain: ${v}`);
      for (const v of f.off) assert(v < 1e-4, `silent between rings: ${v}`);
    },
  },
  {
    name: 'calls: a call typed on the keypad rings the phone, follows every read to connected with a clock, ends and lands in the recent list',
    async run(ctx) {
      const { page, fake } = ctx;
      const fetched = [];
      page.on('request', (r) => fetched.push(r.url()));
      await openCalls(ctx);
      // No recent calls: the sheet opens on the contacts, which this desktop has none of.
      await page.locator('[role="tab"][data-tab="contacts"][aria-selected="true"]').waitFor();
      assertEqual(await page.locator('[role="tabpanel"] .empty-title').textContent(), 'No contacts.', 'no contacts');
      await page.locator('[role="tab"][data-tab="keypad"]').click();
      await page.locator('body').click({ position: { x: 600, y: 5 } });
      // The hardware keys type: "+" only first, 20 characters at most.
      await page.keyboard.type('+1555+0100300');
      assertEqual(await text(page, 'call-typed'), '+1 555 010 0300', 'a second "+" is refused');
      await page.keyboard.type('123456789');
      assertEqual((await text(page, 'call-typed')).replace(/\s/g, '').length, 20, 'at most 20 characters');
      for (let i = 0; i < 8; i++) await testId(page, 'call-backspace').click();
      await page.screenshot({ path: join(shotDir, 'call-keypad.png') });
      // Enter calls the typed number while no button or field has the focus.
      await page.locator('body').click({ position: { x: 600, y: 5 } });
      await page.keyboard.press('Enter');
      await testId(page, 'screen-call').waitFor();
      await waitStatus(page, 'ringing_you');
      assertEqual(await text(page, 'call-status'), 'Ringing your phone', 'first the user\u2019s phone rings');
      assertEqual(await text(page, 'call-from'), 'Calls show the Nupi number +1 555 010 0200', 'the caller ID line');
      const [placed] = await asked(fake, 'POST', /^\/v1\/calls$/);
      assertEqual(placed.body, { to: '+15550100300', name: null, ring: 'phone' }, 'the placing request rings the phone the user chose');
      await waitStatus(page, 'ringing_them');
      assertEqual(await text(page, 'call-status'), 'Ringing +1 555 010 0300', 'then the other side');
      await waitStatus(page, 'connected');
      await page.waitForFunction(() => /^00:0[1-9]$/.test(document.querySelector('[data-testid="call-status"]')?.textContent ?? ''), null, { timeout: 5_000 });
      assertEqual(await text(page, 'call-main'), 'End call', 'the end button while connected');
      assert(await testId(page, 'call-rec').isVisible(), 'the recording marker while connected');
      await page.screenshot({ path: join(shotDir, 'call-connected.png') });
      const reads = (await asked(fake, 'GET', /^\/v1\/calls\/call-/)).length;
      assert(reads >= 2, `followed by reading the call again: ${reads}`);
      await testId(page, 'call-main').click();
      await waitStatus(page, 'ended');
      assertEqual(await text(page, 'call-status'), 'Call ended. Filing the notes…', 'ended');
      assertEqual(await testId(page, 'call-from').count(), 0, 'no caller ID line once final');
      assertEqual(await text(page, 'call-main'), 'Close', 'close once final');
      assertEqual(await testId(page, 'call-again').count(), 0, 'no call again after an ended call');
      // A final call is not read again.
      const after = (await asked(fake, 'GET', /^\/v1\/calls\/call-/)).length;
      await page.waitForTimeout(2_000);
      assertEqual((await asked(fake, 'GET', /^\/v1\/calls\/call-/)).length, after, 'no reads after the call ended');
      await testId(page, 'call-main').click();
      await testId(page, 'screen-calls').waitFor();
      await testId(page, 'call-recent-row').first().waitFor();
      assertEqual(await page.locator('[role="tab"][aria-selected="true"]').getAttribute('data-tab'), 'recent', 'the sheet opens on its recent calls now');
      assert((await text(page, 'call-recent-row')).startsWith('+1 555 010 0300'), 'the call in the recent list');
      // This page has WebRTC: the sheet offers the app too, whose client is fetched only once the line signs in.
      assertEqual(await page.locator('input[name="call-via"]').evaluateAll((l) => l.map((e) => e.value).sort()), ['app', 'phone'], 'the app to talk in offered');
      assertEqual([(await asked(fake, 'POST', /^\/v1\/me\/phone\/login$/)).length, fetched.filter((u) => u.includes('@telnyx')).length], [0, 0], 'no line signed in, its client not fetched');
    },
  },
  {
    name: 'calls: leaving the call screen while the call is being placed hangs it up; a missed call offers to call again',
    async run(ctx) {
      const { page, fake } = ctx;
      await openCalls(ctx, { steps: ['ringing_you', 'missed'] });
      await fake.control('/__fake/script', { rules: [{ method: 'POST', path: '^/v1/calls$', responses: [{ delay: 1.5 }] }] });
      await page.evaluate(() => window.__nupiMain.router.toCall('+15550100999', 'Mei Chen'));
      await testId(page, 'screen-call').waitFor();
      assertEqual(await text(page, 'call-name'), 'Mei Chen', 'the name above the number');
      await testId(page, 'back').click();
      await testId(page, 'screen-calls').waitFor();
      let hung = [];
      for (let i = 0; i < 40 && hung.length === 0; i++) {
        await page.waitForTimeout(100);
        hung = await asked(fake, 'DELETE', /^\/v1\/calls\/call-/);
      }
      assertEqual(hung.map((r) => r.path), ['/v1/calls/call-1'], 'the call placed after the screen closed is hung up');
      assertEqual((await phone(fake)).calls['call-1'].status, 'cancelled', 'and cancelled on the server');
      // A missed call: "call again" places it once more.
      await page.evaluate(() => window.__nupiMain.router.toCall('+15550100999', 'Mei Chen'));
      await waitStatus(page, 'missed');
      assertEqual(await text(page, 'call-status'), 'Missed', 'missed');
      await page.screenshot({ path: join(shotDir, 'call-missed.png') });
      await testId(page, 'call-again').click();
      await waitStatus(page, 'ringing_you');
      assertEqual((await asked(fake, 'POST', /^\/v1\/calls$/)).length, 3, 'placed again');
      assertEqual((await asked(fake, 'DELETE', /^\/v1\/calls\/call-/)).length, 1, 'the missed call is not hung up');
    },
  },
  {
    name: 'calls: a refused placing shows the failure with call again; the own number is proven by its code, a wrong code says so',
    async run(ctx) {
      const { page, fake } = ctx;
      // A page without WebRTC, as in the desktop's own web view.
      await page.addInitScript(() => delete window.RTCPeerConnection);
      await openCalls(ctx);
      await fake.control('/__fake/script', { rules: [{ method: 'POST', path: '^/v1/calls$', responses: [{ status: 503, json: { error: 'the phone service is down' } }] }] });
      await page.evaluate(() => window.__nupiMain.router.toCall('+15550100999', null));
      await waitStatus(page, 'failed');
      assertEqual(await text(page, 'call-status'), 'The call failed.', 'the failed text');
      assert(await testId(page, 'call-again').isVisible(), 'call again after a failure');
      await testId(page, 'back').click();
      await testId(page, 'own-open').click();
      await testId(page, 'screen-phone').waitFor();
      await testId(page, 'own-number-field').fill('12-34');
      assert(await testId(page, 'own-send').isDisabled(), 'too few digits cannot be sent');
      await testId(page, 'own-number-field').fill('+44 7700 900123');
      await testId(page, 'own-send').click();
      await testId(page, 'own-code').waitFor();
      await testId(page, 'own-code').fill('12 3');
      assert(await testId(page, 'own-code-send').isDisabled(), 'three digits are not a code');
      await testId(page, 'own-code').fill('98 76');
      await testId(page, 'own-code-send').click();
      await testId(page, 'own-error').waitFor();
      assertEqual(await text(page, 'own-error'), 'That code is wrong.', 'a refused code');
      await page.screenshot({ path: join(shotDir, 'call-own-code-wrong.png') });
      await testId(page, 'own-code').fill('12 34');
      await testId(page, 'own-code-send').click();
      await testId(page, 'own-number').waitFor();
      assertEqual(await text(page, 'own-number'), 'Calls show your number +44 7700 900123', 'proven and shown');
      const codes = (await asked(fake, 'POST', /proof\/code$/)).map((r) => r.body);
      assertEqual(codes, [{ code: '9876' }, { code: '1234' }], 'codes sent without their spaces');
      // Back on the sheet: the caller ID choice, and the announcement asks before it goes off.
      await testId(page, 'back').click();
      await testId(page, 'call-foot').waitFor();
      assertEqual(await page.locator('input[name="call-shows"]:checked').getAttribute('value'), 'own', 'the own number shows');
      await testId(page, 'call-announce').click();
      await testId(page, 'call-duty').waitFor();
      await page.screenshot({ path: join(shotDir, 'call-duty.png') });
      assert(await testId(page, 'call-announce').isChecked(), 'still on while asking');
      await page.keyboard.press('Escape');
      await testId(page, 'call-duty').waitFor({ state: 'detached' });
      assertEqual((await asked(fake, 'PUT', /^\/v1\/me\/phone$/)).length, 0, 'kept: nothing saved');
      await testId(page, 'call-announce').click();
      await page.locator('[data-testid="call-duty"] .btn-danger').click();
      await page.waitForFunction(() => !document.querySelector('[data-testid="call-announce"]')?.checked);
      assertEqual((await asked(fake, 'PUT', /^\/v1\/me\/phone$/)).map((r) => r.body), [{ announce: false }], 'switched off after asking');
      // Without WebRTC there is no in-app line: the sheet offers no in-app choice.
      assertEqual(await page.locator('input[name="call-via"]').evaluateAll((l) => l.map((e) => e.value)), ['phone'], 'only the phone to talk on');
      assertEqual((await asked(fake, 'POST', /^\/v1\/me\/phone\/login$/)).length, 0, 'no line signs in');
    },
  },
  {
    name: 'calls: the in-app line signs in, holds then answers the invitation of a call placed through it, rings an incoming call with its tone, declines and answers one',
    async run(ctx) {
      const { page, fake, context } = ctx;
      await fake.control('/__fake/product/reset', {});
      const seeded = (id, status) => ({ id, status, to: '+15550100777', name: 'Ana Lima', createdAt: new Date().toISOString(), connectedAt: status === 'connected' ? new Date().toISOString() : null, ring: 'app', catchUpId: null });
      await fake.control('/__fake/product/config', {
        profiles: { 'u-me': { callsOpen: true } },
        phone: { settings: { 'u-me': { callsVia: 'app' } }, calls: { 'u-me': [seeded('call-in-1', 'ringing'), seeded('call-in-2', 'connected')] } },
      });
      await context.grantPermissions(['microphone']);
      await page.addInitScript(fakeLine);
      await openMain(ctx);
      const line = () => page.evaluate(() => ({ log: [...window.__LINE__.log], tones: { ...window.__LINE__.tones }, clients: window.__LINE__.clients.map((c) => ({ token: c.token, audio: c.audio, connected: c.connected, gone: c.gone })) }));
      await page.waitForFunction(() => window.__LINE__.clients.some((c) => c.connected), null, { timeout: 10_000 });
      assertEqual((await line()).clients, [{ token: 'line-u-me', audio: 'nupi-call-audio', connected: true, gone: false }], 'signed in with the login token and the hidden audio element');
      // A call placed through the line: its invitation comes before the server answered, is held, then answered.
      await fake.control('/__fake/script', { rules: [{ method: 'POST', path: '^/v1/calls$', responses: [{ delay: 1.0 }] }] });
      await page.evaluate(() => window.__nupiMain.router.toCall('+15550100888', 'Bo Ek'));
      await page.waitForFunction(() => window.__LINE__.clients.length > 0 && document.querySelector('[data-testid="screen-call"]'));
      await page.waitForTimeout(300);
      await page.evaluate(() => window.__LINE__.invite('call-1', null, '+15550100200', null));
      assertEqual((await line()).log, [], 'held while the placing runs');
      await waitStatus(page, 'ringing_you');
      assertEqual((await line()).log, ['answer call-1'], 'answered once the placed id matches');
      const [placed] = await asked(fake, 'POST', /^\/v1\/calls$/);
      assertEqual(placed.body, { to: '+15550100888', name: 'Bo Ek', ring: 'app' }, 'the server rings the line');
      assertEqual(await text(page, 'call-status'), 'Connecting…', 'the line connects rather than the phone ringing');
      await page.evaluate(() => window.__nupiMain.router.toList());
      await page.waitForFunction(() => window.__LINE__.log.includes('hangUp call-1'));
      await page.evaluate(() => (window.__LINE__.log = []));
      // Not the server's call: refused at once, nothing rings.
      await page.evaluate(() => window.__LINE__.invite(null, null, '+15550100999', null));
      assertEqual((await line()).log, ['hangUp null'], 'an invitation without a call id is hung up');
      // A call to the product number rings, with the tone, until it is declined.
      await page.evaluate(() => window.__LINE__.invite('call-in-1', 'incoming', '+15550100777', 'Ana Lima'));
      await testId(page, 'call-ring').waitFor();
      assertEqual(await text(page, 'call-ring-title'), 'Call from Ana Lima', 'the caller');
      assertEqual(await text(page, 'call-ring-number'), '+1 555 010 0777', 'the number');
      assertEqual((await line()).tones, { made: 1, closed: 0 }, 'the ring tone plays while the dialog shows');
      await page.screenshot({ path: join(shotDir, 'call-ring.png') });
      assertEqual(await page.evaluate(() => document.activeElement?.dataset.testid), 'call-ring-answer', 'Answer has the focus');
      const axe = await new AxeBuilder({ page }).include('[data-testid="call-ring"]').analyze();
      const bad = axe.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
      assertEqual(bad.map((v) => v.id), [], 'the ring dialog is axe-clean');
      await testId(page, 'call-ring-decline').click();
      await testId(page, 'call-ring').waitFor({ state: 'detached' });
      assertEqual((await asked(fake, 'POST', /\/decline$/)).map((r) => r.path), ['/v1/calls/call-in-1/decline'], 'declined on the server');
      assertEqual((await phone(fake)).calls['call-in-1'].status, 'declined', 'the server call is declined');
      const after = await line();
      assertEqual([after.log, after.tones], [['hangUp null', 'hangUp call-in-1'], { made: 1, closed: 1 }], 'hung up and the tone stopped');
      // The next one is answered: the call screen follows it, with the line's controls.
      await page.evaluate(() => window.__LINE__.invite('call-in-2', 'incoming', '+15550100777', 'Ana Lima'));
      await testId(page, 'call-ring-answer').click();
      await testId(page, 'call-ring').waitFor({ state: 'detached' });
      await waitStatus(page, 'connected');
      await page.evaluate(() => window.__LINE__.state('call-in-2', 'active'));
      assertEqual(await text(page, 'call-name'), 'Ana Lima', 'the call screen of the caller');
      assertEqual(await text(page, 'call-hint'), 'Talk through this computer.', 'talking in the app');
      await testId(page, 'call-mute').click();
      assertEqual(await text(page, 'call-status'), 'Muted', 'muted');
      await testId(page, 'call-pad').click();
      await page.locator('[data-testid="call-line"] [data-key="5"]').click();
      await page.screenshot({ path: join(shotDir, 'call-in-app.png') });
      const answered = await line();
      assertEqual([answered.log.slice(2), answered.tones], [['answer call-in-2', 'mute true', 'tone 5'], { made: 2, closed: 2 }], 'answered, muted and a tone sent; the tone stopped');
      // Leaving the screen hangs the call up; choosing the phone then signs the line out.
      await page.evaluate(() => window.__nupiMain.router.toCalls());
      await testId(page, 'screen-calls').waitFor();
      assertEqual((await line()).log.at(-1), 'hangUp call-in-2', 'the line call hung up with the screen');
      assertEqual((await phone(fake)).calls['call-in-2'].status, 'ended', 'and ended on the server');
      await page.locator('input[name="call-via"][value="phone"]').check();
      await page.waitForFunction(() => window.__LINE__.clients.every((c) => c.gone));
      assertEqual((await phone(fake)).settings['u-me'].callsVia, 'phone', 'where to talk saved');
    },
  },
  {
    name: 'calls: phone-call import stays hidden: no row on any screen, no notes_calls_* command, no phone-calls notice',
    async run(ctx) {
      const { page } = ctx;
      await resetProduct(ctx);
      await openMain(ctx);
      const seen = [];
      for (const go of ['toList', 'toProfile', 'toCalls']) {
        await page.evaluate((g) => window.__nupiMain.router[g](), go);
        await page.waitForTimeout(500);
        seen.push(await page.evaluate(() => document.body.innerText));
      }
      for (const t of seen) assert(!/phone[- ]calls? import|import (phone )?calls/i.test(t), `no phone-call import row: ${t.slice(0, 200)}`);
      const named = await page.evaluate(() => window.__NUPI_FAKE__.calls.map((c) => c.cmd).filter((c) => /^notes_calls_|phone_calls_notice$/.test(c)));
      assertEqual(named, [], 'no phone-call import command and no phone-calls notice');
      assertEqual(await page.evaluate(() => localStorage.getItem('nupi.phoneCalls')), null, 'no phone-calls notice state');
    },
  },
];

async function resetProduct({ fake }) {
  await fake.control('/__fake/product/reset', {});
  await fake.control('/__fake/product/config', { profiles: { 'u-me': { callsOpen: true } } });
}

/** The provider's client stood in on the page: the test plays the server's side of the line. */
function fakeLine() {
  const line = { clients: [], log: [], calls: {}, tones: { made: 0, closed: 0 } };
  window.__LINE__ = line;
  window.__NUPI_TEST_LINE__ = ({ token, audio, events }) => {
    const c = { token, events, audio: audio?.id ?? null, connected: false, gone: false };
    line.clients.push(c);
    return { connect: async () => void (c.connected = true), disconnect: () => void (c.gone = true) };
  };
  const say = (t) => line.log.push(t);
  line.invite = (callId, kind, from, name) => {
    const call = { callId, kind, from, name, answer: async () => say(`answer ${callId}`), hangUp: () => say(`hangUp ${callId}`), mute: (on) => say(`mute ${on}`), tone: (d) => say(`tone ${d}`), stats: async () => null, dead: () => false };
    line.calls[callId] = call;
    line.clients.at(-1).events.invite(call);
  };
  line.state = (callId, s) => line.clients.at(-1).events.state(line.calls[callId], s);
  // Counts the ring tone's audio contexts.
  const Real = window.AudioContext;
  window.AudioContext = class extends Real {
    constructor(...a) {
      super(...a);
      line.tones.made += 1;
    }
    close() {
      line.tones.closed += 1;
      return super.close();
    }
  };
}
