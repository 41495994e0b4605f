// Browser tests of the accounts in the main window: the rail's account
// control switching between the sign-in's personal and company accounts on
// the fake server, by mouse and by keyboard; the way back from a left
// account; and the settings box fitting the window at the default and the
// smallest window size, in light, dark and German, every place reachable.
// Screenshots go to "<build>/screens/".
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { AxeBuilder } from '@axe-core/playwright';
import { assert, assertEqual } from './assert.mjs';
import { openMain } from './main.tests.mjs';
import { seedScreens } from './screens.tests.mjs';

const buildDir = process.env.NUPI_BUILD_DIR ?? resolve(import.meta.dirname, '..', '..', '..', 'build', 'test');
const shotDir = join(buildDir, 'screens');
mkdirSync(shotDir, { recursive: true });

const PERSONAL = { id: 'u-me', kind: 'personal', current: true, left: false, name: 'Test User' };
const COMPANY = { id: 'u-co', kind: 'company', current: false, left: false, name: 'Helix GmbH' };
const CO_MEETING = { id: 'm-co-1', title: 'Helix board review', startedAt: new Date(Date.now() - 7200_000).toISOString(), durationSec: 1500, status: 'done', speakers: [], summary: 'Budget agreed.', transcript: '' };

async function seedAccounts(fake, accounts = [PERSONAL, COMPANY]) {
  await fake.control('/__fake/product/reset', {});
  await seedScreens(fake);
  await fake.control('/__fake/product/config', { accounts: { 'u-me': accounts, 'u-co': [] } });
  await fake.control('/__fake/screens/config', { meetings: { 'u-co': [CO_MEETING] } });
}

// The fake keeps its accounts across tests: the next test meets one account again.
const oneAccount = (fake) => fake.control('/__fake/product/config', { accounts: { 'u-me': [], 'u-co': [] } });

const cleaned = (t) => ({
  ...t,
  async run(ctx) {
    try {
      await t.run(ctx);
    } finally {
      await oneAccount(ctx.fake);
    }
  },
});

// The texts checked here are English, whatever an earlier test left stored.
async function openEnglish(ctx) {
  await ctx.page.addInitScript(() => localStorage.setItem('lang', 'en'));
  return openMain(ctx);
}

const testId = (page, id) => page.locator(`[data-testid="${id}"]`);
const rowTitles = (page) => page.evaluate(() => [...document.querySelectorAll('[data-testid="meeting-row"]')].map((r) => r.textContent ?? ''));
const places = (page) => page.evaluate(() => [...document.querySelectorAll('.set-place')].map((b) => b.dataset.place));
const user = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('nupi.session') ?? 'null')?.user?.id ?? null);

async function listHolds(page, title, ms = 10_000) {
  await page.waitForFunction((t) => [...document.querySelectorAll('[data-testid="meeting-row"]')].some((r) => (r.textContent ?? '').includes(t)), title, { timeout: ms });
}

async function pickAccount(page, name) {
  await testId(page, 'account-switch').click();
  await page.locator('.menu [role="menuitemradio"]', { hasText: name }).click();
}

// The places of the settings: every one reachable inside the box, the box
// and the page never scrolling as a whole, the box inside the window.
async function checkFits(page, what) {
  const out = await page.evaluate(async () => {
    const box = document.querySelector('.overlay-box') ?? document.querySelector('.main');
    const list = document.querySelector('.settings-places ul');
    const view = { w: window.innerWidth, h: window.innerHeight };
    const b = box.getBoundingClientRect();
    const problems = [];
    if (b.top < 0 || b.left < 0 || b.bottom > view.h + 0.5 || b.right > view.w + 0.5) problems.push(`box ${JSON.stringify(b)} leaves ${JSON.stringify(view)}`);
    if (box.scrollHeight > box.clientHeight + 1) problems.push(`the box scrolls as a whole (${box.scrollHeight} > ${box.clientHeight})`);
    if (document.scrollingElement.scrollHeight > view.h + 1) problems.push('the page scrolls');
    const l = list.getBoundingClientRect();
    if (l.bottom > b.bottom + 0.5) problems.push(`the places run past the box (${l.bottom} > ${b.bottom})`);
    for (const btn of document.querySelectorAll('.set-place')) {
      btn.scrollIntoView({ block: 'nearest' });
      await new Promise((r) => requestAnimationFrame(r));
      const r = btn.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!hit || !btn.contains(hit)) problems.push(`${btn.dataset.place} cannot be reached`);
    }
    list.scrollTop = 0;
    return { problems, scrolls: list.scrollHeight > list.clientHeight };
  });
  assertEqual(out.problems, [], what);
  return out;
}

