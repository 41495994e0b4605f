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

      // The same words again at a newer revision: the drawn line stays (no
      // repaint), and the size is still asked for that revision.
      await page.waitForFunction(() => window.__NUPI_FAKE__.calls.filter((c) => c.cmd === 'caption_resize').at(-1).args.revision === 5);
      const drawn = (await sent(page, 'caption_resize')).at(-1);
      await page.evaluate(() => (window.__line = document.querySelector('.caption-line')));
      await frame(6, { words: capWords('same revision again', [0]), labels: LABELS, size: 24 });
      await page.waitForFunction(() => window.__NUPI_FAKE__.calls.filter((c) => c.cmd === 'caption_resize').at(-1).args.revision === 6);
      assertEqual(await page.evaluate(() => window.__line === document.querySelector('.caption-line') && window.__line.isConnected), true, 'same line kept');
      assertEqual((await sent(page, 'caption_resize')).at(-1), { ...drawn, revision: 6 }, 'same size for the new revision');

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

/** Opens the card page with a held card_height; clock: chromium's timers paused under the test's hand. */
async function openCard(ctx, { theme, lang, answers = {}, clock = false }) {
  const page = await ctx.context.newPage();
  if (clock) await page.clock.install();
  const base = { card_subject: { value: SUBJECT }, card_height: { defer: true }, card_answer: { value: null }, 'plugin:event|emit_to': { value: null } };
  const opened = await openSmall({ ...ctx, context: { newPage: async () => page } }, 'card.html', { label: 'call-card', theme, lang, answers: { ...base, ...answers }, size: { width: 404, height: 260 } });
  // An installed clock still flows with real time; paused, only runFor moves
  // it, so a slow click on a loaded machine adds no countdown time.
  // The pause lies a minute ahead, which no delay before the call reaches;
  // no countdown runs yet.
  if (clock) await page.clock.pauseAt(await page.evaluate(() => Date.now() + 60_000));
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

const PILL_TEXT = {
  en: { lang: 'Language', mic: 'Microphone', drag: 'Drag to move', record: 'Record', app: 'Open Nupi', auto: 'Detect automatically', def: 'System default', deafQuit: 'Nupi could not restart. Quit and open it again.', copied: 'Copied', hold: 'HoldCtrl + Superand speak' },
  de: { lang: 'Sprache', mic: 'Mikrofon', drag: 'Zum Verschieben ziehen', record: 'Aufnehmen', app: 'Nupi öffnen', auto: 'Automatisch erkennen', def: 'Systemstandard', deafQuit: null, copied: null, hold: null },
};
const MICS = { default: 'Built-in Audio', devices: ['Built-in Audio', 'USB Headset <b>x</b>'] };
const pillAnswers = (extra = {}) => ({
  pill_size: { value: null },
  pill_fresh: { value: null },
  pill_open: { value: null },
  pill_record: { error: 'no recorder' },
  dictate_mics: { value: MICS },
  'plugin:event|emit': { value: null },
  ...extra,
});
const emitted = (page, name) => page.evaluate((n) => window.__NUPI_FAKE__.calls.filter((c) => c.cmd === 'plugin:event|emit' && c.args.event === n).map((c) => c.args.payload), name);
const acts = async (page) => (await emitted(page, 'nupi://pill-act')).map((a) => a.act);
const deliver = (page, event, payload) => page.evaluate(([e, p]) => window.__NUPI_FAKE__.deliver(e, null, p), [event, payload]);
const kindIs = (page, kind) => page.waitForFunction((k) => document.querySelector('.pill-root')?.dataset.kind === k, kind);
const centre = (page, sel) =>
  page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
  }, sel);
const pointAt = async (page, sel, arrival = false) => deliver(page, 'nupi://pill-pointer', { ...(await centre(page, sel)), arrival });

async function openPill(ctx, { theme = 'dark', lang = 'en', answers = pillAnswers(), globals = {}, spot = null } = {}) {
  const page = await ctx.context.newPage();
  await page.addInitScript((s) => (s ? localStorage.setItem('nupi.desktop.dictate.pillSpot', s) : localStorage.removeItem('nupi.desktop.dictate.pillSpot')), spot);
  await page.addInitScript(() => {
    localStorage.removeItem('nupi.dictation.lang');
    localStorage.removeItem('nupi.dictation.mic');
  });
  const opened = await openSmall({ ...ctx, context: { newPage: async () => page } }, 'pill.html', { label: 'pill', theme, lang, answers, globals, size: { width: 560, height: 520 } });
  await page.waitForFunction(() => window.__NUPI_FAKE__.calls.some((c) => c.cmd === 'pill_fresh'));
  return opened;
}

