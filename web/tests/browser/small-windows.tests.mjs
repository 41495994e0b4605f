// Browser tests of the small windows' pages (edge guides, helper panel):
// each page alone in chromium on the fake bridge, with its window label and
// globals set before any script, in light, dark and German. Screenshots go
// to "<build>/screens/<page>-<view>-<spot>-<theme>-<lang>.png" with the
// background left transparent, as the native windows show them.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { AxeBuilder } from '@axe-core/playwright';
import { assert, assertEqual } from './assert.mjs';
import { cornerAlphas } from './png.mjs';

const buildDir = process.env.NUPI_BUILD_DIR ?? resolve(import.meta.dirname, '..', '..', '..', 'build', 'test');
const shotDir = join(buildDir, 'screens');
const webDir = resolve(import.meta.dirname, '..', '..');
mkdirSync(shotDir, { recursive: true });

const VARIANTS = [
  ['light', 'en'],
  ['dark', 'en'],
  ['dark', 'de'],
];

/** Opens one small page on its own tab: the label, answers and globals are set before its scripts run. */
async function openSmall(ctx, file, { label, theme, lang, answers = {}, globals = {}, size }) {
  const page = await ctx.context.newPage();
  await page.setViewportSize(size);
  await page.emulateMedia({ colorScheme: theme });
  await page.addInitScript(
    ({ label, theme, lang, answers, globals }) => {
      localStorage.setItem('theme', theme);
      localStorage.setItem('lang', lang);
      window.__NUPI_IPC__.label = label;
      Object.assign(window.__NUPI_FAKE__.answers, answers);
      Object.assign(window, globals);
    },
    { label, theme, lang, answers, globals },
  );
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  // The page file as it ships, so that no development client (which opens
  // a socket of its own) comes into it; its scripts still go through Vite.
  const address = `${new URL(ctx.url).origin}/${file}`;
  await page.route(address, (route) => route.fulfill({ contentType: 'text/html; charset=utf-8', body: readFileSync(join(webDir, file)) }));
  await page.goto(address);
  return { page, problems };
}

async function closeAll(pages) {
  for (const p of pages) await p.close().catch(() => {});
}

