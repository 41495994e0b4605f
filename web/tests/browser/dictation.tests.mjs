// Browser tests of the dictation settings: the page arms the engine for an
// account whose profile offers dictation, draws the Linux permission row
// while the engine cannot hear the triggers, and the trigger chooser once
// it can. The engine is the scripted bridge; screenshots go to
// "<build>/screens/dictation-*.png".
import { mkdirSync } from 'node:fs';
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
];