const fitVariants = [
  [1100, 720, 'light', 'en'],
  [1100, 720, 'dark', 'en'],
  [1100, 720, 'light', 'de'],
  [1100, 720, 'dark', 'de'],
  [720, 520, 'light', 'en'],
  [720, 520, 'dark', 'en'],
  [720, 520, 'light', 'de'],
  [720, 520, 'dark', 'de'],
];

const fitTests = fitVariants.map(([w, h, theme, lang]) => ({
  name: `settings: at ${w}×${h} in ${theme} ${lang} the box fits the window and every place is reachable`,
  async run(ctx) {
    await seedAccounts(ctx.fake, [PERSONAL]);
    const page = await ctx.context.newPage();
    try {
      await page.setViewportSize({ width: w, height: h });
      await page.addInitScript(
        ({ theme, lang }) => {
          localStorage.setItem('theme', theme);
          localStorage.setItem('lang', lang);
        },
        { theme, lang },
      );
      await openMain({ ...ctx, page });
      await page.evaluate(() => window.__nupiMain.router.toProfile({ place: 'about' }));
      await page.locator('.set-place[data-place="about"]').waitFor();
      await page.evaluate(() => document.fonts.ready);
      await checkFits(page, `${w}×${h} ${theme} ${lang}`);
      await page.screenshot({ path: join(shotDir, `settings-fit-${w}x${h}-${theme}-${lang}.png`) });
      // The last place opens with a press, seen in the box.
      await page.locator('.set-place[data-place="about"]').click();
      await testId(page, 'place-about').waitFor();
    } finally {
      await page.close();
    }
  },
}));