const hoverCases = [
  ...VARIANTS.map(([theme, lang]) => ({
    name: `pill hover: the bar under the native pointer, its tips, the language and microphone menus and the record button, ${theme} ${lang}`,
    async run(ctx) {
      const t = PILL_TEXT[lang];
      const { page, problems } = await openPill(ctx, { theme, lang });
      try {
        assertEqual((await emitted(page, 'nupi://pill-language'))[0], { code: lang }, 'language told at start');
        assertEqual((await emitted(page, 'nupi://pill-mic'))[0], { name: null }, 'microphone told at start');
        assertEqual(await emitted(page, 'nupi://pill-meeting-ready'), [null], 'meeting ready after pill_fresh');
        await pointAt(page, '.sliver', true);
        await kindIs(page, 'hover');
        const layout = (await pillSizes(page)).at(-1);
        const want = await page.evaluate(() => {
          const o = document.querySelector('.pill-root').getBoundingClientRect();
          const box = (s) => {
            const r = document.querySelector(s).getBoundingClientRect();
            return { x: Math.round(r.left - o.left), y: Math.round(r.top - o.top), w: Math.round(r.width), h: Math.round(r.height) };
          };
          return { width: Math.ceil(o.width), height: Math.ceil(o.height), bar: box('.pill-bar'), grip: box('.pill-grip') };
        });
        assertEqual({ width: layout.width, height: layout.height, bar: layout.layout.bar, grip: layout.layout.grip, meter: layout.layout.meter }, { ...want, meter: null }, 'hover bar measured');
        assertEqual(layout.layout.bar.h, 40, 'bar 40 high');
        const visibleTip = () => page.evaluate(() => [...document.querySelectorAll('.pill-tip-text')].filter((e) => !e.hidden).map((e) => e.textContent));
        if (t.hold) assertEqual(await visibleTip(), [t.hold], 'the microphone tip first');
        await pointAt(page, '.pill-lang');
        await page.waitForFunction(() => document.querySelector('.pill-lang')?.classList.contains('pointed'));
        assertEqual(await visibleTip(), [t.lang], 'the pointed control\'s tip');
        assertEqual(await page.evaluate(() => document.querySelectorAll('.pointed').length), 1, 'one pointed control');
        await checkView(page, `pill-hover-bottom-${theme}-${lang}`);

        // Language menu: AUTO and the 22 languages, the UI language checked.
        await page.getByRole('button', { name: t.lang }).click();
        const rows = await page.evaluate(() => [...document.querySelectorAll('.pill-menu-lang [role="menuitemradio"]')].map((r) => [r.querySelector('.pill-row-detail').textContent, r.getAttribute('aria-checked')]));
        assertEqual(rows.length, 23, 'AUTO and 22 languages');
        assertEqual(rows[0], ['AUTO', 'false'], 'auto row');
        assertEqual(rows.filter((r) => r[1] === 'true').map((r) => r[0]), [lang.toUpperCase()], 'the UI language checked');
        await checkView(page, `pill-menu-lang-bottom-${theme}-${lang}`);
        await page.getByRole('menuitemradio', { name: 'Français' }).click();
        assertEqual(await page.evaluate(() => [localStorage.getItem('nupi.dictation.lang'), document.querySelector('.pill-lang .pill-glyph').dataset.glyph, document.querySelector('.pill-menu')]), ['fr', 'FR', null], 'French picked, menu closed');
        assertEqual((await emitted(page, 'nupi://pill-language')).at(-1), { code: 'fr' }, 'language told');
        assertEqual((await emitted(page, 'nupi://pill-act')).at(-1), { act: 'lang', lang: 'fr' }, 'lang act');

        // Microphone menu: asked each time it opens; the chosen device checked only when listed.
        await page.getByRole('button', { name: t.mic }).click();
        await page.waitForSelector('.pill-menu-mic [role="menuitemradio"]:nth-of-type(1)');
        await page.waitForFunction(() => document.querySelectorAll('.pill-menu-mic [role="menuitemradio"]').length === 3);
        const micRows = () => page.evaluate(() => [...document.querySelectorAll('.pill-menu-mic [role="menuitemradio"]')].map((r) => [r.querySelector('.pill-row-label').textContent, r.getAttribute('aria-checked')]));
        assertEqual(await micRows(), [[t.def, 'true'], ['Built-in Audio', 'false'], [MICS.devices[1], 'false']], 'microphone rows');
        assertEqual(await page.evaluate(() => document.querySelector('.pill-menu-mic .pill-row-detail').textContent), 'Built-in Audio', 'default device named');
        await checkView(page, `pill-menu-mic-bottom-${theme}-${lang}`);
        await page.getByRole('menuitemradio', { name: MICS.devices[1] }).click();
        assertEqual(await page.evaluate(() => [localStorage.getItem('nupi.dictation.mic'), document.querySelector('.pill-root b')]), [MICS.devices[1], null], 'device stored, name as text');
        assertEqual((await emitted(page, 'nupi://pill-mic')).at(-1), { name: MICS.devices[1] }, 'microphone told');
        await page.getByRole('button', { name: t.mic }).click();
        await page.waitForFunction(() => document.querySelectorAll('.pill-menu-mic [aria-checked="true"]').length === 1 && document.querySelectorAll('.pill-menu-mic [role="menuitemradio"]').length === 3);
        assertEqual((await micRows()).map((r) => r[1]), ['false', 'false', 'true'], 'the chosen device checked');
        await page.getByRole('menuitemradio', { name: t.def }).click();
        assertEqual(await page.evaluate(() => localStorage.getItem('nupi.dictation.mic')), null, 'default removes the key');
        assertEqual(
          (await emitted(page, 'nupi://pill-act')).filter((a) => a.act.startsWith('mic')),
          [{ act: 'mic' }, { act: 'mic_pick', mic: 'chosen' }, { act: 'mic' }, { act: 'mic_pick', mic: 'default' }],
          'microphone acts',
        );
        assertEqual((await sent(page, 'dictate_mics')).length, 2, 'devices asked at each opening');

        // Record closes the hover; its refusal is told.
        await pointAt(page, '.pill-bar');
        await page.getByRole('button', { name: t.record }).click();
        await kindIs(page, 'rest');
        await page.waitForFunction(() => window.__NUPI_FAKE__.calls.some((c) => c.args?.payload?.act === 'record_failed'));
        assertEqual((await emitted(page, 'nupi://pill-act')).slice(-2), [{ act: 'record' }, { act: 'record_failed', why: 'no recorder' }], 'record acts');

        // The pointer leaving resets the hover to the microphone's tip. The
        // mouse goes off the page first: from here only the native side points.
        await page.mouse.move(555, 515);
        await pointAt(page, '.sliver', true);
        await kindIs(page, 'hover');
        await pointAt(page, '.pill-app');
        await page.waitForFunction(() => document.querySelector('.pill-app')?.classList.contains('pointed'));
        await deliver(page, 'nupi://pill-pointer', null);
        await kindIs(page, 'rest');
        await pointAt(page, '.sliver', true);
        await kindIs(page, 'hover');
        assertEqual(await page.evaluate(() => document.querySelector('.pill-tip-text:not([hidden])')?.dataset.control), 'mic', 'pointed control back to the microphone');
        assertEqual(await page.evaluate(() => document.activeElement === document.body), true, 'the pill never took the focus');
        assertEqual(problems, [], 'page errors');
      } finally {
        await page.close().catch(() => {});
      }
    },
  })),
  {
    name: 'pill drag: only from the hover bar at rest, another revision changes nothing, no valid spot keeps the spot, a stored spot that does not read back is an error, a view change abandons it',
    async run(ctx) {
      const { page, problems } = await openPill(ctx);
      const lastSize = async () => (await pillSizes(page)).at(-1);
      try {
        // Not from the sliver: the view is not the hover bar.
        await deliver(page, 'nupi://pill-grab', { x: 4, y: 4 });
        assert(!(await pillSizes(page)).some((s) => s.layout.grab), 'no drag off the hover bar');
        await pointAt(page, '.sliver', true);
        await kindIs(page, 'hover');
        const grip = await centre(page, '.pill-grip');
        const bar = await page.evaluate(() => document.querySelector('.pill-bar').getBoundingClientRect().toJSON());
        await page.mouse.move(grip.x, grip.y);
        await page.mouse.down();
        await page.waitForFunction(() => window.__NUPI_FAKE__.calls.some((c) => c.cmd === 'pill_size' && c.args.layout.grab));
        const started = await lastSize();
        assertEqual(started.layout.grab, { x: Math.round(grip.x - bar.left), y: Math.round(grip.y - bar.top) }, 'grab point within the bar');
        assertEqual(started.layout.grip, null, 'no grip box while dragging');
        assertEqual(await page.evaluate(() => document.querySelector('.pill-root').classList.contains('pill-dragging')), true, 'dragging class');
        await page.mouse.up();
        const rev = started.layout.revision;

        await deliver(page, 'nupi://pill-drop', { revision: rev + 5, spot: 'left' });
        assertEqual(await page.evaluate(() => [document.querySelector('.pill-root').dataset.spot, document.querySelector('.pill-root').classList.contains('pill-dragging')]), ['bottom', true], 'another revision changes nothing');
        await deliver(page, 'nupi://pill-drop', { revision: rev, spot: 'middle' });
        await kindIs(page, 'rest');
        assertEqual(await page.evaluate(() => [document.querySelector('.pill-root').dataset.spot, localStorage.getItem('nupi.desktop.dictate.pillSpot')]), ['bottom', null], 'no valid spot keeps the spot');
        assertEqual(await emitted(page, 'nupi://pill-move'), [], 'no move');

        // A native grab, dropped on the left edge.
        await pointAt(page, '.sliver', true);
        await kindIs(page, 'hover');
        await deliver(page, 'nupi://pill-grab', { x: 6, y: 7 });
        await page.waitForFunction((r) => window.__NUPI_FAKE__.calls.some((c) => c.cmd === 'pill_size' && c.args.layout.grab && c.args.layout.revision > r), rev);
        const second = await lastSize();
        assertEqual(second.layout.grab, { x: 6, y: 7 }, 'native grab point');
        await deliver(page, 'nupi://pill-drop', { revision: second.layout.revision, spot: 'left' });
        await page.waitForFunction(() => document.querySelector('.pill-root').dataset.spot === 'left');
        assertEqual(await page.evaluate(() => localStorage.getItem('nupi.desktop.dictate.pillSpot')), 'left', 'spot stored');
        assertEqual(await emitted(page, 'nupi://pill-move'), ['left'], 'move told');
        assertEqual((await lastSize()).layout.spot, 'left', 'the new spot reported');
        await pointAt(page, '.sliver', true);
        await kindIs(page, 'hover');
        await checkView(page, 'pill-hover-left-dark-en');

        // A spot the storage does not keep is told as an error.
        await page.evaluate(() => {
          const set = Storage.prototype.setItem;
          Storage.prototype.setItem = function (k, v) {
            if (k !== 'nupi.desktop.dictate.pillSpot') set.call(this, k, v);
          };
        });
        await deliver(page, 'nupi://pill-grab', { x: 6, y: 7 });
        await page.waitForFunction(() => document.querySelector('.pill-root').classList.contains('pill-dragging'));
        await deliver(page, 'nupi://pill-drop', { revision: (await lastSize()).layout.revision, spot: 'top' });
        await page.waitForFunction(() => document.querySelector('.pill-root').dataset.spot === 'top');
        assert((await emitted(page, 'nupi://pill-error')).includes('Could not save the dictation pill spot'), 'save failure told');

        // A view change during a drag abandons it: its drop changes nothing.
        await pointAt(page, '.sliver', true);
        await kindIs(page, 'hover');
        await deliver(page, 'nupi://pill-grab', { x: 6, y: 7 });
        await page.waitForFunction(() => document.querySelector('.pill-root').classList.contains('pill-dragging'));
        const third = (await lastSize()).layout.revision;
        await deliver(page, 'nupi://pill-card', { id: 4, text: 'dictated words' });
        await kindIs(page, 'card');
        await deliver(page, 'nupi://pill-drop', { revision: third, spot: 'right' });
        assertEqual(await page.evaluate(() => document.querySelector('.pill-root').dataset.spot), 'top', 'an abandoned drag drops nothing');

        // No drag while dictating.
        await deliver(page, 'dictate-state', { state: 'listening', at: Date.now(), id: 1 });
        await kindIs(page, 'listening');
        const n = (await pillSizes(page)).filter((s) => s.layout.grab).length;
        await deliver(page, 'nupi://pill-grab', { x: 6, y: 7 });
        assertEqual((await pillSizes(page)).filter((s) => s.layout.grab).length, n, 'no drag while dictating');
        assertEqual(problems, [], 'page errors');
      } finally {
        await page.close().catch(() => {});
      }
    },
  },
  {
    name: 'pill local hover: the reach area finds the sliver, after a drop the pointer counts only once it left, leaving the window resets the hover, another window\'s spot applies only at rest',
    async run(ctx) {
      const { page, problems } = await openPill(ctx, { globals: { __NUPI_PILL_LOCAL_HOVER__: true } });
      const pages = [page];
      try {
        const reach = await page.evaluate(() => document.querySelector('.pill-reach').getBoundingClientRect().toJSON());
        const sl = await page.evaluate(() => document.querySelector('.sliver').getBoundingClientRect().toJSON());
        assert(reach.width > sl.width && reach.height > sl.height, 'the reach area is larger than the sliver');
        await page.mouse.move(reach.left + 2, reach.top + 2);
        await kindIs(page, 'hover');

        // A drag from the grip; after the drop the pointer over the pill is
        // ignored until it leaves the window once.
        const grip = await centre(page, '.pill-grip');
        await page.mouse.move(grip.x, grip.y);
        await page.mouse.down();
        await page.waitForFunction(() => document.querySelector('.pill-root').classList.contains('pill-dragging'));
        const rev = (await pillSizes(page)).at(-1).layout.revision;
        await page.mouse.up();
        await deliver(page, 'nupi://pill-drop', { revision: rev, spot: 'bottom' });
        await kindIs(page, 'rest');
        const sliver = await centre(page, '.sliver');
        await page.mouse.move(sliver.x + 1, sliver.y);
        await page.mouse.move(sliver.x, sliver.y);
        await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
        assertEqual(await page.evaluate(() => document.querySelector('.pill-root').dataset.kind), 'rest', 'just dropped: no hover yet');
        await page.evaluate(() => document.dispatchEvent(new PointerEvent('pointerout', { bubbles: true, relatedTarget: null })));
        await page.mouse.move(sliver.x + 2, sliver.y);
        await page.mouse.move(reach.left + 3, reach.top + 3);
        await kindIs(page, 'hover');
        await page.getByRole('button', { name: 'Language' }).click();
        await page.waitForSelector('.pill-menu-lang');
        await page.mouse.move(555, 515);
        await page.mouse.move(500, 600);
        // Leaving the viewport: chromium sends pointerout without a related target.
        await page.evaluate(() => document.dispatchEvent(new PointerEvent('pointerout', { bubbles: true, relatedTarget: null })));
        await kindIs(page, 'rest');
        assertEqual(await page.evaluate(() => document.querySelector('.pill-menu')), null, 'menu closed');

        // Another window stores a spot: it waits while dictating, applies at rest.
        await deliver(page, 'dictate-state', { state: 'opening', at: Date.now(), id: 2 });
        await deliver(page, 'dictate-state', { state: 'listening', at: Date.now(), id: 2 });
        await kindIs(page, 'listening');
        const other = await openSmall(ctx, 'pill-guide.html', { label: 'pill-guide-top', theme: 'dark', lang: 'en', size: { width: 100, height: 100 } });
        pages.push(other.page);
        await other.page.evaluate(() => localStorage.setItem('nupi.desktop.dictate.pillSpot', 'right'));
        await page.evaluate(() => new Promise((r) => setTimeout(r, 400)));
        assertEqual(await page.evaluate(() => document.querySelector('.pill-root').dataset.spot), 'bottom', 'not while listening');
        await deliver(page, 'dictate-state', { state: 'idle', id: 2 });
        await page.waitForFunction(() => document.querySelector('.pill-root').dataset.spot === 'right');
        assertEqual(problems, [], 'page errors');
      } finally {
        await closeAll(pages);
      }
    },
  },
  ...VARIANTS.map(([theme, lang]) => ({
    name: `pill cards: copy, deaf and trouble cards, states of another dictation, listening closing a card, ${theme} ${lang}`,
    async run(ctx) {
      const t = PILL_TEXT[lang];
      const { page, problems } = await openPill(ctx, { theme, lang });
      try {
        const text = 'Hello <img src=x onerror="window.__pwned=1"> there, this is what was dictated.';
        await deliver(page, 'nupi://pill-card', { id: 9, text });
        await kindIs(page, 'card');
        assertEqual(await page.evaluate(() => [document.querySelector('.pill-card-text').textContent, document.querySelector('.pill-card img'), window.__pwned ?? null]), [text, null, null], 'dictated text as text');
        assertEqual((await pillSizes(page)).at(-1).width, 380, 'card 380 wide');
        await checkView(page, `pill-card-bottom-${theme}-${lang}`);
        await page.locator('.pill-card-btn').click();
        assertEqual(await emitted(page, 'nupi://pill-copy'), [{ id: 9, text, quote: false }], 'copy told');
        if (t.copied) assertEqual(await page.evaluate(() => document.querySelector('.pill-card-btn').textContent), `✓ ${t.copied}`, 'copied mark');
        await kindIs(page, 'rest');
        assert((await acts(page)).includes('copy'), 'copy act');

        // A new dictation closes an open card.
        await deliver(page, 'nupi://pill-card', { id: 10, text: 'second' });
        await kindIs(page, 'card');
        await deliver(page, 'dictate-state', { state: 'opening', at: Date.now() - 40, id: 7 });
        await kindIs(page, 'opening');
        await page.waitForFunction(() => window.__NUPI_FAKE__.calls.some((c) => c.args?.event === 'nupi://pill-shown'));
        const shown = (await emitted(page, 'nupi://pill-shown'))[0];
        assert(shown.id === 7 && shown.ms >= 40, `shown ${JSON.stringify(shown)}`);
        await deliver(page, 'dictate-state', { state: 'listening', at: Date.now(), id: 7 });
        await kindIs(page, 'listening');
        assertEqual(await emitted(page, 'nupi://pill-card-closed'), [{ id: 10 }], 'listening closes the card');
        await deliver(page, 'dictate-state', { state: 'idle', id: 8 });
        await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
        assertEqual(await page.evaluate(() => document.querySelector('.pill-root').dataset.kind), 'listening', 'idle of another dictation ignored');
        await page.waitForFunction(() => /^0:0\d$/.test(document.querySelector('.pill-clock')?.textContent ?? ''));
        await deliver(page, 'dictate-state', { state: 'idle', id: 7 });
        await kindIs(page, 'rest');

        // Deaf: a refused restart says so, without the button.
        await deliver(page, 'nupi://pill-deaf', null);
        await kindIs(page, 'deaf');
        await checkView(page, `pill-deaf-bottom-${theme}-${lang}`);
        await page.locator('.pill-card-btn').click();
        await page.waitForFunction(() => document.querySelector('.pill-card-btn') === null);
        if (t.deafQuit) assertEqual(await page.evaluate(() => document.querySelector('.pill-card-line').textContent), t.deafQuit, 'dpDeafQuit');
        assertEqual((await emitted(page, 'nupi://pill-act')).filter((a) => a.act.startsWith('restart')), [{ act: 'restart' }, { act: 'restart_failed', why: 'refused: recording' }], 'restart acts');
        await page.locator('.pill-card-x').click();
        await kindIs(page, 'rest');

        // Trouble: the device goes in as text; "pick a microphone" opens that menu.
        await deliver(page, 'nupi://pill-trouble', { why: 'unheard', device: 'Headset <i>2</i>' });
        await kindIs(page, 'trouble');
        assert((await page.evaluate(() => document.querySelector('.pill-card-line').textContent)).includes('Headset <i>2</i>'), 'device named as text');
        await checkView(page, `pill-trouble-bottom-${theme}-${lang}`);
        await page.locator('.pill-card-btn').click();
        await page.waitForSelector('.pill-menu-mic');
        assertEqual(await page.evaluate(() => document.querySelector('.pill-root').dataset.kind), 'hover', 'microphone menu open');
        await deliver(page, 'nupi://pill-trouble', { why: 'lost', device: null });
        await deliver(page, 'nupi://pill-pointer', null);
        await kindIs(page, 'trouble');
        await page.locator('.pill-card-btn').click();
        await page.waitForFunction(() => window.__NUPI_FAKE__.calls.some((c) => c.cmd === 'pill_open'));
        assert((await acts(page)).includes('dictations'), 'dictations act');
        assertEqual(problems, [], 'page errors');
      } finally {
        await page.close().catch(() => {});
      }
    },
  })),
  {
    name: 'pill: with dictation off (a meeting boot) a copy card is ignored and the pill reports 0 x 0; pill-shown waits for the size answer',
    async run(ctx) {
      const pages = [];
      try {
        const off = await openPill(ctx, { globals: { __NUPI_PILL_MEETING_BOOT__: true } });
        pages.push(off.page);
        await deliver(off.page, 'nupi://pill-card', { id: 1, text: 'words' });
        await deliver(off.page, 'nupi://pill-deaf', null);
        assertEqual((await pillSizes(off.page)).map((s) => [s.width, s.height, s.layout]), [[0, 0, { spot: 'bottom', revision: 1 }]], 'only 0 x 0 with spot and revision');
        assertEqual(await off.page.evaluate(() => document.querySelector('.pill-root').childElementCount), 0, 'nothing drawn');

        const held = await openPill(ctx, { answers: pillAnswers() });
        pages.push(held.page);
        await held.page.evaluate(() => (window.__NUPI_FAKE__.answers.pill_size = { defer: true }));
        await deliver(held.page, 'dictate-state', { state: 'opening', at: Date.now(), id: 3 });
        await held.page.waitForFunction(() => window.__NUPI_FAKE__.pending.some((p) => p.cmd === 'pill_size'));
        await held.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        assertEqual(await emitted(held.page, 'nupi://pill-shown'), [], 'not before the size answer');
        await held.page.evaluate(() => window.__NUPI_FAKE__.settle('pill_size', { value: null }));
        await held.page.waitForFunction(() => window.__NUPI_FAKE__.calls.some((c) => c.args?.event === 'nupi://pill-shown'));
      } finally {
        await closeAll(pages);
      }
    },
  },
];

