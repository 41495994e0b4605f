// Browser tests of the main window's screens: the real page in chromium on
// the fake server's data, in light and dark and in English and German.
// Every screen is saved as "<build>/screens/<screen>-<theme>-<lang>.png",
// checked by axe (no serious or critical violation, contrast included),
// for names of icon-only buttons and, in German, for labels that overflow
// their box. Keyboard walks and the router's edge cases run beside them.
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { AxeBuilder } from '@axe-core/playwright';
import { assert, assertEqual } from './assert.mjs';
import { IDLE, openMain, rec } from './main.tests.mjs';

const buildDir = process.env.NUPI_BUILD_DIR ?? resolve(import.meta.dirname, '..', '..', '..', 'build', 'test');
const shotDir = join(buildDir, 'screens');
mkdirSync(shotDir, { recursive: true });

const HOUR = 3600_000;
const at = (msAgo) => new Date(Date.now() - msAgo).toISOString();
const daysAgo = (n, hour) => {
  const d = new Date();
  d.setDate(d.getDate() - n);
  d.setHours(hour, 15, 0, 0);
  return d.toISOString();
};

const SUMMARY = [
  '## Decisions',
  '- Ship the desktop beta on **March 3**, with the record dock in the rail.',
  '- Keep the free plan at ten hours a month.',
  '',
  '## Next steps',
  '- Speaker 1 writes the release notes.',
  '- Speaker 2 checks the German texts <img src=x onerror="window.__pwned=1">.',
].join('\n');
const TRANSCRIPT = ['Speaker 1: Shall we look at the beta first?', 'Speaker 2: Yes. The rail is done, the dock records.', 'Speaker 1: Good, then March 3 it is.'].join('\n');

export const MEETINGS = [
  { id: 'm-today', title: 'Desktop beta planning', startedAt: at(HOUR), durationSec: 2710, status: 'done', speakers: ['Speaker 1', 'Speaker 2'], speakerNames: { 'Speaker 1': 'Ana Lindqvist', 'Speaker 2': 'Jonas Weber' }, summary: SUMMARY, transcript: TRANSCRIPT, notes: 'Ask about the pricing page.' },
  { id: 'm-proc', title: 'Customer call: Helix GmbH', startedAt: at(3 * HOUR), durationSec: 1260, status: 'summarising', speakers: ['Speaker 1'], summary: '', transcript: '' },
  { id: 'm-yday', title: 'Weekly sync <script>window.__pwned=1</script>', startedAt: daysAgo(1, 10), durationSec: 1800, status: 'done', speakers: ['Speaker 1', 'Speaker 2', 'Speaker 3'], summary: 'A short sync.', transcript: 'Speaker 1: Hello.' },
  { id: 'm-old', title: 'Interview: design lead', startedAt: daysAgo(6, 15), durationSec: 3120, status: 'done', speakers: [], summary: 'Strong portfolio.', transcript: '' },
  { id: 'm-last-year', title: 'Kick-off', startedAt: daysAgo(400, 9), durationSec: 900, status: 'done', speakers: [], summary: '', transcript: '' },
];
for (let i = 0; i < 14; i++) {
  MEETINGS.push({ id: `m-more-${i}`, title: `Stand-up ${i + 1}`, startedAt: daysAgo(8 + i, 9), durationSec: 600 + i * 30, status: 'done', speakers: ['Speaker 1'], summary: 'Nothing new.', transcript: '' });
}

