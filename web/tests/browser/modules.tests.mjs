// Browser tests of the main window's view-free modules: the change channel
// over a real WebSocket to the fake, owed notes written to the fake, drafts
// that survive a reload without a network, and server text shown as text.
import { assert, assertEqual } from './assert.mjs';

const TOKEN = 'tok-modules-0123456789abcdef';
const TOKEN_2 = 'tok-modules-second-0123456789';
const USER = 'u-modules';

async function openModules(page, url) {
  await page.goto(url.replace(/core\.html$/, 'modules.html'));
  await page.waitForFunction(() => document.getElementById('ready')?.textContent === 'ready', null, { timeout: 10_000 });
}

async function signedIn(page, fake) {
  await fake.control('/__fake/product/config', { tokens: { [TOKEN]: { user: USER, region: 'eu' }, [TOKEN_2]: { user: USER, region: 'eu' } } });
  await page.evaluate(
    ({ base, token, user }) => {
      const { api, pageLinks, platform } = window.nupiModules;
      window.seen = { usage: [], reports: [] };
      platform.start({ apiBase: base, build: 'dev', surface: 'linux', analytics: { key: '' } });
      api.connectApi({ sessionToken: () => token, sessionUserId: () => user });
      pageLinks.linkPage({
        sessionUser: () => user,
        tokenOf: (a) => (a === null || a === undefined || a === user ? token : null),
        usage: (e, p) => window.seen.usage.push([e, p]),
        report: (a, err, facts) => window.seen.reports.push([a, String(err?.message ?? err), facts ?? null]),
      });
    },
    { base: fake.base, token: TOKEN, user: USER },
  );
}

const createRecording = (page, id) =>
  page.evaluate((id) => window.nupiModules.api.apiRequest('/v1/recordings', { method: 'POST', body: JSON.stringify({ id }) }), id);