const heyCases = [
  ...VARIANTS.map(([theme, lang]) => ({
    name: `pill tip and conversation views: tip card, listening and speaking orb, confirmation and failure, ${theme} ${lang}`,
    async run(ctx) {
      const { page, problems } = await openPill(ctx, { theme, lang });
      try {
        await deliver(page, 'nupi://pill-tip', { say: 'What was my last meeting about? <b>now</b>', key: 'Ctrl' });
        await page.waitForSelector('.pill-tip');
        assertEqual(await page.evaluate(() => [document.querySelector('.pill-tip kbd').textContent, document.querySelector('.pill-tip b'), document.querySelector('.pill-tip-say').textContent]), ['Ctrl', null, 'What was my last meeting about? <b>now</b>'], 'tip texts');
        await checkView(page, `pill-tip-bottom-${theme}-${lang}`);
        await page.locator('.pill-tip .pill-card-x').click();
        await page.waitForFunction(() => document.querySelector('.pill-tip') === null);
        assertEqual((await emitted(page, 'nupi://pill-act')).filter((a) => a.act.startsWith('tip')), [{ act: 'tip_shown' }, { act: 'tip_gone', why: 'x' }], 'tip acts');
        for (const [st, extra, view] of [
          ['listening', { talk: 'hands_free' }, 'hey-listening'],
          ['speaking', { talk: 'push_to_talk' }, 'hey-speaking'],
          ['connecting', {}, 'hey-connecting'],
          ['confirm', { question: 'Delete the meeting "Standup <i>3</i>"?', destroys: true, talk: 'push_to_talk' }, 'hey-confirm'],
          ['failed', {}, 'hey-failed'],
        ]) {
          await deliver(page, 'nupi://pill-hey', { state: st, ...extra });
          await kindIs(page, st === 'confirm' ? 'hey-confirm' : 'hey');
          await checkView(page, `pill-${view}-bottom-${theme}-${lang}`);
        }
        assertEqual(await page.evaluate(() => document.querySelector('.pill-root i')), null, 'question as text');
        assertEqual(problems, [], 'page errors');
      } finally {
        await page.close().catch(() => {});
      }
    },
  })),
  {
    name: 'pill tip and conversation timing: a tip refused while talking or not resting, paused while pointed or dictating, gone after 10 s; failed clears after 6 s; the end button\'s three cases; reduced motion stops the orb',
    async run(ctx) {
      const page = await ctx.context.newPage();
      await page.clock.install();
      const { problems } = await openSmall({ ...ctx, context: { newPage: async () => page } }, 'pill.html', { label: 'pill', theme: 'dark', lang: 'en', answers: pillAnswers(), size: { width: 420, height: 520 } });
      const TIP = { say: 'What did Ana say about the launch?', key: 'Ctrl' };
      const tipActs = async () => (await emitted(page, 'nupi://pill-act')).filter((a) => a.act.startsWith('tip'));
      const tipShown = () => page.evaluate(() => document.querySelector('.pill-tip') !== null);
      const run = async (ms) => page.clock.runFor(ms);
      try {
        await page.waitForFunction(() => window.__NUPI_FAKE__.calls.some((c) => c.cmd === 'pill_fresh'));
        // Refused while a conversation exists, and while not resting.
        await deliver(page, 'nupi://pill-hey', { state: 'listening' });
        await deliver(page, 'nupi://pill-tip', TIP);
        await deliver(page, 'nupi://pill-hey', { state: 'off' });
        await deliver(page, 'dictate-state', { state: 'opening', at: Date.now(), id: 1 });
        await deliver(page, 'nupi://pill-tip', TIP);
        await deliver(page, 'dictate-state', { state: 'idle', id: 1 });
        await run(300);
        assertEqual(await tipActs(), [], 'tip refused while talking or dictating');

        // Shown at rest; the pointer on it and a dictation hold its 10 s.
        await deliver(page, 'nupi://pill-tip', TIP);
        await run(300);
        assert(await tipShown(), 'tip shown');
        await deliver(page, 'nupi://pill-pointer', await centre(page, '.pill-tip-say'));
        await run(12_000);
        assert(await tipShown(), 'held while pointed');
        await deliver(page, 'nupi://pill-pointer', null);
        await run(4_000);
        await deliver(page, 'dictate-state', { state: 'opening', at: Date.now(), id: 2 });
        await deliver(page, 'dictate-state', { state: 'listening', at: Date.now(), id: 2 });
        await run(20_000);
        assert(await tipShown(), 'held while dictating');
        await deliver(page, 'dictate-state', { state: 'failed', id: 2 });
        await run(5_000);
        assert(await tipShown(), 'not yet 10 s');
        await run(1_500);
        assertEqual(await tipShown(), false, 'gone after 10 s');
        assertEqual(await tipActs(), [{ act: 'tip_shown' }, { act: 'tip_gone', why: 'timeout' }], 'timeout');
        // A dictation that ends in writing takes the tip with it.
        await deliver(page, 'nupi://pill-tip', TIP);
        await deliver(page, 'dictate-state', { state: 'opening', at: Date.now(), id: 3 });
        await deliver(page, 'dictate-state', { state: 'listening', at: Date.now(), id: 3 });
        await deliver(page, 'dictate-state', { state: 'writing', id: 3 });
        assertEqual((await tipActs()).at(-1), { act: 'tip_gone', why: 'dictated' }, 'dictated');
        await deliver(page, 'dictate-state', { state: 'idle', id: 3 });

        // Failed clears itself after 6 s; its button dismisses at once.
        await deliver(page, 'nupi://pill-hey', { state: 'failed' });
        await kindIs(page, 'hey');
        await run(5_800);
        assertEqual(await page.evaluate(() => document.querySelector('.pill-root').dataset.kind), 'hey', 'failed still shown');
        await run(400);
        await kindIs(page, 'rest');
        await deliver(page, 'nupi://pill-hey', { state: 'failed' });
        await page.getByRole('button', { name: 'Dismiss' }).click();
        await kindIs(page, 'rest');

        // Heard during a dictation: End drops it, and the dictation's writing ends at rest.
        await deliver(page, 'dictate-state', { state: 'opening', at: Date.now(), id: 4 });
        await deliver(page, 'dictate-state', { state: 'listening', at: Date.now(), id: 4 });
        await deliver(page, 'nupi://pill-hey', { state: 'heard' });
        await kindIs(page, 'hey');
        await page.getByRole('button', { name: 'End' }).click();
        await kindIs(page, 'listening');
        await deliver(page, 'dictate-state', { state: 'writing', id: 4 });
        await kindIs(page, 'rest');
        // Otherwise End asks the assistant to end.
        await deliver(page, 'nupi://pill-hey', { state: 'speaking', talk: 'hands_free' });
        await kindIs(page, 'hey');
        await page.getByRole('button', { name: 'End' }).click();
        await page.locator('.pill-orb').click();
        await deliver(page, 'nupi://pill-hey', { state: 'confirm', question: 'Send it?', destroys: false });
        await kindIs(page, 'hey-confirm');
        await page.getByRole('button', { name: 'Yes' }).click();
        await page.getByRole('button', { name: 'No' }).click();
        assertEqual((await acts(page)).filter((a) => a.startsWith('hey') || a === 'orb'), ['hey_end', 'orb', 'hey_yes', 'hey_no'], 'conversation acts');

        // The talking orb turns frame by frame; reduced motion keeps it still.
        await deliver(page, 'nupi://pill-hey', { state: 'speaking' });
        await kindIs(page, 'hey');
        const turn = () => page.evaluate(() => document.querySelector('.pill-orb-layer')?.style.transform || null);
        await run(200);
        const a = await turn();
        await run(200);
        const b = await turn();
        assert(a !== null && b !== null && a !== b, `the orb turns: ${a} → ${b}`);
        await page.emulateMedia({ reducedMotion: 'reduce' });
        await deliver(page, 'nupi://pill-hey', { state: 'listening' });
        await run(500);
        assertEqual(await turn(), null, 'reduced motion: no transform');
        assertEqual(problems, [], 'page errors');
      } finally {
        await page.close().catch(() => {});
      }
    },
  },
];