export const SCREEN_DATA = {
  reset: true,
  meetings: { 'u-me': MEETINGS },
  people: {
    'u-me': [
      { id: 'p-ana', name: 'Ana Lindqvist', email: 'ana@helix.example', meetings: 12, topics: ['Pricing', 'Beta'], notes: 'Prefers mornings.', meetingIds: ['m-today', 'm-yday'] },
      { id: 'p-jonas', name: 'Jonas Weber', email: 'jonas@helix.example', meetings: 4, topics: [], meetingIds: ['m-today'] },
      { id: 'p-mei', name: 'Mei Chen', email: null, meetings: 1, topics: [], meetingIds: [] },
    ],
  },
  scripts: {
    'u-me': [
      { id: 's-discovery', title: 'Discovery call', questions: ['What made you look for a tool now?', 'Who else decides?', 'What does success look like in three months?'] },
      { id: 's-interview', title: 'Design interview', questions: ['Walk me through a recent project.', 'How do you take feedback?'] },
    ],
  },
  assistants: { 'u-me': [{ id: 'claude', name: 'Claude', connected: true }, { id: 'chatgpt', name: 'ChatGPT', connected: false }, { id: 'grok', name: 'Grok', connected: false }] },
  answers: { '*': 'The beta ships on March 3; Ana writes the release notes.' },
  briefs: { 'ev-1': { title: 'Pricing review with Helix', startsAt: at(-2 * HOUR), people: ['Ana Lindqvist', 'Jonas Weber'], questions: ['Which plan fits a team of twelve?', 'Is yearly billing a must?'] } },
  watch: { K7Q2XM: 'Galaxy Watch 6' },
  shared: { 'sh-1': { title: 'Board update', owner: 'Ana Lindqvist', startedAt: daysAgo(2, 11), summary: '## Numbers\n- Revenue grew **18 %**.\n- Churn held at 2 %.' } },
  calendars: { 'u-me': [{ id: 'cal-1', provider: 'google', email: 'me@example.test' }] },
  sessions: { 'u-me': 3 },
  links: { 'u-me': 2 },
  keys: { 'u-me': 1 },
};

// Calls seeded final, and a call being placed that stays ringing on every read.
const CALLS = [
  { id: 'call-s1', status: 'filed', to: '+15550100300', name: 'Ana Lindqvist', createdAt: at(2 * HOUR), connectedAt: at(2 * HOUR), talkSec: 754, meetingId: 'm-today', error: null, ring: 'phone', catchUpId: null },
  { id: 'call-s2', status: 'missed', to: '+4930123456789', name: null, createdAt: daysAgo(1, 16), connectedAt: null, talkSec: null, meetingId: null, error: null, ring: 'phone', catchUpId: null },
  { id: 'call-s3', status: 'ended', to: '+15550100400', name: 'Jonas Weber', createdAt: daysAgo(2, 9), connectedAt: daysAgo(2, 9), talkSec: 42, meetingId: null, error: null, ring: 'phone', catchUpId: null },
];
const PHONE = { steps: ['ringing_them'], calls: { 'u-me': CALLS }, settings: { 'u-me': { own: null, proofPending: null, shows: 'nupi', callsVia: 'phone', announce: true } } };

const PROFILE = { phone: PHONE, profiles: { 'u-me': { dictation: true, callsOpen: true, workspaces: [{ name: 'Sales' }] } }, identities: { 'u-me': [{ id: 'id-g', provider: 'google', email: 'me@example.test', created_at: '2025-01-02T10:00:00Z' }, { id: 'id-m', provider: 'microsoft', email: 'me@work.example', created_at: '2025-03-02T10:00:00Z' }] } };

export async function seedScreens(fake) {
  await fake.control('/__fake/product/config', PROFILE);
  await fake.control('/__fake/screens/config', SCREEN_DATA);
}

const settled = (page) =>
  page.waitForFunction(() => document.getElementById('app')?.dataset.ready === 'true' && !document.querySelector('.main .spinner:not(.small), .overlay .spinner:not(.small)'), null, { timeout: 10_000 });

// Opens the page in a theme and language, on a fresh tab of the context.
async function openVariant(ctx, { theme, lang, answers = {}, apiBase }) {
  const page = await ctx.context.newPage();
  await page.addInitScript(
    ({ theme, lang }) => {
      localStorage.setItem('theme', theme);
      localStorage.setItem('lang', lang);
    },
    { theme, lang },
  );
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const lines = await openMain({ ...ctx, page }, answers, {}, apiBase === undefined ? {} : { apiBase });
  page.lines = lines;
  await settled(page);
  return { page, problems };
}