export default [
  ...[
  {
    name: 'accounts: the rail switches to the company account and back; each shows its own meetings and team places',
    async run(ctx) {
      await seedAccounts(ctx.fake);
      const { page } = ctx;
      await openEnglish(ctx);
      await listHolds(page, 'Desktop beta planning');
      await testId(page, 'account-switch').waitFor();
      const named = await page.evaluate(() => document.querySelector('[data-testid="account-switch"]').textContent);
      assertEqual(named, 'Account: Test User, Personal account', 'the control names the open account');
      // Beside a company account the personal one hides the team places.
      await page.evaluate(() => window.__nupiMain.router.toProfile({ place: 'app' }));
      await page.locator('.set-place').first().waitFor();
      const personal = await places(page);
      assert(!personal.includes('team') && !personal.includes('spaces'), `personal places ${personal}`);
      await page.keyboard.press('Escape');

      await pickAccount(page, 'Helix GmbH');
      await listHolds(page, 'Helix board review');
      assertEqual(await user(page), 'u-co', 'the session is the company account');
      assert(!(await rowTitles(page)).some((t) => t.includes('Desktop beta planning')), 'no personal meeting in the company list');
      assertEqual(await testId(page, 'account-note').textContent(), 'Now in Helix GmbH.', 'the note');
      await page.screenshot({ path: join(shotDir, 'accounts-company.png') });
      await page.evaluate(() => window.__nupiMain.router.toProfile({ place: 'app' }));
      await page.locator('.set-place[data-place="team"]').waitFor();
      assert((await places(page)).includes('team'), 'the company account shows its team');
      await page.keyboard.press('Escape');

      await pickAccount(page, 'Test User');
      await listHolds(page, 'Desktop beta planning');
      assertEqual(await user(page), 'u-me', 'back in the personal account');
      const opened = (await ctx.fake.control('/__fake/state')).product.opened.map((o) => o.user);
      assertEqual(opened, ['u-co', 'u-me'], 'each switch told the server');
    },
  },
  {
    name: 'accounts: the control is reached by Tab, opens with Enter or the arrows, and a refused switch says why',
    async run(ctx) {
      await seedAccounts(ctx.fake);
      const { page } = ctx;
      await openEnglish(ctx);
      await testId(page, 'account-switch').waitFor();
      let on = null;
      for (let i = 0; i < 40 && on !== 'account-switch'; i++) {
        await page.keyboard.press('Tab');
        on = await page.evaluate(() => document.activeElement?.getAttribute('data-testid'));
      }
      assertEqual(on, 'account-switch', 'Tab reaches the control');
      await page.keyboard.press('ArrowDown');
      await page.locator('.menu').waitFor();
      const first = await page.evaluate(() => document.activeElement?.textContent ?? '');
      assert(first.includes('Test User'), `the first account takes the focus (${first})`);
      assertEqual(await page.locator('.menu [aria-checked="true"]').textContent().then((t) => t.includes('Test User')), true, 'the open account is marked');
      const axe = await new AxeBuilder({ page }).include('.rail-bottom').include('.menu').analyze();
      const bad = axe.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
      assertEqual(bad.map((v) => v.id), [], 'axe on the control and its menu');
      await page.screenshot({ path: join(shotDir, 'accounts-menu.png') });
      await page.keyboard.press('Escape');
      await page.locator('.menu').waitFor({ state: 'detached' });
      assertEqual(await page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'account-switch', 'the focus comes back');
      // The server refuses once: the note says so and the account stays.
      await ctx.fake.control('/__fake/script', { rules: [{ method: 'POST', path: '^/v1/accounts/switch$', responses: [{ status: 403, json: { error: 'not a member' } }] }] });
      await page.keyboard.press('Enter');
      await page.locator('.menu').waitFor();
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await page.locator('[data-testid="account-note"][role="alert"]').waitFor();
      assertEqual(await testId(page, 'account-note').textContent(), 'Could not switch to Helix GmbH: the server refused the switch.', 'the failure');
      assertEqual(await user(page), 'u-me', 'still the personal account');
      // Then it goes through by keyboard alone.
      await testId(page, 'account-switch').focus();
      await page.keyboard.press('ArrowUp');
      await page.locator('.menu').waitFor();
      await page.keyboard.press('End');
      await page.keyboard.press('Enter');
      await listHolds(page, 'Helix board review');
      assertEqual(await user(page), 'u-co', 'switched by keyboard');
    },
  },
  {
    name: 'accounts: a switch while recording keeps the recording with its account and says so',
    async run(ctx) {
      await seedAccounts(ctx.fake);
      const { page } = ctx;
      await openEnglish(ctx);
      await testId(page, 'account-switch').waitFor();
      await page.evaluate(() => {
        const f = window.__nupiMain.flow;
        f.set({ phase: 'recording', id: 'm-running' });
      });
      await pickAccount(page, 'Helix GmbH');
      await page.waitForFunction(() => (document.querySelector('[data-testid="account-note"]')?.textContent ?? '').includes('stays'));
      assertEqual(await testId(page, 'account-note').textContent(), 'Now in Helix GmbH. The running recording stays with Test User.', 'the note');
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('nupi.parked-owner') ?? '{}'));
      assertEqual(stored['m-running'], 'u-me', 'the owner was kept');
      const keys = await page.evaluate(() => JSON.parse(localStorage.getItem('nupi.account-keys') ?? '{}'));
      assertEqual(keys['u-me'], 'tok-session', "the personal account's token is held");
      await page.screenshot({ path: join(shotDir, 'accounts-recording-stays.png') });
    },
  },
  {
    name: 'accounts: in an account the user left, the settings offer the way back to the sign-in\'s own',
    async run(ctx) {
      await seedAccounts(ctx.fake);
      const { page } = ctx;
      await openEnglish(ctx);
      await pickAccount(page, 'Helix GmbH');
      await listHolds(page, 'Helix board review');
      // The user leaves the company account elsewhere.
      await ctx.fake.control('/__fake/product/config', { accounts: { 'u-co': [PERSONAL, { ...COMPANY, current: true, left: true }] } });
      await page.evaluate(() => window.__nupiMain.router.toProfile({ place: 'app' }));
      await testId(page, 'left-account').waitFor();
      await page.screenshot({ path: join(shotDir, 'accounts-left.png') });
      await testId(page, 'left-back').click();
      await listHolds(page, 'Desktop beta planning');
      assertEqual(await user(page), 'u-me', 'back in the own account');
    },
  },
  ].map(cleaned),
  ...fitTests.map(cleaned),
];