export default [
  {
    name: 'live: subprotocols, hello, changed, a silent close with a reopening, and a new token closing "account"',
    async run({ page, fake, url }) {
      await fake.control('/__fake/live/reset', {});
      await fake.control('/__fake/live/config', { offset_ms: 60_000 });
      await openModules(page, url);
      await signedIn(page, fake);
      await page.evaluate((token) => {
        const { live } = window.nupiModules;
        window.liveToken = token;
        window.heard = [];
        live.linkLive({ token: () => window.liveToken, usage: (e, p) => window.seen.usage.push([e, p]) });
        live.subscribeLive((kind) => window.heard.push(kind));
      }, TOKEN);
      const connectedTimes = (n) => page.waitForFunction((n) => window.heard.filter((k) => k === 'connected').length >= n, n, { timeout: 20_000 });
      await connectedTimes(1);
      let state = (await fake.control('/__fake/state')).live;
      assertEqual(state.connections[0].protocols, ['nupi-live', TOKEN], 'offered subprotocols');
      assertEqual(state.connections[0].chosen, 'nupi-live', 'chosen subprotocol');
      assertEqual(state.connections[0].surface, 'linux', 'surface');
      const offset = await page.evaluate(() => window.nupiModules.live.clockOffset());
      // The fake's clock runs a minute ahead; the offset is that minute give or take the trip.
      assert(Math.abs(offset - 60_000) < 5_000, `clock offset ${offset}`);

      await fake.control('/__fake/live/changed', { kind: 'recordings' });
      await page.waitForFunction(() => window.heard.includes('recordings'), null, { timeout: 10_000 });

      // The page comes back into focus: a ping, which the fake leaves unanswered.
      await fake.control('/__fake/live/config', { pong: false });
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await connectedTimes(2);
      state = (await fake.control('/__fake/state')).live;
      assertEqual(state.connections[0].received, ['ping'], 'the ping');
      assertEqual(state.connections[0].close, { code: 4000, reason: 'silent' }, 'silent close');
      const usage = await page.evaluate(() => window.seen.usage);
      const dropped = usage.find(([e]) => e === 'live_dropped');
      assertEqual(dropped?.[1].code, 4000, 'drop told');
      const reconnected = usage.filter(([e]) => e === 'live_connected')[1];
      assertEqual(reconnected?.[1].tries, 1, 'opened again by the first back-off');
      assert(heardIn(await page.evaluate(() => window.heard), ['connected', 'recordings', 'dropped', 'connected']), 'order of what was heard');

      await fake.control('/__fake/live/config', { pong: true });
      await page.evaluate((token) => {
        window.liveToken = token;
        window.dispatchEvent(new Event('focus'));
      }, TOKEN_2);
      await connectedTimes(3);
      state = (await fake.control('/__fake/state')).live;
      assertEqual(state.connections[1].close, { code: 4002, reason: 'account' }, 'account close');
      assertEqual(state.connections[2].protocols, ['nupi-live', TOKEN_2], 'new token offered');
      await page.evaluate(() => window.nupiModules.live.resetLive());
    },
  },
  {
    name: 'live: ws: to another machine never opens, with one console line',
    async run({ page, url }) {
      await openModules(page, url);
      const lines = [];
      page.on('console', (m) => {
        if (m.type() === 'error') lines.push(m.text());
      });
      const made = await page.evaluate(async () => {
        const { live } = window.nupiModules;
        const Real = window.WebSocket;
        let n = 0;
        window.WebSocket = function (...args) {
          n++;
          return new Real(...args);
        };
        live.linkLive({ apiBase: () => 'http://192.0.2.10:8080', surface: () => 'linux', token: () => 'tok-x' });
        live.subscribeLive(() => {});
        live.checkLive();
        window.dispatchEvent(new Event('online'));
        window.dispatchEvent(new Event('focus'));
        await new Promise((r) => setTimeout(r, 100));
        live.resetLive();
        window.WebSocket = Real;
        return n;
      });
      assertEqual(made, 0, 'sockets made');
      assertEqual(lines.filter((l) => l.includes('change channel stays closed')).length, 1, 'console lines');
    },
  },
  {
    name: 'notes: owed notes go to the fake once their meeting left the queue; 404 drops, 403 stays and is told once',
    async run({ page, fake, url }) {
      await openModules(page, url);
      await signedIn(page, fake);
      await createRecording(page, 'rec-ok');
      await createRecording(page, 'rec-refused');
      await fake.control('/__fake/script', {
        rules: [{ method: 'PATCH', path: '^/v1/recordings/rec-refused$', responses: Array.from({ length: 3 }, () => ({ status: 403, json: { error: 'not yours' } })) }],
      });
      const out = await page.evaluate(async (user) => {
        const { notes } = window.nupiModules;
        const queued = new Set(['rec-ok']);
        notes.linkNotes({ isQueued: (id) => queued.has(id) });
        const lines = [
          { id: 'a', at: 3, text: 'hello', edit: { writer: 'w1', seq: 1, seen: {} } },
          notes.bookmarkLine(9, 'b', 'w1', 2),
        ];
        notes.oweNotes('rec-ok', 'hello', lines, user);
        notes.oweNotes('rec-missing', 'lost meeting', [], user);
        notes.oweNotes('rec-refused', 'kept', [], user);
        await notes.sendOwedNotes();
        const whileQueued = notes.owedNotes().map((d) => d.id);
        queued.delete('rec-ok');
        await notes.sendOwedNotes();
        await notes.sendOwedNotes();
        return { whileQueued, left: notes.owedNotes().map((d) => d.id), lines, ...window.seen };
      }, USER);
      assertEqual(out.whileQueued, ['rec-ok', 'rec-refused'], 'owed while queued');
      assertEqual(out.left, ['rec-refused'], 'owed afterwards');
      assertEqual(out.usage.filter(([e]) => e === 'notes_paid_late'), [['notes_paid_late', { chars: 5 }]], 'paid late');
      assertEqual(out.reports.map(([a, , f]) => [a, f]), [['notes_owed_save', { chars: 4, lines: 0 }]], 'reported once');
      const rec = (await fake.control('/__fake/state')).product.recordings['rec-ok'];
      assertEqual(rec.notes, 'hello', 'notes at the fake');
      assertEqual(rec.thoughtsTimeline, out.lines, 'lines at the fake');
    },
  },
  {
    name: 'notes: a reload without a network loses no typed line, and the lines reach the server later',
    async run({ page, fake, url }) {
      await openModules(page, url);
      await signedIn(page, fake);
      await createRecording(page, 'rec-offline');
      // The product server is out of reach; the page itself still loads (it is compiled into the app).
      const unreachable = `${fake.base}/**`;
      await page.route(unreachable, (r) => r.abort('internetdisconnected'));
      const typed = ['first point', 'second point', 'a third, after the failed save'];
      const before = await page.evaluate(async (typed) => {
        const { notes } = window.nupiModules;
        const lines = [];
        const type = (text, at) => {
          lines.push({ id: `l${lines.length}`, at, text, edit: { writer: notes.writerId(), seq: notes.nextSeq(), seen: {} } });
          notes.saveDraft('rec-offline', notes.notesText(lines), lines);
        };
        type(typed[0], 5);
        type(typed[1], 12);
        let failed = null;
        try {
          await notes.queueDrafts.write('rec-offline', 'rec-offline');
        } catch (e) {
          failed = window.nupiModules.api.isUnsent(e);
          notes.queueDrafts.keepOwed('rec-offline');
        }
        type(typed[2], 20);
        return { failed };
      }, typed);
      assertEqual(before.failed, true, 'the write did not reach the server');
      await page.reload();
      await page.waitForFunction(() => document.getElementById('ready')?.textContent === 'ready', null, { timeout: 10_000 });
      await signedIn(page, fake);
      const after = await page.evaluate(() => {
        const { notes } = window.nupiModules;
        return { draft: notes.draftOf('rec-offline'), owed: notes.owedNotes().map((d) => d.id) };
      });
      assertEqual(after.draft?.timeline.map((l) => l.text), typed, 'lines after the reload');
      assertEqual(after.owed, ['rec-offline'], 'still owed');
      await page.unroute(unreachable);
      await page.evaluate(() => window.nupiModules.notes.sendOwedNotes());
      const rec = (await fake.control('/__fake/state')).product.recordings['rec-offline'];
      assertEqual(rec.thoughtsTimeline.map((l) => l.text), typed, 'lines at the server');
      assertEqual(rec.notes, typed.join('\n'), 'text at the server');
      assertEqual(await page.evaluate(() => window.nupiModules.notes.owedNotes()), [], 'nothing owed');
    },
  },
  {
    name: 'summary: markup in a summary, a transcript and speaker names shows as text and runs nothing',
    async run({ page, url }) {
      await openModules(page, url);
      const out = await page.evaluate(async () => {
        const { summary } = window.nupiModules;
        window.pwned = [];
        window.seeks = [];
        const box = document.getElementById('out');
        const text = [
          '## <img src=x onerror="window.pwned.push(1)">',
          '',
          '- <script>window.pwned.push(2)</script> from [01:05]',
          '- speaker_0 agreed',
          '',
          '**<b onmouseover="window.pwned.push(3)">bold</b>**',
        ].join('\n');
        const names = { speaker_0: '<img src=y onerror="window.pwned.push(4)">' };
        box.append(summary.renderSummary(text, (s) => window.seeks.push(s), names));
        box.append(summary.renderTranscript('speaker_0: <script>window.pwned.push(5)</script>\n\n<iframe srcdoc="<script>window.pwned.push(6)</script>"></iframe>', names));
        // Give a parsed image the time to fail loading and fire its handler.
        await new Promise((r) => setTimeout(r, 300));
        return {
          pwned: window.pwned,
          tags: [...box.querySelectorAll('*')].map((e) => e.tagName.toLowerCase() + (e.className ? `.${e.className.replace(/ /g, '.')}` : '')),
          text: box.textContent,
          chip: box.querySelector('button.at-chip')?.getAttribute('aria-label'),
        };
      });
      assertEqual(out.pwned, [], 'script ran');
      assertEqual(out.tags, ['h3.md-h', 'ul.md-list', 'li', 'button.at-chip.on', 'li', 'h3.md-h', 'p.turn', 'span.who', 'p.turn'], 'elements built');
      assert(out.text.includes('<img src=x onerror="window.pwned.push(1)">'), `heading text: ${out.text}`);
      assert(out.text.includes('<script>window.pwned.push(2)</script>'), 'list text');
      assert(out.text.includes('<img src=y onerror="window.pwned.push(4)"> agreed'), 'speaker name as text');
      assertEqual(out.chip, 'Listen from 01:05', 'chip label');
      await page.click('button.at-chip');
      assertEqual(await page.evaluate(() => window.seeks), [65], 'seek');
    },
  },
];

function heardIn(got, want) {
  return JSON.stringify(got.slice(0, want.length)) === JSON.stringify(want);
}