const meetingCases = [
  {
    name: 'pill meeting frames: an old revision changes nothing, a mode change recolours without a size report, the meeting bar, dictation off resets the content, shown once per token',
    async run(ctx) {
      const { page, problems } = await openPill(ctx, { globals: { __NUPI_PILL_MEETING_BOOT__: true } });
      const frame = (f) => deliver(page, 'nupi://pill-meeting', f);
      const recording = () => page.evaluate(() => document.querySelector('.sliver')?.classList.contains('recording') ?? null);
      const LIVE = { token: 'm1', mode: 'live' };
      try {
        await frame({ revision: 1, meeting: LIVE, dictation: false });
        await page.waitForSelector('.sliver');
        assertEqual(await recording(), true, 'live meeting: recording colours');
        await page.waitForFunction(() => window.__NUPI_FAKE__.calls.some((c) => c.args?.event === 'nupi://pill-meeting-shown'));
        assertEqual(await emitted(page, 'nupi://pill-meeting-shown'), [{ token: 'm1', spot: 'bottom' }], 'shown once');
        const sizes = (await pillSizes(page)).length;

        await frame({ revision: 1, meeting: { ...LIVE, mode: 'held' }, dictation: false });
        assertEqual(await recording(), true, 'an old revision changes nothing');
        await page.evaluate(() => (document.querySelector('.sliver').dataset.mark = 'kept'));
        await frame({ revision: 2, meeting: { ...LIVE, mode: 'held' }, dictation: false });
        assertEqual(await recording(), false, 'held: colours off');
        assertEqual(await page.evaluate(() => document.querySelector('.sliver').dataset.mark ?? null), 'kept', 'recoloured in place, not drawn again');
        await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
        assertEqual((await pillSizes(page)).length, sizes, 'a mode change sends no size');

        // The meeting bar: grip, screen and app only, while dictation is off.
        await frame({ revision: 3, meeting: { ...LIVE, screen: { token: 's1', kind: 'Share screen', disabled: false } }, dictation: false });
        await pointAt(page, '.sliver', true);
        await kindIs(page, 'hover');
        assertEqual(await page.evaluate(() => [...document.querySelectorAll('.pill-bar .pill-btn')].map((b) => b.dataset.control)), ['grip', 'screen', 'app'], 'meeting bar controls');
        await checkView(page, 'pill-meeting-hover-bottom-dark-en');
        await page.getByRole('button', { name: 'Share screen' }).click();
        assertEqual(await emitted(page, 'nupi://pill-meeting-screen'), [{ token: 'm1', screen: 's1', spot: 'bottom' }], 'screen told');
        await frame({ revision: 4, meeting: { ...LIVE, screen: { token: 's1', kind: 'Share screen', disabled: true } }, dictation: false });
        assertEqual(await page.evaluate(() => document.querySelector('.pill-screen').disabled), true, 'disabled repainted');
        await page.getByRole('button', { name: 'Open Nupi' }).click();
        assertEqual(await emitted(page, 'nupi://pill-meeting-open'), [{ token: 'm1', spot: 'bottom' }], 'app opens the meeting');
        assert(!(await acts(page)).includes('open'), 'no open act with a meeting');

        // Dictation on, a card, then off again: the card is gone for good.
        await frame({ revision: 5, meeting: LIVE, dictation: true });
        await deliver(page, 'nupi://pill-card', { id: 3, text: 'words' });
        await kindIs(page, 'card');
        await frame({ revision: 6, meeting: LIVE, dictation: false });
        await kindIs(page, 'rest');
        await frame({ revision: 7, meeting: LIVE, dictation: true });
        await kindIs(page, 'rest');

        // A new meeting is told once more.
        await frame({ revision: 8, meeting: { token: 'm2', mode: 'warning' }, dictation: true });
        await page.waitForFunction(() => window.__NUPI_FAKE__.calls.filter((c) => c.args?.event === 'nupi://pill-meeting-shown').length === 2);
        await frame({ revision: 9, meeting: { token: 'm2', mode: 'live' }, dictation: true });
        await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
        assertEqual(await emitted(page, 'nupi://pill-meeting-shown'), [{ token: 'm1', spot: 'bottom' }, { token: 'm2', spot: 'bottom' }], 'once per token');
        assertEqual(problems, [], 'page errors');
      } finally {
        await page.close().catch(() => {});
      }
    },
  },
];