/** The checks every screen passes, in every variant. */
async function checkScreen(page, screen, theme, lang) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(shotDir, `${screen}-${theme}-${lang}.png`) });
  const axe = await new AxeBuilder({ page }).analyze();
  const bad = axe.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert(bad.length === 0, `${screen} ${theme} ${lang}: axe found ${bad.map((v) => `${v.id} (${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')})`).join('; ')}`);
  const unnamed = await page.evaluate(() =>
    [...document.querySelectorAll('button, [role="button"], a[href]')]
      .filter((b) => b.getClientRects().length > 0 && (b.textContent ?? '').trim() === '')
      .filter((b) => !(b.getAttribute('aria-label') ?? '').trim() && !b.getAttribute('aria-labelledby') && !(b.getAttribute('title') ?? '').trim())
      .map((b) => b.outerHTML.slice(0, 120)),
  );
  assertEqual(unnamed, [], `${screen}: icon-only buttons without a name`);
  if (lang === 'de') {
    const over = await page.evaluate(() =>
      [...document.querySelectorAll('button, select, [role="tab"], .chip, .field > span, .places-group, .day-head')]
        .filter((el) => el.getClientRects().length > 0 && !el.closest('[inert]'))
        .filter((el) => {
          const r = el.getBoundingClientRect();
          return el.scrollWidth > el.clientWidth + 1 || r.right > window.innerWidth + 1;
        })
        .map((el) => `${el.tagName.toLowerCase()} "${(el.textContent ?? '').trim().slice(0, 40)}" ${el.scrollWidth}>${el.clientWidth}`),
    );
    assertEqual(over, [], `${screen}: German labels that overflow`);
  }
}

const nav = (page, f, arg) => page.evaluate(([f, arg]) => window.__nupiMain.router[f](...(arg === undefined ? [] : [arg])), [f, arg]);

// Every screen, how to reach it, and what shows it is there.
const SCREENS = [
  { screen: 'meetings', go: null, shows: '[data-testid="meeting-row"]' },
  { screen: 'meeting', go: ['toDetail', 'm-today'], shows: '[data-testid="summary"] li' },
  { screen: 'settings', go: ['toProfile', { place: 'signin' }], shows: '[data-testid="identity"]' },
  { screen: 'people', go: ['toPeople'], shows: '[data-testid="person-row"]' },
  { screen: 'person', go: ['toPerson', 'p-ana'], shows: '[data-testid="rename"]' },
  { screen: 'scripts', go: ['toScripts'], shows: '[data-testid="script"]' },
  { screen: 'assistant', go: ['toAssistant'], shows: '[data-testid="assistant"]' },
  { screen: 'ask', go: ['toAsk'], shows: '[data-testid="ask-field"]' },
  { screen: 'brief', go: ['toBrief', { id: 'ev-1' }], shows: '.questions li' },
  { screen: 'watch-connect', go: ['toWatch'], shows: '[data-testid="watch-code"]' },
  { screen: 'shared', go: ['toShared', 'sh-1'], shows: '[data-testid="summary"] li' },
  { screen: 'signin', go: ['toSignIn', null], shows: '[data-provider="google"]' },
  { screen: 'calendar-welcome', go: ['toCalendarWelcome'], shows: '[data-testid="later"]' },
  { screen: 'talk', go: ['toTalk'], shows: '[data-testid="screen-talk"] .empty-hint' },
  { screen: 'calls', go: ['toCalls'], shows: '[data-testid="call-recent-row"]' },
  { screen: 'call', go: ['toCall', '+15550100300'], shows: '[data-testid="screen-call"] [data-status="ringing_them"]' },
  { screen: 'phone', go: ['toPhone'], shows: '[data-testid="own-number-field"]' },
  // A build without an API base lands on the fatal screen.
  { screen: 'fatal', go: null, apiBase: '', shows: '[data-testid="screen-fatal"]' },
  { screen: 'record', go: null, answers: { 'plugin:capture|capture_status': rec(754) }, shows: '[data-testid="stop"]' },
];

const variants = [
  ['light', 'en'],
  ['dark', 'en'],
  ['light', 'de'],
  ['dark', 'de'],
];

const screenTests = SCREENS.map((s) => ({
  name: `screens: ${s.screen} in light, dark and German: saved, axe-clean, named, nothing overflows`,
  async run(ctx) {
    await seedScreens(ctx.fake);
    for (const [theme, lang] of variants) {
      const { page, problems } = await openVariant(ctx, { theme, lang, answers: s.answers ?? {}, apiBase: s.apiBase });
      try {
        if (s.go) await nav(page, s.go[0], s.go[1]);
        await page.locator(s.shows).first().waitFor().catch(async (e) => {
          await page.screenshot({ path: join(shotDir, `FAILED-${s.screen}-${theme}-${lang}.png`) });
          throw new Error(`${s.screen} ${theme} ${lang}: ${s.shows} did not show (${e.message.split('\n')[0]}); the router: ${await page.evaluate(() => window.__nupiMain?.router?.current?.name ?? "none")}; the page said ${JSON.stringify(await page.evaluate(() => document.querySelector('.main, .shell')?.textContent?.slice(0, 300)))}; console: ${page.lines.join(' | ').slice(0, 1500)}`);
        });
        await settled(page);
        await checkScreen(page, s.screen, theme, lang);
        assertEqual(await page.evaluate(() => window.__pwned ?? null), null, 'page text ran as markup');
        assertEqual(problems, [], 'page errors');
      } finally {
        await page.close();
      }
    }
  },
}));


const testId = (page, id) => page.locator(`[data-testid="${id}"]`);
const named = (page, cmd) => page.evaluate((c) => window.__NUPI_FAKE__.named(c), cmd);
const active = (page) =>
  page.evaluate(() => {
    const a = document.activeElement;
    return a ? { tag: a.tagName.toLowerCase(), testid: a.getAttribute('data-testid'), place: a.getAttribute('data-place'), row: a.getAttribute('data-row-id'), title: a.hasAttribute('data-screen-title'), text: (a.textContent ?? '').trim().slice(0, 40) } : null;
  });

// Presses Tab (or Shift+Tab) until the focus is where `want` says, or fails.
async function tabTo(page, want, back = false, limit = 40) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    const a = await active(page);
    if (a && want(a)) return a;
  }
  throw new Error(`Tab never reached the element; last ${JSON.stringify(await active(page))}`);
}

