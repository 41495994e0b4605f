#!/usr/bin/env node
// Figures of the main window's notes merge and summary renderer in Debian's
// chromium: `mergeLines` of a 5,000-line timeline with 500 concurrent edits
// from another device, and `renderSummary` of a 100 KB summary. Not a test:
// it prints figures and asserts nothing.
//
//   node bench/web_modules_bench.mjs [rounds]
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const webDir = resolve(here, '..', 'web');
const need = createRequire(join(webDir, 'package.json'));
const { chromium } = need('playwright-core');
const { createServer: createVite } = await import(pathToFileURL(need.resolve('vite')).href);
const rounds = Number(process.argv[2] ?? 50);

const vite = await createVite({
  configFile: false,
  root: webDir,
  logLevel: 'warn',
  appType: 'mpa',
  server: { middlewareMode: true, hmr: false, ws: false, watch: null },
  optimizeDeps: { noDiscovery: true, include: [] },
});
const http = createServer((req, res) => {
  if (req.url === '/bench.html') {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(readFileSync(join(webDir, 'tests/browser/pages/modules.html')).toString().replace('./modules.ts', '/tests/browser/pages/modules.ts'));
    return;
  }
  vite.middlewares(req, res);
});
await new Promise((r) => http.listen(0, '127.0.0.1', r));
const profile = mkdtempSync(join(tmpdir(), 'nupi-bench-'));
const context = await chromium.launchPersistentContext(profile, { executablePath: '/usr/bin/chromium', headless: true, args: ['--disable-gpu'] });
try {
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${http.address().port}/bench.html`);
  await page.waitForFunction(() => document.getElementById('ready')?.textContent === 'ready', null, { timeout: 30_000 });
  const figures = await page.evaluate(async (rounds) => {
    const { notes, summary } = window.nupiModules;
    const stats = (xs) => {
      const s = [...xs].sort((a, b) => a - b);
      const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
      return { mean: s.reduce((a, b) => a + b, 0) / s.length, p50: at(0.5), p95: at(0.95), max: s[s.length - 1] };
    };
    const pause = () => new Promise((r) => setTimeout(r, 0));

    // 5,000 lines written here (writer "here"); the server's copy has every
    // line, 500 of them edited elsewhere without seeing our edit.
    const N = 5000;
    const local = Array.from({ length: N }, (_, i) => ({
      id: `l${i}`,
      at: i * 3,
      text: `line ${i} of the meeting notes, with a few words on what was said`,
      edit: { writer: 'here', seq: i + 1, seen: {} },
    }));
    const incoming = local.map((l, i) =>
      i % 10 === 0 ? { ...l, text: `${l.text} (edited on the phone)`, edit: { writer: 'phone', seq: i + 1, seen: { here: 0 } } } : { ...l },
    );
    const state = notes.emptyMergeState(local);
    const merge = [];
    let forks = 0;
    for (let r = 0; r < rounds; r++) {
      const t = performance.now();
      const out = notes.mergeLines(state, incoming);
      merge.push(performance.now() - t);
      forks = out.lines.length - N;
      await pause();
    }

    // About 100 KB of summary: headings, lists with stamps and bold, thought
    // markers, paragraphs.
    const parts = [];
    let size = 0;
    for (let i = 0; size < 100 * 1024; i++) {
      const block = [
        `## Topic ${i}`,
        `- **Decision ${i}:** we keep the plan [${String(i % 60).padStart(2, '0')}:${String((i * 7) % 60).padStart(2, '0')}] <!-- thought:t${i}:question -->`,
        `- speaker_${i % 4} asked about the budget and the timeline for the next quarter`,
        `  and the follow-up with the team [1:${String(i % 60).padStart(2, '0')}:05]`,
        '',
        `A paragraph about item ${i} with **bold words** and a stamp [${String(i % 60).padStart(2, '0')}:30] in the middle of it.`,
        '',
      ].join('\n');
      parts.push(block);
      size += block.length;
    }
    const text = parts.join('\n');
    const names = { speaker_0: 'Anna', speaker_1: 'Ben' };
    const seek = () => {};
    const render = [];
    const painted = [];
    const box = document.getElementById('out');
    for (let r = 0; r < rounds; r++) {
      let t = performance.now();
      const frag = summary.renderSummary(text, seek, names);
      render.push(performance.now() - t);
      t = performance.now();
      box.replaceChildren(frag);
      void box.offsetHeight;
      painted.push(performance.now() - t);
      await pause();
    }
    return { forks, merge: stats(merge), kb: text.length / 1024, elements: box.querySelectorAll('*').length, render: stats(render), painted: stats(painted) };
  }, rounds);
  const ms = (x) => `${x.toFixed(2)} ms`;
  const line = (name, f) => console.log(`${name.padEnd(34)} mean ${ms(f.mean)}  p50 ${ms(f.p50)}  p95 ${ms(f.p95)}  max ${ms(f.max)}`);
  console.log(`rounds: ${rounds}`);
  line(`mergeLines 5000 lines, 500 edits`, figures.merge);
  console.log(`  fork lines made: ${figures.forks}`);
  line(`renderSummary ${figures.kb.toFixed(0)} KB`, figures.render);
  line(`  then inserted and laid out`, figures.painted);
  console.log(`  elements: ${figures.elements}`);
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
  await new Promise((r) => http.close(r));
  await vite.close();
}