/** Saves the view, checks its corners are see-through and axe finds nothing serious. */
async function checkView(page, name, { named = true } = {}) {
  await page.evaluate(() => document.fonts.ready);
  const shot = await page.screenshot({ omitBackground: true });
  writeFileSync(join(shotDir, `${name}.png`), shot);
  assertEqual(cornerAlphas(shot), [0, 0, 0, 0], `${name}: corner pixels`);
  const axe = await new AxeBuilder({ page }).analyze();
  const bad = axe.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert(bad.length === 0, `${name}: axe found ${bad.map((v) => `${v.id} (${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')})`).join('; ')}`);
  if (!named) return;
  const unnamed = await page.evaluate(() =>
    [...document.querySelectorAll('button, [role="button"], [role^="menuitem"]')]
      .filter((b) => b.getClientRects().length > 0 && !(b.getAttribute('aria-label') ?? '').trim() && !(b.textContent ?? '').trim())
      .map((b) => b.outerHTML.slice(0, 120)),
  );
  assertEqual(unnamed, [], `${name}: controls without a name`);
}

const guideState = (page) =>
  page.evaluate(() => {
    const root = document.querySelector('.pill-root');
    const sliver = root.querySelector('.sliver');
    const s = getComputedStyle(sliver);
    return { spot: root.dataset.spot, edgeOnBody: document.body.dataset.edge ?? null, sliverShown: s.visibility === 'visible', direction: s.flexDirection };
  });

const smallCases = [
  ...VARIANTS.map(([theme, lang]) => ({
    name: `pill guide: the spot from its global (bottom without one), the nearest light on and off, ${theme} ${lang}`,
    async run(ctx) {
      const pages = [];
      try {
        {
          for (const [spot, global, size, direction] of [
            ['bottom', undefined, { width: 220, height: 60 }, 'row'],
            ['left', 'left', { width: 60, height: 220 }, 'column'],
          ]) {
            const globals = global === undefined ? {} : { __NUPI_PILL_GUIDE__: global };
            const { page, problems } = await openSmall(ctx, 'pill-guide.html', { label: `pill-guide-${spot}`, theme, lang, globals, size });
            pages.push(page);
            await page.waitForFunction(() => document.querySelector('.pill-root')?.dataset.spot !== undefined);
            assertEqual(await guideState(page), { spot, edgeOnBody: null, sliverShown: false, direction }, `${spot} ${theme} plain`);
            assertEqual(await page.evaluate(() => document.documentElement.dataset.theme), theme, 'theme applied');
            await checkView(page, `pill-guide-plain-${spot}-${theme}-${lang}`, { named: false });
            await page.evaluate(() => document.documentElement.toggleAttribute('data-nearest', true));
            assertEqual((await guideState(page)).sliverShown, true, `${spot} ${theme} nearest shows the sliver`);
            const lit = await page.evaluate(() => getComputedStyle(document.querySelector('.pill-root')).borderTopColor);
            await checkView(page, `pill-guide-nearest-${spot}-${theme}-${lang}`, { named: false });
            await page.evaluate(() => document.documentElement.toggleAttribute('data-nearest', false));
            const plain = await guideState(page);
            assertEqual(plain.sliverShown, false, `${spot} ${theme} nearest off hides the sliver`);
            const back = await page.evaluate(() => getComputedStyle(document.querySelector('.pill-root')).borderTopColor);
            assert(back !== lit, `${spot} ${theme}: the outline keeps the lit colour ${lit}`);
            assertEqual(problems, [], 'page errors');
          }
        }
      } finally {
        await closeAll(pages);
      }
    },
  })),
  {
    name: 'helper: the panel reports its height and icon tile, closes from its button and keyboard, and shows the done box without the arrow',
    async run(ctx) {
      const pages = [];
      const answers = {
        helper_subject: { value: { which: 'input' } },
        helper_close: { value: null },
        helper_height: { value: null },
        helper_tile: { value: null },
      };
      try {
        for (const [theme, lang] of VARIANTS) {
          const { page, problems } = await openSmall(ctx, 'helper.html', { label: 'helper-input', theme, lang, answers, size: { width: 300, height: 260 } });
          pages.push(page);
          await page.waitForFunction(() => window.__NUPI_FAKE__.calls.some((c) => c.cmd === 'helper_tile'));
          const seen = await page.evaluate(() => {
            const box = document.querySelector('.helper-box').getBoundingClientRect();
            const icon = document.querySelector('.helper-icon').getBoundingClientRect();
            const pad = parseFloat(getComputedStyle(document.body).paddingBottom);
            const calls = window.__NUPI_FAKE__.calls;
            return {
              height: calls.filter((c) => c.cmd === 'helper_height').at(-1)?.args,
              tile: calls.filter((c) => c.cmd === 'helper_tile').at(-1)?.args,
              want: { height: Math.ceil(box.bottom + pad), tile: { x: Math.round(icon.left), y: Math.round(icon.top), w: Math.round(icon.width), h: Math.round(icon.height) } },
              distribution: document.documentElement.dataset.distribution,
              text: document.querySelector('.helper-box').textContent,
              closed: calls.some((c) => c.cmd === 'helper_close'),
            };
          });
          assertEqual(seen.height, seen.want.height && { height: seen.want.height }, `${theme} ${lang}: helper_height`);
          assertEqual(seen.tile, seen.want.tile, `${theme} ${lang}: helper_tile`);
          assertEqual(seen.distribution, 'direct', 'distribution marked');
          assertEqual(seen.closed, false, 'not closed at load');
          assert(seen.text.includes(lang === 'de' ? 'Ziehen Sie Nupi in die Liste.' : 'Drag Nupi into the list.'), `${lang}: title in ${seen.text}`);
          await checkView(page, `helper-panel-top-${theme}-${lang}`);

          // The close button from the keyboard: the panel's window has the focus.
          await page.keyboard.press('Tab');
          assertEqual(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), lang === 'de' ? 'Schließen' : 'Close', 'focus on close');
          await page.keyboard.press('Enter');
          await page.waitForFunction(() => window.__NUPI_FAKE__.calls.some((c) => c.cmd === 'helper_close'));

          await page.evaluate(() => window.__NUPI_FAKE__.deliver('nupi://helper-done', null, null));
          const done = await page.evaluate(() => ({
            arrow: document.querySelector('.helper-arrow') !== null,
            cls: document.querySelector('.helper-box').classList.contains('is-done'),
            text: document.querySelector('.helper-box').textContent,
          }));
          assertEqual(done, { arrow: false, cls: true, text: lang === 'de' ? '✓FertigZurück' : '✓DoneBack' }, `${theme} ${lang}: done box`);
          await checkView(page, `helper-done-top-${theme}-${lang}`);
          assertEqual(problems, [], 'page errors');
        }
      } finally {
        await closeAll(pages);
      }
    },
  },
  {
    name: 'helper: a null or unreadable subject closes the panel and builds nothing; a pane name from outside stays text',
    async run(ctx) {
      const pages = [];
      try {
        for (const subject of [null, { which: 'camera' }]) {
          const answers = { helper_subject: { value: subject }, helper_close: { value: null } };
          const { page } = await openSmall(ctx, 'helper.html', { label: 'helper-input', theme: 'dark', lang: 'en', answers, size: { width: 300, height: 260 } });
          pages.push(page);
          await page.waitForFunction(() => window.__NUPI_FAKE__.calls.some((c) => c.cmd === 'helper_close'));
          assertEqual(await page.evaluate(() => document.querySelector('.helper-box')), null, `${JSON.stringify(subject)}: no box`);
          assertEqual(await page.evaluate(() => window.__NUPI_FAKE__.calls.some((c) => c.cmd === 'helper_height')), false, 'no height');
        }
        const pane = '<img src=x onerror="window.__pwned=1">';
        const answers = { helper_subject: { value: { which: 'accessibility', pane } }, helper_close: { value: null }, helper_height: { value: null }, helper_tile: { value: null } };
        const { page } = await openSmall(ctx, 'helper.html', { label: 'helper-accessibility', theme: 'light', lang: 'en', answers, size: { width: 300, height: 260 } });
        pages.push(page);
        await page.waitForSelector('.helper-box');
        assertEqual(await page.evaluate(() => ({ img: document.querySelector('.helper-box img') !== null, pwned: window.__pwned ?? null })), { img: false, pwned: null }, 'pane name as text');
      } finally {
        await closeAll(pages);
      }
    },
  },
];

const pillSizes = (page) => page.evaluate(() => window.__NUPI_FAKE__.calls.filter((c) => c.cmd === 'pill_size').map((c) => c.args));

export const pillCases = [
  // One case per spot and variant, so that each stays well inside its time.
  ...VARIANTS.flatMap(([theme, lang]) =>
    [
      ['bottom', null, { width: 44, height: 8 }],
      ['left', 'left', { width: 8, height: 44 }],
    ].map(([spot, stored, rest]) => ({
    name: `pill: rest, opening, listening and writing at the ${spot} spot report their measured size, ${theme} ${lang}`,
    async run(ctx) {
      const pages = [];
      const answers = { pill_size: { value: null }, pill_fresh: { value: null }, 'plugin:event|emit': { value: null } };
      try {
        {
          {
            const page = await ctx.context.newPage();
            pages.push(page);
            // The context's storage outlives a tab: the spot is set (or removed) every time.
            await page.addInitScript((s) => (s ? localStorage.setItem('nupi.desktop.dictate.pillSpot', s) : localStorage.removeItem('nupi.desktop.dictate.pillSpot')), stored);
            const opened = await openSmall({ ...ctx, context: { newPage: async () => page } }, 'pill.html', { label: 'pill', theme, lang, answers, size: { width: 400, height: 120 } });
            await page.waitForFunction(() => window.__NUPI_FAKE__.calls.some((c) => c.cmd === 'pill_fresh'));
            const first = await pillSizes(page);
            assertEqual(first.length, 1, `${spot}: one report at rest`);
            assertEqual({ width: first[0].width, height: first[0].height, spot: first[0].layout.spot }, { ...rest, spot }, `${spot}: rest size`);
            assertEqual(first[0].layout.meter, { x: 0, y: 0, w: rest.width, h: rest.height }, `${spot}: sliver box`);
            await checkView(page, `pill-rest-${spot}-${theme}-${lang}`, { named: false });
            for (const [state, kind] of [
              ['opening', 'opening'],
              ['listening', 'listening'],
              ['writing', 'writing'],
              ['idle', 'rest'],
            ]) {
              const before = (await pillSizes(page)).length;
              await page.evaluate((s) => window.__NUPI_FAKE__.deliver('dictate-state', null, { state: s, at: Date.now(), id: 7 }), state);
              if (state === 'listening') {
                await page.evaluate(() => {
                  for (const level of [0.05, 0.1, 0.2, 0.3, 0.5, 'x']) window.__NUPI_FAKE__.deliver('dictate-level', null, { level });
                });
              }
              await page.waitForFunction((k) => document.querySelector('.pill-root')?.dataset.kind === k, kind);
              const after = await pillSizes(page);
              if (kind === 'rest') assertEqual(after.length, before + 1, 'back at rest: the sliver size once more');
              else assert(after.length > before, `${state}: a new size`);
              if (kind === 'listening') {
                const bars = await page.evaluate(() => [...document.querySelectorAll('.pill-level')].map((b) => b.getBoundingClientRect().height));
                assertEqual(bars, [4, 4, 4, 4, 4, 4, 5, 9, 13, 16, 18, 4], 'level bars');
              }
              if (kind !== 'rest') {
                const box = await page.evaluate(() => document.querySelector('.pill-root').getBoundingClientRect().toJSON());
                const last = after.at(-1);
                assertEqual([last.width, last.height], [Math.ceil(box.width), Math.ceil(box.height)], `${state}: reported size is the root's`);
                await checkView(page, `pill-${kind}-${spot}-${theme}-${lang}`, { named: false });
              }
            }
            assertEqual(opened.problems, [], 'page errors');
          }
        }
      } finally {
        await closeAll(pages);
      }
    },
    })),
  ),
  {
    name: 'pill: a refused size report is told as a pill error and the same size goes again on the next render',
    async run(ctx) {
      const answers = { pill_size: { error: 'no pill window' }, pill_fresh: { value: null }, 'plugin:event|emit': { value: null } };
      const { page } = await openSmall(ctx, 'pill.html', { label: 'pill', theme: 'dark', lang: 'en', answers, size: { width: 400, height: 120 } });
      try {
        await page.waitForFunction(() => window.__NUPI_FAKE__.calls.some((c) => c.cmd === 'pill_fresh'));
        const errors = await page.evaluate(() => window.__NUPI_FAKE__.calls.filter((c) => c.cmd === 'plugin:event|emit' && c.args.event === 'nupi://pill-error').map((c) => c.args.payload));
        assertEqual(errors, ['no pill window'], 'pill error');
        await page.evaluate(() => {
          window.__NUPI_FAKE__.answers.pill_size = { value: null };
          window.__NUPI_FAKE__.deliver('dictate-level', null, { level: 0.3 });
          window.__NUPI_FAKE__.deliver('dictate-state', null, { state: 'idle' });
        });
        await page.waitForFunction(() => window.__NUPI_FAKE__.calls.filter((c) => c.cmd === 'pill_size').length >= 2);
        const sizes = await pillSizes(page);
        assertEqual(sizes.map((s) => [s.width, s.height, s.layout.revision]), [[44, 8, 1], [44, 8, 2]], 'same size again');
      } finally {
        await page.close().catch(() => {});
      }
    },
  },
];

const LABELS = { drag: 'Move captions', smaller: 'Smaller text', larger: 'Larger text', lines: 'Number of lines', open: 'Open the meeting', hide: 'Hide captions' };
const capWords = (text, breakAt = [], tailFrom = Infinity) =>
  text.split(' ').map((t, i) => ({ text: t, provisional: i >= tailFrom, breakBefore: breakAt.includes(i), you: false }));
const sent = (page, cmd) => page.evaluate((c) => window.__NUPI_FAKE__.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const stripBox = (page) =>
  page.evaluate(() => {
    const s = document.getElementById('captions');
    const b = s.getBoundingClientRect();
    return { hidden: s.hidden, width: Math.ceil(b.width), height: Math.ceil(b.height), lines: [...s.querySelectorAll('.caption-line')].map((l) => l.textContent), controls: s.querySelector('.caption-controls').classList.contains('is-shown') };
  });

const captionCases = VARIANTS.map(([theme, lang]) => ({
  name: `captions: the strip sizes its window, ignores old frames, shows its controls under the pointer and by keyboard, sends nothing for an empty frame, ${theme} ${lang}`,
  async run(ctx) {
    const answers = { caption_ready: { value: null }, caption_resize: { value: null }, caption_action: { value: null }, 'plugin:event|emit_to': { value: null } };
    const { page, problems } = await openSmall(ctx, 'captions.html', { label: 'captions', theme, lang, answers, size: { width: 640, height: 360 } });
    const frame = (rev, f) => page.evaluate(([r, x]) => window.__NUPI_FAKE__.deliver('nupi-captions-frame', null, [r, x]), [rev, f]);
    try {
      await page.waitForFunction(() => window.__NUPI_FAKE__.calls.some((c) => c.cmd === 'caption_ready'));
      const text = 'so the release goes out on friday unless the build breaks again and then we wait until monday morning';
      await frame(5, { words: capWords(text, [0], 14), labels: LABELS, size: 24 });
      await page.waitForFunction(() => window.__NUPI_FAKE__.calls.some((c) => c.cmd === 'caption_resize'));
      const one = await stripBox(page);
      assertEqual(one.lines, ['unless the build breaks again and then we', 'wait until monday morning'], 'the last two of three lines');
      assertEqual((await sent(page, 'caption_resize')).at(-1), { revision: 5, width: one.width, height: one.height }, 'size reported is the strip\'s');
      await checkView(page, `captions-single-strip-${theme}-${lang}`);

      // An older frame changes nothing; the same revision is drawn again.
      await frame(4, { words: capWords('older words'), labels: LABELS, size: 24 });
      assertEqual((await stripBox(page)).lines, one.lines, 'older frame ignored');
      await frame(5, { words: capWords('same revision again', [0]), labels: LABELS, size: 24 });
      await page.waitForFunction(() => document.querySelector('.caption-line')?.textContent === '– same revision again');

      // Under the pointer the controls show and the size goes again; A+ stops at 48.
      const before = (await sent(page, 'caption_resize')).length;
      await page.mouse.move(30, 20);
      await page.waitForFunction(() => document.querySelector('.caption-controls').classList.contains('is-shown'));
      assert((await sent(page, 'caption_resize')).length > before, 'size reported with the controls');
      await checkView(page, `captions-controls-strip-${theme}-${lang}`);
      const larger = page.getByRole('button', { name: LABELS.larger });
      for (let i = 0; i < 15; i++) await larger.click();
      assertEqual(await page.evaluate(() => [localStorage.getItem('nupi.captions.size.desktop'), document.getElementById('captions').style.getPropertyValue('--caption-strip-size')]), ['48', '48px'], 'larger stops at 48');
      await page.getByRole('button', { name: LABELS.lines }).click();
      assertEqual(await page.evaluate(() => localStorage.getItem('nupi.captions.lines')), '3', 'three lines stored');
      await page.getByRole('button', { name: LABELS.hide }).click();
      await page.evaluate(() => document.activeElement.blur());
      await page.mouse.move(630, 350);
      await page.waitForFunction(() => !document.querySelector('.caption-controls').classList.contains('is-shown'));

      // From the keyboard: Tab brings the controls, Enter presses one.
      await page.keyboard.press('Tab');
      await page.waitForFunction(() => document.querySelector('.caption-controls').classList.contains('is-shown'));
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      assertEqual(await page.evaluate(() => localStorage.getItem('nupi.captions.size.desktop')), '46', 'smaller from the keyboard');
      assertEqual((await sent(page, 'caption_action')).map((a) => a.action), ['hide'], 'actions');

      // Bilingual rows: translations carry their language and are reported painted once.
      await frame(6, {
        words: [],
        labels: LABELS,
        size: 20,
        bilingual: [
          { original: 'we ship on friday', draft: false, newSpeaker: true, translation: { text: 'wir liefern am Freitag', language: 'de', paintKey: 'k1' } },
          { original: 'unless the build breaks again tonight', draft: true, newSpeaker: false, translation: { text: 'außer der Build bricht heute Nacht', language: 'de', paintKey: 'k2' } },
        ],
      });
      await page.waitForFunction(() => window.__NUPI_FAKE__.calls.some((c) => c.cmd === 'plugin:event|emit_to'));
      const painted = await sent(page, 'plugin:event|emit_to');
      assertEqual(painted.map((p) => [p.target, p.event, p.payload]), [['main', 'nupi-captions-action', { painted: ['k1', 'k2'] }]], 'painted keys');
      assertEqual(await page.evaluate(() => [...document.querySelectorAll('.caption-translation')].map((t) => t.lang)), ['de', 'de'], 'translation language');
      await checkView(page, `captions-bilingual-strip-${theme}-${lang}`);

      // Rows too tall for the strip: the oldest goes; the last one's translation lies past the bottom and is not painted.
      const long = Array.from({ length: 60 }, (_, i) => `word${i}`).join(' ');
      await frame(7, { words: [], labels: LABELS, size: 48, bilingual: [
          { original: 'first row', draft: false, newSpeaker: false, translation: { text: 'erste Zeile', language: 'de', paintKey: 'k4' } },
          { original: long, draft: false, newSpeaker: false, translation: { text: 'unten', language: 'de', paintKey: 'k3' } },
        ] });
      assertEqual(await page.evaluate(() => document.querySelectorAll('.caption-pair').length), 1, 'the oldest row leaves a strip taller than 350 px');
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r)))));
      assertEqual((await sent(page, 'plugin:event|emit_to')).length, 1, 'a translation out of the strip is not painted');
      assertEqual((await sent(page, 'caption_resize')).at(-1)?.height, 350, 'the strip stops at 350 px');

      // An empty frame empties and hides the strip and reports nothing at all.
      const resizes = (await sent(page, 'caption_resize')).length;
      await frame(8, { words: [], labels: LABELS, size: 20 });
      await page.waitForFunction(() => document.getElementById('captions').hidden);
      await page.mouse.move(30, 20);
      await page.mouse.move(630, 350);
      assertEqual((await sent(page, 'caption_resize')).length, resizes, 'no size for an empty frame');
      assertEqual((await sent(page, 'caption_action')).map((a) => a.action), ['hide'], 'no error for an empty frame');
      assertEqual(problems, [], 'page errors');
    } finally {
      await page.close().catch(() => {});
    }
  },
}));