async function openList(ctx, answers = {}) {
  await seedScreens(ctx.fake);
  const lines = await openMain(ctx, answers);
  await ctx.page.locator('[data-testid="meeting-row"]').first().waitFor();
  return lines;
}

const flowTests = [
  {
    name: 'router: settings open over the list on a wide window; Escape and the scrim return to it with its scroll position and the focus given back',
    async run(ctx) {
      const { page } = ctx;
      await openList(ctx);
      await page.evaluate(() => (document.querySelector('.main').scrollTop = 400));
      const settings = page.locator('.rail [data-place="profile"]');
      await settings.click();
      await testId(page, 'overlay').waitFor();
      assert(await testId(page, 'screen-meetings').isVisible(), 'the list stays below the overlay');
      assertEqual(await page.evaluate(() => window.__nupiMain.router.screenName), 'profile', 'current screen name');
      // Escape is the search field's own while it holds text.
      await page.locator('[data-settings-search]').fill('cal');
      await page.keyboard.press('Escape');
      assert(await testId(page, 'overlay').isVisible(), 'Escape in a search holding text keeps the overlay');
      await page.locator('[data-settings-search]').fill('');
      await page.keyboard.press('Escape');
      await testId(page, 'overlay').waitFor({ state: 'detached' });
      assertEqual(await page.evaluate(() => document.querySelector('.main').scrollTop), 400, 'scroll position');
      assertEqual((await active(page))?.place, 'profile', 'focus back on the settings button');
      await settings.click();
      await testId(page, 'overlay').waitFor();
      await testId(page, 'scrim').click({ position: { x: 5, y: 5 } });
      await testId(page, 'overlay').waitFor({ state: 'detached' });
      assertEqual(await page.evaluate(() => document.querySelector('.main').scrollTop), 400, 'scroll position after the scrim');
    },
  },
  {
    name: 'router: an unknown settings place fails with the exact error, byte for byte',
    async run(ctx) {
      await openList(ctx);
      const msg = await ctx.page.evaluate(() => {
        try {
          window.__nupiMain.router.toProfile({ place: 'nowhere' });
          return null;
        } catch (e) {
          return [...new TextEncoder().encode(e.message)];
        }
      });
      assertEqual(msg, [...new TextEncoder().encode('Настройки has no place named nowhere')], 'error bytes');
    },
  },
  {
    name: 'router: record pressed twice while the recorder is still asked for its status starts one recording',
    async run(ctx) {
      const { page } = ctx;
      await openList(ctx, { 'plugin:capture|capture_status': { delayMs: 400, value: { recording: false } } });
      await page.evaluate(() => {
        const b = document.querySelector('[data-testid="record"]');
        b.click();
        b.click();
      });
      await testId(page, 'screen-record').waitFor();
      await page.waitForFunction(() => window.__NUPI_FAKE__.named('plugin:capture|start_capture').length > 0, null, { timeout: 10_000 });
      // Past any second start's status wait.
      await page.waitForFunction(() => window.__nupiMain.flow.state.phase === 'recording', null, { timeout: 10_000 });
      // A second start would follow its own status wait; give it that long.
      await page.waitForTimeout(1200);
      assertEqual((await page.evaluate(() => window.__NUPI_FAKE__.named('plugin:capture|start_capture'))).length, 1, 'start_capture calls');
    },
  },
  {
    name: 'router: the meeting being recorded opens the recording screen from the list',
    async run(ctx) {
      const { page, fake } = ctx;
      await seedScreens(fake);
      await fake.control('/__fake/screens/config', { meetings: { 'u-me': [{ id: 'm-1', title: 'Running now', startedAt: at(60_000), status: 'recording' }] } });
      await openMain(ctx, { 'plugin:capture|capture_status': rec(65) });
      // A recording already running when the page lands opens its screen.
      await testId(page, 'screen-record').waitFor();
      await page.locator('.rail [data-place="meetings"]').click();
      await page.locator('[data-row-id="m-1"]').click();
      await testId(page, 'screen-record').waitFor();
      assertEqual(await page.evaluate(() => window.__nupiMain.router.current.name), 'record', 'screen');
    },
  },
  {
    name: 'router: a session lost on any screen ends on the sign-in screen',
    async run(ctx) {
      const { page, fake } = ctx;
      await openList(ctx);
      await page.locator('.rail [data-place="people"]').click();
      await testId(page, 'screen-people').waitFor();
      await fake.control('/__fake/product/config', { tokens: { 'tok-session': null } });
      try {
        await page.locator('.rail [data-place="scripts"]').click();
        await testId(page, 'screen-signin').waitFor();
        assertEqual(await page.evaluate(() => localStorage.getItem('nupi.session')), null, 'stored session dropped');
        assert(!(await page.locator('.rail').count()), 'no rail on the sign-in screen');
      } finally {
        await fake.control('/__fake/product/config', { tokens: { 'tok-session': { user: 'u-me', region: 'eu' } } });
      }
    },
  },
  {
    name: 'screens: a change told on the change channel reloads the list',
    async run(ctx) {
      const { page, fake } = ctx;
      await openList(ctx);
      await page.waitForFunction(() => window.__nupiMain && document.querySelectorAll('[data-testid="meeting-row"]').length > 0);
      await fake.control('/__fake/screens/config', { meetings: { 'u-me': [{ id: 'm-new', title: 'Just uploaded', startedAt: at(1000), status: 'transcribing' }] } });
      // The channel opens with the first subscriber; wait until the fake has a socket.
      for (let i = 0; ; i++) {
        const st = await fake.control('/__fake/state');
        if (st.live.connections.some((c) => c.close === null)) break;
        if (i > 100) throw new Error(`the change channel never opened: ${JSON.stringify(st.live)}`);
        await page.waitForTimeout(100);
      }
      await fake.control('/__fake/live/changed', { kind: 'recordings' });
      await page.locator('[data-row-id="m-new"]').waitFor({ timeout: 5000 });
    },
  },
  {
    name: 'sign-in: without a session the page lands on sign-in; an e-mail code signs in and lands on the meeting list',
    async run(ctx) {
      const { page } = ctx;
      await seedScreens(ctx.fake);
      // A stored session that is not one: the page starts signed out.
      await openMain(ctx, {}, { 'nupi.session': '{}' });
      await testId(page, 'screen-signin').waitFor();
      assert(!(await page.locator('.rail').count()), 'no rail before signing in');
      await testId(page, 'email').fill('not-an-address');
      await testId(page, 'email-send').click();
      assertEqual(await testId(page, 'signin-said').textContent(), 'Enter a valid e-mail address.', 'bad address');
      await testId(page, 'email').fill('dana@example.test');
      await testId(page, 'email-send').click();
      await testId(page, 'code').waitFor();
      assertEqual(await testId(page, 'signin-said').textContent(), 'We sent a code to dana@example.test.', 'code sent');
      await testId(page, 'code').fill('654321');
      await testId(page, 'code-check').click();
      await page.locator('[data-testid="signin-said"]', { hasText: 'That code is not right.' }).waitFor();
      await testId(page, 'code').fill('12 34 56');
      await testId(page, 'code-check').click();
      await testId(page, 'screen-meetings').waitFor();
      await page.locator('.state.empty').waitFor();
      assertEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('nupi.session')).user.id), 'u-mail-dana', 'stored session');
    },
  },
  {
    name: 'sign-in: a waiting browser trip never locks the screen; a newer press supersedes, the e-mail lane works, the address is offered',
    async run(ctx) {
      const { page } = ctx;
      await seedScreens(ctx.fake);
      // The browser opened but shows nothing: sign_in never answers.
      await openMain(ctx, { sign_in: { never: true }, stop_browser_trip: { value: null } }, { 'nupi.session': '{}' });
      await testId(page, 'screen-signin').waitFor();
      const google = page.locator('[data-provider="google"]');
      const apple = page.locator('[data-provider="apple"]');
      await google.click();
      await page.locator('[data-provider="google"][data-waiting="true"]').waitFor();
      for (const b of [google, apple, testId(page, 'email-send')]) assert(await b.isEnabled(), 'nothing is locked while the trip waits');
      // A second press starts a trip of its own.
      await apple.click();
      await page.locator('[data-provider="apple"][data-waiting="true"]').waitFor();
      const trips = await named(page, 'sign_in');
      assertEqual(trips.map((c) => c.args.provider), ['google', 'apple'], 'two trips');
      assert(trips[0].args.ticket !== trips[1].args.ticket, 'each trip its own ticket');
      // The native side tells where the newer trip waits; after a few seconds the address is offered.
      await page.evaluate((t) => window.__NUPI_FAKE__.deliver('nupi://signin-waiting', null, { ticket: t, url: 'https://id.example.test/oauth/authorize?state=s2' }), trips[1].args.ticket);
      await page.evaluate((t) => window.__NUPI_FAKE__.deliver('nupi://signin-waiting', null, { ticket: t, url: 'https://id.example.test/old' }), trips[0].args.ticket);
      await page.waitForTimeout(1000);
      assertEqual(await testId(page, 'link-offer').count(), 0, 'not at once');
      await testId(page, 'link-offer').waitFor({ timeout: 10_000 });
      assertEqual(await testId(page, 'link-url').textContent(), 'https://id.example.test/oauth/authorize?state=s2', 'the newer trip\'s address');
      assert(/Nothing has come back from the browser yet/.test(await testId(page, 'link-hint').textContent()), 'the waiting hint');
      assert(await testId(page, 'link-copy').isVisible(), 'a copy button');
      await page.screenshot({ path: join(shotDir, 'signin-waiting-offer.png') });
      await page.locator('[data-testid="link-offer"] button', { hasText: 'Close' }).first().click();
      await testId(page, 'link-offer').waitFor({ state: 'detached' });
      assertEqual((await named(page, 'stop_browser_trip')).length, 0, 'closing a waiting offer keeps the trip');
      // The e-mail lane signs in while the trip still waits.
      await testId(page, 'email').fill('dana@example.test');
      await testId(page, 'email-send').click();
      await testId(page, 'code').waitFor();
      await testId(page, 'code').fill('12 34 56');
      await testId(page, 'code-check').click();
      await testId(page, 'screen-meetings').waitFor();
      assertEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('nupi.session')).user.id), 'u-mail-dana', 'stored session');
    },
  },
  {
    name: 'meetings: the import entry shows a row while it runs and the native text when the pick cannot be done',
    async run(ctx) {
      const { page } = ctx;
      await openList(ctx);
      await page.evaluate(() => window.__NUPI_FAKE__.set('pick_import', { error: 'pick_import is not available yet in this build', delayMs: 800 }));
      await testId(page, 'import').click();
      await testId(page, 'import-row').waitFor();
      assertEqual(await testId(page, 'import-row').textContent(), 'Importing…', 'the row in progress');
      await testId(page, 'import-said').waitFor();
      assertEqual(await testId(page, 'import-said').textContent(), 'pick_import is not available yet in this build', 'the native text');
      assertEqual(await testId(page, 'import-row').count(), 0, 'no row after the end');
      await page.evaluate(() => window.__NUPI_FAKE__.set('pick_import', { error: 'badtype' }));
      await testId(page, 'import').click();
      await page.locator('[data-testid="import-said"]', { hasText: 'Nupi cannot import this kind of file.' }).waitFor();
    },
  },
  {
    name: 'settings: a refused save shows its failure and keeps the old value; a good one is stored',
    async run(ctx) {
      const { page, fake } = ctx;
      await openList(ctx);
      await nav(page, 'toProfile', { place: 'reminders' });
      await testId(page, 'reminder-how').waitFor();
      await fake.control('/__fake/script', { rules: [{ method: 'PUT', path: '^/v1/me/reminder$', responses: [{ status: 500, json: { error: 'down' } }] }] });
      await testId(page, 'reminder-how').selectOption('alarm');
      await testId(page, 'setting-failed').waitFor();
      assertEqual(await testId(page, 'setting-failed').textContent(), 'Settings could not be loaded.', 'failure text');
      assertEqual(await testId(page, 'reminder-how').inputValue(), 'card', 'old value back');
      await testId(page, 'reminder-how').selectOption('off');
      await testId(page, 'setting-failed').waitFor({ state: 'detached' });
      assertEqual((await fake.control('/__fake/state')).product.settings['u-me'].reminder.how, 'off', 'stored at the server');
      assertEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('nupi.reminder')).how), 'off', 'stored here');
    },
  },
  {
    name: 'keyboard: rail → list → meeting → back, and settings in and out by Escape',
    async run(ctx) {
      const { page } = ctx;
      await openList(ctx);
      await page.evaluate(() => document.activeElement?.blur());
      await tabTo(page, (a) => a.place === 'meetings');
      const row = await tabTo(page, (a) => a.testid === 'meeting-row');
      await page.keyboard.press('Enter');
      await testId(page, 'screen-meeting').waitFor();
      assert((await active(page))?.title, `the meeting's title takes the focus: ${JSON.stringify(await active(page))}`);
      await page.keyboard.press('Escape');
      await testId(page, 'screen-meetings').waitFor();
      await page.locator('[data-testid="meeting-row"]').first().waitFor();
      await page.waitForFunction((id) => document.activeElement?.getAttribute('data-row-id') === id, row.row, { timeout: 5000 });
      await tabTo(page, (a) => a.place === 'profile', true);
      await page.keyboard.press('Enter');
      await testId(page, 'overlay').waitFor();
      assert(await page.evaluate(() => document.querySelector('.overlay-box')?.contains(document.activeElement)), 'focus inside the settings');
      await page.keyboard.press('Escape');
      await testId(page, 'overlay').waitFor({ state: 'detached' });
      assertEqual((await active(page))?.place, 'profile', 'focus back on the settings button');
    },
  },
  {
    name: 'components: a menu near the bottom opens above; arrows, Home and End move round it; Escape gives the focus back',
    async run(ctx) {
      const { page, url } = ctx;
      await page.goto(url.replace('core.html', 'components.html'));
      await page.waitForFunction(() => document.getElementById('ready')?.textContent === 'ready');
      await testId(page, 'bottom').click();
      const menu = page.locator('.menu');
      await menu.waitFor();
      const [m, a] = await Promise.all([menu.boundingBox(), testId(page, 'bottom').boundingBox()]);
      assertEqual(await menu.getAttribute('data-above'), 'true', 'opens above');
      assert(m.y + m.height <= a.y - 5, `menu ${JSON.stringify(m)} above the anchor ${JSON.stringify(a)}`);
      const focused = () => page.evaluate(() => document.activeElement?.textContent);
      assertEqual(await focused(), 'One', 'first item focused');
      await page.keyboard.press('ArrowUp');
      assertEqual(await focused(), 'Four', 'up wraps to the last');
      await page.keyboard.press('Home');
      assertEqual(await focused(), 'One', 'Home');
      await page.keyboard.press('End');
      await page.keyboard.press('ArrowDown');
      assertEqual(await focused(), 'One', 'down wraps to the first');
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
      assertEqual(await page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'bottom', 'focus back on the anchor');
      assertEqual(await page.evaluate(() => window.picked), [], 'Escape picks nothing');
      // The top one opens below; a press on its anchor closes it and does not open it again.
      await testId(page, 'top').click();
      await menu.waitFor();
      assertEqual(await menu.getAttribute('data-above'), 'false', 'opens below');
      await testId(page, 'top').click();
      await menu.waitFor({ state: 'detached' });
      await page.waitForTimeout(100);
      assertEqual(await menu.count(), 0, 'the press on the anchor closed it for good');
      await testId(page, 'top').click();
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      assertEqual(await page.evaluate(() => window.picked), ['Two'], 'picked');
    },
  },
  {
    name: 'components: Tab wraps inside a sheet, skipping what cannot take the focus; closing gives the focus back',
    async run(ctx) {
      const { page, url } = ctx;
      await page.goto(url.replace('core.html', 'components.html'));
      await page.waitForFunction(() => document.getElementById('ready')?.textContent === 'ready');
      await testId(page, 'open-sheet').click();
      await testId(page, 'sheet').waitFor();
      const focused = () => page.evaluate(() => document.activeElement?.getAttribute('data-testid') ?? document.activeElement?.textContent);
      assertEqual(await focused(), 'sheet-field', 'the field takes the focus');
      const seen = [];
      for (let i = 0; i < 4; i++) {
        await page.keyboard.press('Tab');
        seen.push(await focused());
      }
      assertEqual(seen, ['Cancel', 'Save', 'sheet-field', 'Cancel'], 'Tab order');
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Shift+Tab');
      assertEqual(await focused(), 'Save', 'Shift+Tab wraps');
      await page.keyboard.press('Escape');
      await testId(page, 'sheet').waitFor({ state: 'detached' });
      assertEqual(await focused(), 'open-sheet', 'focus back on the opener');
      // The confirmation button runs its action on the second press only.
      await testId(page, 'armed').click();
      assertEqual(await page.evaluate(() => window.picked), [], 'one press does nothing');
      await page.keyboard.press('Escape');
      await page.locator('.armed-pop').waitFor({ state: 'detached' });
      await testId(page, 'armed').click();
      await page.locator('.armed-pop button').click();
      assertEqual(await page.evaluate(() => window.picked), ['armed'], 'the second press runs it');
    },
  },
];

export default [...flowTests, ...screenTests];
