// Browser tests of the account session, the sign-in lanes, the usage queue
// and the error reports: real chromium, the fake native bridge with held
// answers, and the fake product server.

import { assert, assertEqual } from './assert.mjs';

const RELEASE = '0.2.302-3f2a9d22';
const KEY = 'phc_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH';

// Starts the shared core in the page as the main page would.
async function boot(page, fake, { build = 'dev', usage = false } = {}) {
  await fake.control('/__fake/product/reset', {});
  await page.evaluate(
    ({ base, build, usage, key }) => {
      const { platform } = window.nupiCore;
      const a = window.nupiAccounts;
      platform.start({ apiBase: base, build, surface: 'linux', analytics: { key: usage ? key : '' } });
      a.wiring.connectCore();
      if (usage) a.usage.startUsage({ key, api: base, surface: 'linux', build });
      a.reports.installErrorHandlers();
      return a.session.loadSession();
    },
    { base: fake.base, build, usage, key: KEY },
  );
}

async function waitFor(what, probe, ms = 8000) {
  const until = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > until) throw new Error(`${what}: not seen within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function product(fake) {
  return (await fake.control('/__fake/state')).product;
}

const accountTests = [
  {
    name: 'session: a newer provider press supersedes the first, and link offers of other tickets are ignored',
    async run({ page, fake, calls }) {
      await boot(page, fake);
      await page.evaluate(() => {
        window.__NUPI_FAKE__.answers.sign_in = { defer: true };
        window.__NUPI_FAKE__.answers.stop_browser_trip = { value: null };
        const { signin, trips } = window.nupiAccounts;
        window.offers = [];
        trips.onLinkOffer((o) => window.offers.push(o && { url: o.url, why: o.why }));
        window.first = signin.providerSignIn('google');
      });
      await waitFor('the first held trip', () => page.evaluate(() => window.__NUPI_FAKE__.pending.length === 1));
      await page.evaluate(() => {
        window.second = window.nupiAccounts.signin.providerSignIn('apple');
      });
      await waitFor('two held sign-in trips', () => page.evaluate(() => window.__NUPI_FAKE__.pending.length === 2));
      const tickets = await page.evaluate(() => window.__NUPI_FAKE__.pending.map((p) => p.args.ticket));
      assert(tickets.every((t) => /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(t)), `tickets ${tickets}`);
      const out = await page.evaluate(async (tickets) => {
        const f = window.__NUPI_FAKE__;
        // The first trip's ticket is no longer the lane's: ignored.
        f.deliver('nupi://signin-link', null, { ticket: tickets[0], url: 'https://idp.example/old', why: 'no browser' });
        f.deliver('nupi://signin-link', null, { ticket: 'another', url: 'https://idp.example/x', why: '' });
        f.deliver('nupi://signin-link', null, { ticket: tickets[1], url: 'https://idp.example/new', why: 'xdg-open failed' });
        const offered = window.offers.slice();
        f.settle('sign_in', { value: { token: 'tok-second-press-0001', user: { id: 'u-apple' }, adopted: 2 } }, 1);
        const second = await window.second;
        f.settle('sign_in', { value: { token: 'tok-first-press-0001', user: { id: 'u-google' }, adopted: 0 } }, 0);
        const first = await window.first;
        let late = null;
        try {
          window.nupiAccounts.session.adoptSession({ token: 'tok-late-0001', user: { id: 'u-late' } }, 0);
        } catch (e) {
          late = e.message;
        }
        return { offered, second: second.kind, adopted: second.adopted, first: first.kind, late, user: window.nupiAccounts.session.sessionUserId() };
      }, tickets);
      assertEqual(out.offered, [{ url: 'https://idp.example/new', why: 'xdg-open failed' }], 'offers');
      assertEqual([out.second, out.adopted, out.first, out.user], ['done', 2, 'superseded', 'u-apple'], 'outcomes');
      assertEqual(out.late, 'canceled|why=superseded', 'late adopt');
      const signIns = calls.filter((c) => c.cmd === 'sign_in');
      assertEqual(signIns[0].args.provider, 'google', 'first provider');
      assert(/^Desktop · \d{4}-\d\d-\d\d$/.test(signIns[0].args.deviceName), `device name ${signIns[0].args.deviceName}`);
      assertEqual(signIns[0].args.apiBase, fake.base, 'api base');
      // The session survives a reload in the persistent profile.
      await page.reload();
      await page.waitForFunction(() => document.getElementById('ready')?.textContent === 'ready');
      await boot(page, fake);
      assertEqual(await page.evaluate(() => window.nupiAccounts.session.currentToken()), 'tok-second-press-0001', 'token after reload');
    },
  },
  {
    name: 'session: closing an uncopied link offer gives the trip up',
    async run({ page, fake, calls }) {
      await boot(page, fake);
      await page.evaluate(() => {
        window.__NUPI_FAKE__.answers.link_authorize = { defer: true };
        window.__NUPI_FAKE__.answers.stop_browser_trip = { value: null };
        window.nupiAccounts.session.adoptSessionNow({ token: 'tok-session', user: { id: 'u-me' } });
        window.linking = window.nupiAccounts.signin.linkIdentity('google', 'u-me');
      });
      await waitFor('a held link trip', () => page.evaluate(() => window.__NUPI_FAKE__.pending.length === 1));
      const out = await page.evaluate(async () => {
        const f = window.__NUPI_FAKE__;
        const { trips } = window.nupiAccounts;
        const ticket = f.pending[0].args.ticket;
        f.deliver('nupi://signin-link', null, { ticket, url: 'https://idp.example/link' });
        const offer = trips.linkOffer();
        await trips.closeLinkOffer();
        f.settle('link_authorize', { error: 'canceled|why=superseded' });
        return { offer: offer && offer.url, after: trips.linkOffer(), outcome: await window.linking };
      });
      assertEqual(out.offer, 'https://idp.example/link', 'offer');
      assertEqual(out.after, null, 'closed');
      assertEqual(out.outcome.kind, 'dismissed', 'outcome');
      const stop = calls.find((c) => c.cmd === 'stop_browser_trip');
      assertEqual(stop?.args, { lane: 'link' }, 'stop_browser_trip');
      assertEqual(calls.find((c) => c.cmd === 'link_authorize').args.token, 'tok-session', 'link token');
    },
  },
  {
    name: 'session: a 401 after another window stored another session leaves that session stored',
    async run({ page, fake, context, url }) {
      const fresh = 'tok-other-window-0001';
      await fake.control('/__fake/product/config', { tokens: { [fresh]: { user: 'u-win-b' } } });
      await boot(page, fake);
      await page.evaluate(() => {
        window.lost = 0;
        window.nupiAccounts.session.onSessionLost(() => window.lost++);
        window.nupiAccounts.session.adoptSessionNow({ token: 'tok-refused-window-a', user: { id: 'u-win-a' } });
      });
      const other = await context.newPage();
      try {
        await other.goto(url);
        await other.waitForFunction(() => document.getElementById('ready')?.textContent === 'ready');
        await other.evaluate(({ base, fresh }) => {
          window.nupiCore.platform.start({ apiBase: base, build: 'dev', surface: 'linux', analytics: { key: '' } });
          window.nupiAccounts.wiring.connectCore();
          window.nupiAccounts.session.adoptSessionNow({ token: fresh, user: { id: 'u-win-b' } });
        }, { base: fake.base, fresh });
      } finally {
        await other.close();
      }
      const out = await page.evaluate(async () => {
        const { api } = window.nupiCore;
        let status = null;
        try {
          await api.apiRequest('/v1/me');
        } catch (e) {
          status = e.status;
        }
        return { status, lost: window.lost, token: window.nupiAccounts.session.currentToken(), stored: JSON.parse(localStorage.getItem('nupi.session')).token, prior: localStorage.getItem('nupi.prior') };
      });
      assertEqual(out, { status: 401, lost: 1, token: null, stored: fresh, prior: null }, 'after the 401');
    },
  },
  {
    name: 'session: a calendar trip whose link was copied is not given up when its offer closes',
    async run({ page, fake, calls }) {
      await boot(page, fake);
      await page.evaluate(() => {
        window.__NUPI_FAKE__.answers.calendar_authorize = { defer: true };
        window.nupiAccounts.session.adoptSessionNow({ token: 'tok-calendar-0001', user: { id: 'u-cal' } });
        window.trip = window.nupiAccounts.trips.calendarTrip({ provider: 'google', kind: 'mailbox', want: 'read' });
      });
      await waitFor('a held calendar trip', () => page.evaluate(() => window.__NUPI_FAKE__.pending.length === 1));
      const out = await page.evaluate(async () => {
        const f = window.__NUPI_FAKE__;
        const { trips } = window.nupiAccounts;
        f.deliver('nupi://signin-link', null, { ticket: f.pending[0].args.ticket, url: 'https://idp.example/cal', why: 'no browser' });
        trips.linkOfferShown(false);
        trips.linkOfferCopied();
        await trips.closeLinkOffer();
        f.settle('calendar_authorize', { value: { query: 'code=abc&state=s1' } });
        const q = await window.trip;
        return { code: q.get('code'), state: q.get('state') };
      });
      assertEqual(out, { code: 'abc', state: 's1' }, 'callback query');
      const cal = calls.find((c) => c.cmd === 'calendar_authorize');
      assertEqual([cal.args.token, cal.args.purpose, cal.args.want, cal.args.hint], ['tok-calendar-0001', 'mailbox', 'read', null], 'arguments');
      assert(!calls.some((c) => c.cmd === 'stop_browser_trip'), 'a copied link gave the trip up');
    },
  },
  {
    name: 'lanes: e-mail and join codes against the fake',
    async run({ page, fake }) {
      await boot(page, fake);
      await fake.control('/__fake/product/config', { joins: { 'join-1': { email: 'new@corp.test', user: 'u-joined' } } });
      const out = await page.evaluate(async () => {
        const { signin, session } = window.nupiAccounts;
        const fail = async (p) => {
          try {
            await p;
            return 'ok';
          } catch (e) {
            return e.failure ? e.failure.code : e.message;
          }
        };
        const handle = await signin.emailSend('me@example.test');
        const wrong = await fail(signin.emailVerify('me@example.test', '654321'));
        const kept = localStorage.getItem('nupi.emailAsked') !== null;
        const adopted = await signin.emailVerify('me@example.test', '12 34 56');
        const mailUser = session.sessionUserId();
        const asked = localStorage.getItem('nupi.emailAsked');
        const offer = signin.joinOfferOf('Your company signs in here\u001fjoin=join-1&join_to=new%40corp.test&join_door=google');
        const gone = await fail(signin.joinSend({ ...offer, join: 'join-gone' }));
        await signin.joinSend(offer);
        const joinWrong = await fail(signin.joinVerify(offer, '000000'));
        await signin.joinVerify(offer, '123 456');
        return { handle: typeof handle, wrong, kept, adopted, mailUser, asked, offerText: offer.text, gone, hides: signin.hidesJoinOffer(gone), joinWrong, joined: session.sessionUserId() };
      });
      assertEqual(out, {
        handle: 'string', wrong: 'email_code_wrong', kept: true, adopted: 0, mailUser: 'u-mail-me', asked: null,
        offerText: 'Your company signs in here', gone: 'join_gone', hides: true, joinWrong: 'join_code_wrong', joined: 'u-joined',
      }, 'lanes');
      const auth = (await product(fake)).auth;
      const ok = auth.filter((a) => a.path === '/v1/auth/email' && a.code === '123456');
      assertEqual(ok.length, 1, 'one accepted code');
      assert(/^Desktop · /.test(ok[0].deviceName), `device ${ok[0].deviceName}`);
      const requests = await fake.control('/__fake/requests');
      const authReq = requests.filter((r) => r.target.startsWith('/v1/auth/'));
      assert(authReq.every((r) => !r.headers.some(([k]) => k.toLowerCase() === 'authorization')), 'a code request carried a token');
    },
  },
  {
    name: 'lanes: sign-in methods list, refuse the last way in, and claim a link',
    async run({ page, fake }) {
      const token = 'tok-identities-0001';
      await fake.control('/__fake/product/config', {
        tokens: { [token]: { user: 'u-ids' } },
        identities: { 'u-ids': [{ id: 'i-1', provider: 'google', email: 'a@b.test' }, { id: 'i-adm', provider: 'admin' }] },
        claims: { 'c-ok': { provider: 'apple' }, 'c-taken': { elsewhere: 'microsoft' } },
      });
      await boot(page, fake);
      const out = await page.evaluate(async (token) => {
        const { signin, session } = window.nupiAccounts;
        session.adoptSessionNow({ token, user: { id: 'u-ids' } });
        const listed = (await signin.listIdentities()).map((i) => i.id);
        const last = await signin.removeIdentity({ id: 'i-1', provider: 'google' });
        const gone = await signin.removeIdentity({ id: 'i-none', provider: 'apple' });
        const claimed = await signin.readLinkQuery(new URLSearchParams('link_claim=c-ok'), 'apple', null);
        const taken = await signin.readLinkQuery(new URLSearchParams('link_claim=c-taken'), 'microsoft', null);
        const after = (await signin.listIdentities()).map((i) => i.provider);
        const removed = await signin.removeIdentity({ id: 'i-1', provider: 'google' });
        return { listed, last, gone, claimed: claimed.kind, taken, after, removed };
      }, token);
      assertEqual(out, {
        listed: ['i-1'], last: 'last_way_in', gone: 'gone', claimed: 'linked', taken: { kind: 'elsewhere', provider: 'microsoft' },
        after: ['google', 'apple'], removed: 'removed',
      }, 'identities');
    },
  },
  {
    name: 'accounts: after a switch, a request for the old account\'s recording carries its token',
    async run({ page, fake }) {
      const tokenA = 'tok-account-a-0001';
      await fake.control('/__fake/product/config', {
        tokens: { [tokenA]: { user: 'u-acc-a' } },
        accounts: { 'u-acc-a': [{ id: 'u-acc-a', kind: 'personal', current: true }, { id: 'u-acc-b', kind: 'company', current: false }] },
      });
      await boot(page, fake);
      const out = await page.evaluate(async (tokenA) => {
        const { session, accounts, accountKeys } = window.nupiAccounts;
        const { api } = window.nupiCore;
        session.adoptSessionNow({ token: tokenA, user: { id: 'u-acc-a' } });
        await api.apiRequest('/v1/recordings', { method: 'POST', body: JSON.stringify({ id: 'rec-acc-1' }) });
        accountKeys.recordOwner('rec-acc-1', 'u-acc-a');
        const outcome = await accounts.switchAccount('u-acc-b');
        const got = await api.apiRequest('/v1/recordings/rec-acc-1', { method: 'PATCH', body: JSON.stringify({ title: 'kept' }) });
        return { outcome, user: session.sessionUserId(), title: got.title, held: accountKeys.heldAccounts(), list: accounts.accountIds() };
      }, tokenA);
      assertEqual(out, { outcome: 'switched', user: 'u-acc-b', title: 'kept', held: ['u-acc-a'], list: ['u-acc-a', 'u-acc-b'] }, 'switch');
      const requests = await fake.control('/__fake/requests');
      const patch = requests.find((r) => r.method === 'PATCH' && r.target === '/v1/recordings/rec-acc-1');
      assertEqual(patch.headers.find(([k]) => k.toLowerCase() === 'authorization')[1], `Bearer ${tokenA}`, 'bearer of the old account');
      assertEqual((await product(fake)).opened.map((o) => o.user), ['u-acc-b'], 'opened told with the new token');
    },
  },
  {
    name: 'profile: cached per user across a reload, and an answer naming another user corrects the session first',
    async run({ page, fake }) {
      const token = 'tok-profile-0001';
      await fake.control('/__fake/product/config', {
        tokens: { [token]: { user: 'u-prof' } },
        profiles: { 'u-prof': { calls: true, tickSound: false, team: { role: 'owner' }, featureNotice: { key: 'n1' } } },
      });
      await boot(page, fake);
      const first = await page.evaluate(async (token) => {
        const { session, profile } = window.nupiAccounts;
        session.adoptSessionNow({ token, user: { id: 'u-prof' } });
        await profile.refreshProfile();
        const { api } = window.nupiCore;
        await api.apiRequest('/v1/me/notice', { method: 'POST', body: '{}' });
        return profile.profile();
      }, token);
      assertEqual([first.calls, first.team.role, first.featureNotice.key, 'user' in first], [true, 'owner', 'n1', false], 'first answer');
      await page.reload();
      await page.waitForFunction(() => document.getElementById('ready')?.textContent === 'ready');
      await boot(page, fake);
      // The server merged the account meanwhile: the same token now names another user.
      await fake.control('/__fake/product/config', { profiles: { 'u-prof': { user: { id: 'u-merged', name: 'Merged' }, calls: false } } });
      const out = await page.evaluate(async () => {
        const { profile, session } = window.nupiAccounts;
        profile.loadCachedProfile();
        const cached = profile.profile();
        await profile.refreshProfile();
        return {
          cached: [cached.calls, cached.featureNotice?.key],
          user: session.sessionUserId(),
          stored: JSON.parse(localStorage.getItem('nupi.session')).user.id,
          now: profile.profile().calls,
          cacheUsers: Object.keys(JSON.parse(localStorage.getItem('nupi.me'))).sort(),
        };
      });
      assertEqual(out, { cached: [true, 'n1'], user: 'u-merged', stored: 'u-merged', now: false, cacheUsers: ['u-merged', 'u-prof'] }, 'after reload');
      const notice = await fake.control('/__fake/requests');
      assert(notice.some((r) => r.method === 'POST' && r.target === '/v1/me/notice'), 'notice cleared');
    },
  },
  {
    name: 'usage: queued events are sent 5 s after a reload, and a closing page sends by beacon as text/plain',
    async run({ page, fake, context, url }) {
      await fake.control('/__fake/script', { rules: [{ method: 'POST', path: '^/v1/usage$', responses: [{ status: 503, body: 'down' }] }] });
      await boot(page, fake, { usage: true });
      await page.evaluate(() => {
        for (let i = 0; i < 12; i++) window.nupiAccounts.usage.track('queued_event', { i });
      });
      await waitFor('the refused batch back in the queue', () =>
        page.evaluate(() => (JSON.parse(localStorage.getItem('nupi.ph.queue') ?? '[]').length === 12)),
      );
      // An abrupt end: no beacon at page end, the events stay stored.
      await page.evaluate(() => window.nupiAccounts.usage.stopUsage());
      await page.reload();
      await page.waitForFunction(() => document.getElementById('ready')?.textContent === 'ready');
      const startedAt = Date.now();
      await boot(page, fake, { usage: true });
      await waitFor('the batch after the reload', async () => (await product(fake)).usage_posts.length > 0, 9000);
      const waited = Date.now() - startedAt;
      assert(waited >= 4500, `sent after ${waited} ms`);
      const posts = (await product(fake)).usage_posts;
      assertEqual([posts[0].contentType, posts[0].key, posts[0].events], ['application/json', KEY, 12], 'reloaded batch');
      // A second window as another page; closing it sends its event by beacon.
      const other = await context.newPage();
      await other.goto(url);
      await other.waitForFunction(() => document.getElementById('ready')?.textContent === 'ready');
      await other.evaluate(({ base, key }) => {
        window.nupiCore.platform.start({ apiBase: base, build: 'dev', surface: 'linux', analytics: { key } });
        window.nupiAccounts.usage.startUsage({ key, api: base, surface: 'linux', build: 'dev' });
        window.nupiAccounts.usage.track('window_closing', {});
      }, { base: fake.base, key: KEY });
      await other.close({ runBeforeUnload: true });
      const beacon = await waitFor('the beacon', async () => (await product(fake)).usage_posts.find((p) => p.raw.includes('window_closing')));
      assert(beacon.contentType.startsWith('text/plain'), `beacon type ${beacon.contentType}`);
    },
  },
  {
    name: 'reports: an unhandled rejection is a crash flushed by beacon, with frames from the real stack, and no token leaves',
    async run({ page, fake }) {
      const consoleLines = [];
      page.on('console', (m) => consoleLines.push(m.text()));
      // The one page error expected here is the planted rejection.
      const pageErrors = [];
      page.removeAllListeners('pageerror');
      page.on('pageerror', (e) => pageErrors.push(e.message));
      await boot(page, fake, { build: RELEASE, usage: true });
      const secrets = { session: 'tok-secret-session-0001', key: 'tok-secret-account-0002', prior: 'tok-secret-prior-0003' };
      await page.evaluate((s) => {
        const { session, accountKeys, usage, breadcrumbs } = window.nupiAccounts;
        session.adoptSessionNow({ token: s.session, user: { id: 'u-rep' } });
        accountKeys.keepToken('u-other', s.key);
        localStorage.setItem('nupi.prior', s.prior);
        const planted = `seen ${s.session} ${s.key} ${s.prior} Bearer raw-bearer-value`;
        breadcrumbs.breadcrumb('planted', { note: planted });
        usage.track('planted_event', { note: planted, token: s.session });
        console.log(`[nupi] ${window.nupiAccounts.reports.report('notes_save', new Error(planted))}`);
        // A failure inside a real module, so the stack names its file.
        setTimeout(() => {
          Promise.resolve().then(() => window.nupiAccounts.signin.codeDigits(null));
        }, 0);
      }, secrets);
      const crash = await waitFor('the crash event', async () =>
        (await product(fake)).usage.find((e) => e.event === '$exception' && e.properties.kind === 'crash'),
      );
      assertEqual([crash.properties.where, crash.properties.handled, crash.properties.$exception_level], ['promise', false, 'error'], 'crash');
      const post = (await product(fake)).usage_posts.find((p) => p.raw.includes('"kind":"crash"'));
      assert(post.contentType.startsWith('text/plain'), `crash flushed as ${post.contentType}`);
      const frames = crash.properties.$exception_list[0].stacktrace.frames;
      assert(frames.some((f) => f.function.includes('codeDigits') && f.lineno > 0 && f.filename === '/src/core/signin.ts'), `frames ${JSON.stringify(frames)}`);
      await waitFor('two diagnostics', async () => (await product(fake)).diag_bodies.length >= 2);
      const state = await product(fake);
      const everything = JSON.stringify([state.usage, state.usage_posts.map((p) => p.raw), state.diag_bodies, consoleLines]);
      for (const [what, s] of Object.entries(secrets)) assert(!everything.includes(s), `the ${what} token left the page`);
      assert(!everything.includes('raw-bearer-value'), 'a bearer value left the page');
      assert(everything.includes('<token>'), 'nothing was masked');
      assertEqual(pageErrors, ["Cannot read properties of null (reading 'replace')"], 'page errors');
      const diag = JSON.parse(state.diag_bodies[0]);
      assertEqual([diag.kind, diag.build], ['notes_save', RELEASE], 'diagnostic');
    },
  },
];

export default accountTests;
