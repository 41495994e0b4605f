#!/usr/bin/env node
// Figures of the main window's screens in Debian's chromium, against the
// fake server: 1,000 meetings from the list's answer to the painted list
// (fresh page loads), and the router's switch between screens (from the
// call to the new screen drawn and laid out). Not a test: it prints
// figures and asserts nothing. Paint times are read at the next animation
// frame, so they are as fine as the frame clock.
//
//   node bench/web_screens_bench.mjs [loads] [switches]
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { benchBrowser, html, webDir } from './chromium.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const { scriptedBridge, BASE_ANSWERS } = await import(pathToFileURL(join(webDir, 'tests/browser/main.tests.mjs')).href);
const loads = Number(process.argv[2] ?? 15);
const switches = Number(process.argv[3] ?? 300);
const N = 1000;

const { page, context, base: origin, close } = await benchBrowser({ '/bench.html': html(readFileSync(join(webDir, 'tests/browser/pages/main.html'))) });

const fake = spawn('/usr/bin/python3', [join(root, 'tests/fakes/fake_server.py'), '--routes', 'product,screen', '--port', '0', '--product-origin', origin], { stdio: ['ignore', 'pipe', 'inherit'] });
const port = await new Promise((ok, fail) => {
  let out = '';
  fake.stdout.on('data', (d) => {
    out += d;
    const nl = out.indexOf('\n');
    if (nl >= 0) ok(JSON.parse(out.slice(0, nl)).port);
  });
  fake.once('exit', (c) => fail(new Error(`fake server ended (${c})`)));
});
const base = `http://127.0.0.1:${port}`;
const day = 86_400_000;
const meetings = Array.from({ length: N }, (_, i) => ({
  id: `m-${i}`,
  title: `Meeting ${i}: quarterly planning with the design team`,
  startedAt: new Date(Date.now() - i * day * 0.37).toISOString(),
  durationSec: 600 + (i % 50) * 60,
  status: 'done',
  speakers: ['Speaker 1', 'Speaker 2'],
}));
await fetch(`${base}/__fake/screens/config`, { method: 'POST', body: JSON.stringify({ reset: true, meetings: { 'u-me': meetings } }) });

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { mean: s.reduce((a, b) => a + b, 0) / s.length, p50: at(0.5), p95: at(0.95), max: s[s.length - 1] };
};

// Notes when the list's answer came and when 1,000 rows were first painted.
function watchList(n) {
  const real = window.fetch.bind(window);
  window.__answerAt = null;
  window.__paintedAt = null;
  window.fetch = async (input, init) => {
    const r = await real(input, init);
    if (window.__answerAt === null && /\/v1\/recordings(\?|$)/.test(String(input))) window.__answerAt = performance.now();
    return r;
  };
  window.__laidOutAt = null;
  window.__firstAt = null;
  const seen = new MutationObserver(() => {
    const rows = document.querySelectorAll('[data-testid="meeting-row"]').length;
    if (rows > 0 && window.__firstAt === null) {
      void document.body.offsetHeight;
      window.__firstAt = performance.now();
      requestAnimationFrame(() => (window.__firstPaintedAt = performance.now()));
    }
    if (rows < n) return;
    seen.disconnect();
    void document.body.offsetHeight;
    window.__laidOutAt = performance.now();
    // The next frame has them painted.
    requestAnimationFrame(() => (window.__paintedAt = performance.now()));
  });
  addEventListener('DOMContentLoaded', () => seen.observe(document.body, { childList: true, subtree: true }));
}

try {
  await context.addInitScript(scriptedBridge, { label: 'main', answers: BASE_ANSWERS });
  await context.addInitScript((b) => {
    Object.assign(window, { __NUPI_TEST_API_BASE__: b });
    localStorage.setItem('nupi.session', JSON.stringify({ token: 'tok-session', user: { id: 'u-me' } }));
  }, base);
  await context.addInitScript(watchList, N);
  const list = [];
  const laid = [];
  const first = [];
  for (let i = 0; i < loads; i++) {
    await page.goto(`${origin}/bench.html`);
    await page.waitForFunction(() => window.__paintedAt !== null && window.__answerAt !== null, null, { timeout: 60_000 });
    const [a, b, c] = await page.evaluate(() => [window.__laidOutAt - window.__answerAt, window.__paintedAt - window.__answerAt, window.__firstPaintedAt - window.__answerAt]);
    laid.push(a);
    list.push(b);
    first.push(c);
  }
  const sw = await page.evaluate(async (n) => {
    const r = window.__nupiMain.router;
    const frame = () => new Promise((ok) => requestAnimationFrame(() => ok()));
    const ops = [() => r.toPeople(), () => r.toScripts(), () => r.toList(), () => r.toAssistant(), () => r.toDetail('m-3'), () => r.toList()];
    const names = ['screen-people', 'screen-scripts', 'screen-meetings', 'screen-assistant', 'screen-meeting', 'screen-meetings'];
    const turn = () => new Promise((ok) => setTimeout(ok, 0));
    const out = [];
    for (let i = 0; i < n; i++) {
      const k = i % ops.length;
      await frame();
      const t = performance.now();
      ops[k]();
      // Drawn and laid out: the screen is ready for the next frame.
      while (!document.querySelector(`[data-testid="${names[k]}"]`)) await turn();
      void document.body.offsetHeight;
      out.push(performance.now() - t);
    }
    return out;
  }, switches);
  const ms = (x) => `${x.toFixed(1)} ms`;
  const line = (name, f) => console.log(`${name.padEnd(40)} mean ${ms(f.mean)}  p50 ${ms(f.p50)}  p95 ${ms(f.p95)}  max ${ms(f.max)}`);
  console.log(`page loads: ${loads}, switches: ${switches}`);
  line(`${N} meetings, answer to first rows painted`, stats(first));
  line(`${N} meetings, answer to all rows laid out`, stats(laid));
  line(`${N} meetings, answer to all rows painted`, stats(list));
  line('router switch, call to laid-out screen', stats(sw));
} finally {
  fake.kill('SIGTERM');
  await close();
}