const SUBJECT = { id: 'offer-1', title: 'Weekly sync <img src=x onerror="window.__pwned=1">', app: 'Zoom' };
const CARD_TEXT = {
  en: { record: 'Record', more: 'More', dismiss: 'Dismiss', menu: ['Open', 'Mute', 'Settings'] },
  de: { record: 'Aufnehmen', more: 'Mehr', dismiss: 'Schließen', menu: ['Öffnen', 'Stummschalten', 'Einstellungen'] },
};
const held = (page, cmd) => page.evaluate((c) => window.__NUPI_FAKE__.pending.filter((p) => p.cmd === c).map((p) => p.args), cmd);
const settle = (page, cmd, outcome) => page.evaluate(([c, o]) => window.__NUPI_FAKE__.settle(c, o), [cmd, outcome]);
const cardHeight = (page) =>
  page.evaluate(() => {
    const pad = getComputedStyle(document.body);
    return Math.ceil(document.querySelector('.card').getBoundingClientRect().height + parseFloat(pad.paddingTop) + parseFloat(pad.paddingBottom));
  });
const barShare = (page) => page.evaluate(() => parseFloat(document.querySelector('.card-bar-fill').style.width || '0'));

/** Opens the card page with a held card_height; clock: chromium's timers under the test's hand. */
async function openCard(ctx, { theme, lang, answers = {}, clock = false }) {
  const page = await ctx.context.newPage();
  if (clock) await page.clock.install();
  const base = { card_subject: { value: SUBJECT }, card_height: { defer: true }, card_answer: { value: null }, 'plugin:event|emit_to': { value: null } };
  const opened = await openSmall({ ...ctx, context: { newPage: async () => page } }, 'card.html', { label: 'call-card', theme, lang, answers: { ...base, ...answers }, size: { width: 404, height: 260 } });
  return opened;
}