const STYLES = {
  list: [
    { id: 'plain', name: 'Plain', about: 'Your words as you said them.', builtIn: true },
    { id: 'mail', name: 'Email <u>x</u>', about: 'Polite and complete sentences.', builtIn: false },
  ],
  defaultStyle: 'plain',
  account: 'u-1',
};
const styleCases = [
  {
    name: 'pill styles: the style button and menu, a description beside the pointed row, picking stores the styles, the next-style key while listening, the style name on after a heard conversation ended early, styles going close the menu',
    async run(ctx) {
      const { page, problems } = await openPill(ctx, { theme: 'light' });
      try {
        await deliver(page, 'nupi://pill-styles', STYLES);
        await pointAt(page, '.sliver', true);
        await kindIs(page, 'hover');
        assertEqual(await page.evaluate(() => [...document.querySelectorAll('.pill-bar .pill-btn')].map((b) => b.dataset.control)), ['grip', 'lang', 'style', 'mic', 'record', 'app'], 'bar order');
        assertEqual(await page.evaluate(() => document.querySelector('.pill-style .pill-glyph').dataset.glyph), 'Plain', 'chosen style on its button');
        await page.getByRole('button', { name: 'Style' }).click();
        await page.waitForSelector('.pill-menu-style');
        await page.getByRole('menuitemradio', { name: 'Email <u>x</u>' }).hover();
        await page.waitForSelector('.pill-style-about');
        assertEqual(await page.evaluate(() => [document.querySelector('.pill-style-about').textContent, document.querySelector('.pill-root u')]), ['Polite and complete sentences.', null], 'description beside the menu, names as text');
        await checkView(page, 'pill-menu-style-bottom-light-en');
        await page.getByRole('menuitemradio', { name: 'Email <u>x</u>' }).click();
        const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('nupi.dictation.styles')));
        assertEqual([stored.defaultStyle, stored.pendingStyle, stored.account], ['mail', 'mail', 'u-1'], 'styles stored');
        await page.getByRole('button', { name: 'Style' }).click();
        await page.getByRole('menuitemradio', { name: 'Email <u>x</u>' }).click();
        await page.getByRole('button', { name: 'Style' }).click();
        await page.getByRole('menuitem', { name: 'Edit styles' }).click();
        assertEqual(
          (await emitted(page, 'nupi://pill-act')).filter((a) => a.act.startsWith('style')),
          [{ act: 'style' }, { act: 'style_pick', id: 'mail', account: 'u-1', where: 'pill' }, { act: 'style' }, { act: 'style' }, { act: 'styles_edit' }],
          'style acts: picking the chosen one again sends nothing',
        );

        // The next-style key while listening wraps round; the listening view names the style.
        await deliver(page, 'dictate-next-style', null);
        await deliver(page, 'dictate-state', { state: 'opening', at: Date.now(), id: 5 });
        await deliver(page, 'dictate-state', { state: 'listening', at: Date.now(), id: 5 });
        await deliver(page, 'dictate-next-style', null);
        await page.waitForFunction(() => document.querySelector('.pill-style')?.textContent === 'Plain');
        assertEqual((await emitted(page, 'nupi://pill-act')).filter((a) => a.act === 'style_pick').at(-1), { act: 'style_pick', id: 'plain', account: 'u-1', where: 'pill-key' }, 'next style by key');
        assertEqual((await emitted(page, 'nupi://pill-act')).filter((a) => a.act === 'style_pick').length, 2, 'not at rest');
        // A heard conversation ended early: the same dictation listens on under the chosen style's name.
        await deliver(page, 'nupi://pill-hey', { state: 'heard' });
        await kindIs(page, 'hey');
        assertEqual(await page.evaluate(() => document.querySelector('.pill-style')), null, 'no style name while heard');
        await page.getByRole('button', { name: 'End' }).click();
        await kindIs(page, 'listening');
        await page.waitForFunction(() => document.querySelector('.pill-style')?.textContent === 'Plain');
        await checkView(page, 'pill-listening-ended-early-bottom-light-en');
        assert(!(await emitted(page, 'nupi://pill-act')).some((a) => a.act === 'hey_end'), 'ended in the pill, not by the assistant');
        await page.mouse.move(555, 515);
        await deliver(page, 'nupi://pill-pointer', null);
        await deliver(page, 'dictate-state', { state: 'writing', id: 5 });
        await kindIs(page, 'rest');
        await deliver(page, 'dictate-state', { state: 'idle', id: 5 });
        await pointAt(page, '.sliver', true);
        await page.getByRole('button', { name: 'Style' }).click();
        await page.waitForSelector('.pill-menu-style');
        await deliver(page, 'nupi://pill-styles', { list: 'none' });
        await page.waitForFunction(() => document.querySelector('.pill-menu-style') === null && document.querySelector('.pill-style') === null);
        assertEqual(problems, [], 'page errors');
      } finally {
        await page.close().catch(() => {});
      }
    },
  },
];