/** The first paint of a card: its height, "awaiting_paint", two frames, the same height painted, "visible". */
async function showCard(page, id, { clock = false } = {}) {
  await page.waitForFunction(() => window.__NUPI_FAKE__.pending.some((p) => p.cmd === 'card_height'));
  const h = await cardHeight(page);
  assertEqual(await held(page, 'card_height'), [{ id, height: h }], `${id}: first height report`);
  await settle(page, 'card_height', { value: 'awaiting_paint' });
  if (clock) await page.clock.runFor(100);
  await page.waitForFunction(() => window.__NUPI_FAKE__.pending.some((p) => p.cmd === 'card_height'));
  assertEqual(await held(page, 'card_height'), [{ id, height: h, painted: true }], `${id}: painted after two frames`);
  await page.evaluate(() => (window.__NUPI_FAKE__.answers.card_height = { value: 'visible' }));
  await settle(page, 'card_height', { value: 'visible' });
  return h;
}

const cardCases = [
  ...VARIANTS.map(([theme, lang]) => ({
    name: `card: the offer reports its height until painted, shows its texts as text, and its menu works from the keyboard, ${theme} ${lang}`,
    async run(ctx) {
      const t = CARD_TEXT[lang];
      const { page, problems } = await openCard(ctx, { theme, lang });
      try {
        await showCard(page, SUBJECT.id);
        const seen = await page.evaluate(() => ({
          distribution: document.documentElement.dataset.distribution,
          lang: document.documentElement.lang,
          title: document.querySelector('.card-title').textContent,
          app: document.querySelector('.card-app').textContent,
          img: document.querySelector('.card img') !== null,
          pwned: window.__pwned ?? null,
          record: document.querySelector('.card-record').textContent,
          expanded: document.querySelector('.card-more').getAttribute('aria-expanded'),
        }));
        assertEqual(seen, { distribution: 'direct', lang, title: SUBJECT.title, app: 'Zoom', img: false, pwned: null, record: t.record, expanded: 'false' }, 'card content');
        assertEqual(await page.getByRole('button', { name: t.dismiss }).count(), 1, 'close button named');
        await checkView(page, `card-offer-plain-${theme}-${lang}`);

        // Tab reaches close, Record and the menu button; Enter opens the menu on its first item.
        await page.keyboard.press('Tab');
        await page.keyboard.press('Tab');
        await page.keyboard.press('Tab');
        assertEqual(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), t.more, 'focus on the menu button');
        const before = await cardHeight(page);
        await page.keyboard.press('Enter');
        const menu = await page.evaluate(() => ({
          expanded: document.querySelector('.card-more').getAttribute('aria-expanded'),
          items: [...document.querySelectorAll('[role="menuitem"]')].map((i) => i.textContent),
          focus: document.activeElement?.textContent,
        }));
        assertEqual(menu, { expanded: 'true', items: t.menu, focus: t.menu[0] }, 'menu open');
        // The card grew with its menu: the new height goes to the window.
        const grown = await cardHeight(page);
        assert(grown > before, `menu grows the card (${before} → ${grown})`);
        await page.waitForFunction((h) => window.__NUPI_FAKE__.calls.some((c) => c.cmd === 'card_height' && c.args.height === h), grown);
        await checkView(page, `card-offer-menu-${theme}-${lang}`);
        await page.keyboard.press('ArrowUp');
        assertEqual(await page.evaluate(() => document.activeElement?.textContent), t.menu[2], 'ArrowUp wraps to the last item');
        await page.keyboard.press('Escape');
        assertEqual(
          await page.evaluate(() => [document.querySelector('.card-menu').hidden, document.activeElement?.getAttribute('aria-label')]),
          [true, t.more],
          'Escape closes the menu and gives the focus back',
        );
        await page.keyboard.press('Enter');
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('Enter');
        await page.waitForFunction(() => window.__NUPI_FAKE__.calls.some((c) => c.cmd === 'card_answer'));
        assertEqual(await sent(page, 'card_answer'), [{ action: 'mute', id: SUBJECT.id }], 'Mute from the keyboard');
        await page.getByRole('button', { name: t.record }).click();
        await page.getByRole('button', { name: t.dismiss }).click();
        assertEqual((await sent(page, 'card_answer')).map((a) => a.action), ['mute', 'record', 'dismiss'], 'answers in order');
        assertEqual(problems, [], 'page errors');
      } finally {
        await page.close().catch(() => {});
      }
    },
  })),
  {
    name: 'card: the countdown pauses under the pointer and with the menu open, an equal subject keeps it, 10 s answer expire, obsolete leaves none, failures reach the main window',
    async run(ctx) {
      const { page, problems } = await openCard(ctx, { theme: 'dark', lang: 'en', clock: true });
      const changed = () => page.evaluate(() => window.__NUPI_FAKE__.deliver('nupi://card-changed', null, null));
      try {
        await showCard(page, SUBJECT.id, { clock: true });
        await page.clock.runFor(3_000);
        const at3 = await barShare(page);
        assert(at3 >= 29 && at3 <= 31, `3 s of 10: ${at3}%`);

        // Under the pointer (from its first movement) the time stands; leaving lets it run again.
        await page.mouse.move(200, 40);
        await page.mouse.move(205, 42);
        await page.clock.runFor(5_000);
        assertEqual(await barShare(page), at3, 'paused under the pointer');
        await page.mouse.move(200, 250);
        await page.clock.runFor(1_000);
        const at4 = await barShare(page);
        assert(at4 >= 39 && at4 <= 41, `running again: ${at4}%`);

        // The menu open stops it too.
        await page.getByRole('button', { name: 'More' }).click();
        await page.mouse.move(200, 250);
        await page.clock.runFor(4_000);
        assertEqual(await barShare(page), at4, 'paused with the menu open');
        await page.keyboard.press('Escape');

        // The same offer again keeps the card and its countdown.
        const heights = (await sent(page, 'card_height')).length;
        await changed();
        await page.clock.runFor(1_000);
        const at5 = await barShare(page);
        assert(at5 >= 49 && at5 <= 51, `an equal subject keeps the countdown: ${at5}%`);
        assertEqual((await sent(page, 'card_subject')).length, 2, 'the subject read again');
        assert((await sent(page, 'card_height')).length <= heights + 1, 'no fresh height protocol for an equal subject');

        await page.clock.runFor(5_100);
        assertEqual(await sent(page, 'card_answer'), [{ action: 'expire', id: SUBJECT.id }], '10 s answer expire');
        await page.clock.runFor(10_000);
        assertEqual((await sent(page, 'card_answer')).length, 1, 'expire once');

        // A new offer builds a new card; "obsolete" leaves it without a countdown.
        await page.evaluate(() => {
          const f = window.__NUPI_FAKE__;
          f.answers.card_subject = { value: { id: 'offer-2', title: 'Standup', app: 'Teams' } };
          f.answers.card_height = { value: 'obsolete' };
          f.deliver('nupi://card-changed', null, null);
        });
        await page.waitForFunction(() => document.querySelector('.card-title')?.textContent === 'Standup');
        await page.waitForFunction(() => window.__NUPI_FAKE__.calls.some((c) => c.cmd === 'card_height' && c.args.id === 'offer-2'));
        await page.clock.runFor(15_000);
        assertEqual(await barShare(page), 0, 'obsolete: no countdown');
        assertEqual((await sent(page, 'card_answer')).length, 1, 'no expire for an obsolete card');

        // A null subject empties the page; a failing answer reaches the main window.
        await page.evaluate(() => {
          const f = window.__NUPI_FAKE__;
          f.answers.card_subject = { value: null };
          f.deliver('nupi://card-changed', null, null);
        });
        await page.waitForFunction(() => document.querySelector('.card') === null);
        await page.evaluate(() => {
          const f = window.__NUPI_FAKE__;
          f.answers.card_subject = { value: { id: 'offer-3', title: 'Review', app: 'Meet' } };
          f.answers.card_answer = { error: 'offer withdrawn' };
          f.deliver('nupi://card-changed', null, null);
        });
        await page.getByRole('button', { name: 'Record' }).click();
        await page.waitForFunction(() => window.__NUPI_FAKE__.calls.some((c) => c.cmd === 'plugin:event|emit_to'));
        const errors = (await sent(page, 'plugin:event|emit_to')).map((e) => [e.target, e.event, e.payload]);
        assertEqual(errors, [['main', 'nupi://card-error', 'offer withdrawn']], 'card error to the main window');
        assertEqual(problems, [], 'page errors');
      } finally {
        await page.close().catch(() => {});
      }
    },
  },
  {
    name: 'card: a newer read wins over a slower older one, and a refused subject is told to the main window',
    async run(ctx) {
      const { page } = await openCard(ctx, { theme: 'light', lang: 'en', answers: { card_subject: { defer: true } } });
      try {
        await page.waitForFunction(() => window.__NUPI_FAKE__.pending.some((p) => p.cmd === 'card_subject'));
        await page.evaluate(() => window.__NUPI_FAKE__.deliver('nupi://card-changed', null, null));
        await page.waitForFunction(() => window.__NUPI_FAKE__.pending.filter((p) => p.cmd === 'card_subject').length === 2);
        // The newer read answers first; the older one's late answer changes nothing.
        await page.evaluate(() => window.__NUPI_FAKE__.settle('card_subject', { value: { id: 'new', title: 'Newer', app: 'Zoom' } }, 1));
        await page.waitForFunction(() => document.querySelector('.card-title')?.textContent === 'Newer');
        await settle(page, 'card_subject', { value: { id: 'old', title: 'Older', app: 'Zoom' } });
        await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
        assertEqual(await page.evaluate(() => [...document.querySelectorAll('.card-title')].map((e) => e.textContent)), ['Newer'], 'the newer subject stays');
        await page.evaluate(() => {
          window.__NUPI_FAKE__.answers.card_subject = { error: 'no offer store' };
          window.__NUPI_FAKE__.deliver('nupi://card-changed', null, null);
        });
        await page.waitForFunction(() => window.__NUPI_FAKE__.calls.some((c) => c.cmd === 'plugin:event|emit_to'));
        assertEqual((await sent(page, 'plugin:event|emit_to')).map((e) => e.payload), ['no offer store'], 'refused subject told');
        assertEqual(await page.evaluate(() => document.querySelector('.card-title')?.textContent), 'Newer', 'a failed read keeps the card');
      } finally {
        await page.close().catch(() => {});
      }
    },
  },
];

export default [...smallCases, ...pillCases, ...captionCases, ...cardCases];