const leftCases = [
  ...VARIANTS.map(([theme, lang]) => ({
    name: `pill views at the left spot: cards, tip, conversation and the hover bar menus keep to the window, ${theme} ${lang}`,
    async run(ctx) {
      const t = PILL_TEXT[lang];
      const v = `left-${theme}-${lang}`;
      const { page, problems } = await openPill(ctx, { theme, lang, spot: 'left' });
      try {
        const shots = [
          ['card', 'nupi://pill-card', { id: 1, text: 'Words dictated at the left edge.' }, 'card'],
          ['deaf', 'nupi://pill-deaf', null, 'deaf'],
          ['trouble', 'nupi://pill-trouble', { why: 'lost', device: null }, 'trouble'],
        ];
        for (const [name, event, payload, kind] of shots) {
          await deliver(page, event, payload);
          await kindIs(page, kind);
          await checkView(page, `pill-${name}-${v}`);
          await page.locator('.pill-card-x').click();
        }
        await kindIs(page, 'rest');
        await deliver(page, 'nupi://pill-tip', { say: 'What was decided?', key: 'Ctrl' });
        await page.waitForSelector('.pill-tip');
        await checkView(page, `pill-tip-${v}`);
        await page.locator('.pill-tip .pill-card-x').click();
        await deliver(page, 'nupi://pill-hey', { state: 'speaking', talk: 'hands_free' });
        await kindIs(page, 'hey');
        await checkView(page, `pill-hey-speaking-${v}`);
        await deliver(page, 'nupi://pill-hey', { state: 'off' });
        await kindIs(page, 'rest');
        await pointAt(page, '.sliver', true);
        await page.getByRole('button', { name: t.mic }).click();
        await page.waitForFunction(() => document.querySelectorAll('.pill-menu-mic [role="menuitemradio"]').length === 3);
        const r = await page.evaluate(() => {
          const sl = document.querySelector('.pill-root .sliver').getBoundingClientRect();
          const bar = document.querySelector('.pill-bar').getBoundingClientRect();
          const menu = document.querySelector('.pill-menu').getBoundingClientRect();
          return { sliverLeftOfBar: sl.right <= bar.left, menuRightOfBar: menu.left >= bar.right };
        });
        assertEqual(r, { sliverLeftOfBar: true, menuRightOfBar: true }, 'sliver at the edge, menu on the other side');
        await checkView(page, `pill-menu-mic-${v}`);
        assertEqual(problems, [], 'page errors');
      } finally {
        await page.close().catch(() => {});
      }
    },
  })),
];

export default [...smallCases, ...pillCases, ...captionCases, ...cardCases, ...hoverCases, ...heyCases, ...meetingCases, ...styleCases, ...leftCases];
