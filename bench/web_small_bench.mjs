#!/usr/bin/env node
// Figures of the small windows' pages in Debian's chromium: `layoutLines`
// over 10,000 caption words, a captions frame delivered at 10 Hz to the
// captions page, and the pill page's render and measure per state change
// over a 10,000-event dictation loop. Not a test: it prints figures and
// asserts nothing.
//
//   node bench/web_small_bench.mjs [seconds of captions]
import { benchBrowser, html } from './chromium.mjs';

const captionSeconds = Number(process.argv[2] ?? 30);

// A bridge that answers every command at once and hands events to the page.
function bridge() {
  const handlers = new Map();
  let next = 1;
  window.__NUPI_IPC__ = {
    label: location.pathname.includes('captions') ? 'captions' : 'pill',
    invoke: () => Promise.resolve(null),
    on(event, _target, handler) {
      handlers.set(next, { event, handler });
      return next++;
    },
    off: (id) => handlers.delete(id),
  };
  window.__benchDeliver = (event, payload) => {
    for (const h of handlers.values()) if (h.event === event) h.handler({ event, target: null, payload });
  };
}

const layoutPage = `<!doctype html><meta charset="utf-8"><script type="module">
import { layoutLines } from '/src/pages/captions-layout.ts';
window.benchLayout = layoutLines;
document.title = 'ready';
</script>`;

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { n: s.length, mean: s.reduce((a, b) => a + b, 0) / s.length, p50: at(0.5), p99: at(0.99), max: s[s.length - 1] };
};
const ms = (x) => `${x.toFixed(3)} ms`;
const line = (name, f) => console.log(`${name.padEnd(44)} n ${String(f.n).padStart(5)}  mean ${ms(f.mean)}  p50 ${ms(f.p50)}  p99 ${ms(f.p99)}  max ${ms(f.max)}`);

const { page, context, base, close } = await benchBrowser({ '/bench-layout.html': html(layoutPage) });
try {
  await context.addInitScript(bridge);

  // layoutLines over 10,000 words, growing text with its kept line starts.
  await page.goto(`${base}/bench-layout.html`);
  await page.waitForFunction(() => document.title === 'ready', null, { timeout: 30_000 });
  const layout = await page.evaluate(() => {
    const vocab = ['the', 'release', 'goes', 'out', 'on', 'friday', 'unless', 'build', 'breaks', 'again', 'and', 'then', 'we', 'wait'];
    const words = Array.from({ length: 10_000 }, (_, i) => ({ text: vocab[(i * 7) % vocab.length], provisional: false, breakBefore: i % 180 === 0, you: false }));
    const runs = [];
    let starts = [];
    for (let r = 0; r < 60; r++) {
      const t = performance.now();
      starts = window.benchLayout(words, starts).starts;
      runs.push(performance.now() - t);
    }
    return runs;
  });
  line('layoutLines, 10,000 words', stats(layout));
  line('  without the first 5 (warm-up)', stats(layout.slice(5)));

  // A captions frame at 10 Hz: handler, layout and the forced style/layout pass.
  await page.setViewportSize({ width: 900, height: 400 });
  await page.goto(`${base}/captions.html`);
  await page.waitForFunction(() => typeof window.__benchDeliver === 'function' && document.getElementById('captions') !== null, null, { timeout: 30_000 });
  await page.waitForTimeout(300);
  const caption = await page.evaluate(async (seconds) => {
    const labels = { drag: 'Move', smaller: 'Smaller', larger: 'Larger', lines: 'Lines', open: 'Open', hide: 'Hide' };
    const vocab = ['so', 'the', 'release', 'goes', 'out', 'on', 'friday', 'unless', 'the', 'build', 'breaks', 'again'];
    const runs = [];
    const words = [];
    const frames = seconds * 10;
    for (let f = 0; f < frames; f++) {
      for (let k = 0; k < 2; k++) words.push({ text: vocab[words.length % vocab.length], provisional: false, breakBefore: words.length % 60 === 0, you: false });
      const shown = words.slice(-400).map((w, i, all) => ({ ...w, provisional: i >= all.length - 5 }));
      const t = performance.now();
      window.__benchDeliver('nupi-captions-frame', [f + 1, { words: shown, labels, size: 24 }]);
      void document.getElementById('captions').offsetHeight;
      runs.push(performance.now() - t);
      await new Promise((r) => setTimeout(r, 100));
    }
    return runs;
  }, captionSeconds);
  line(`captions frame at 10 Hz, ${captionSeconds} s`, stats(caption));
  line('  without the first 10 (warm-up)', stats(caption.slice(10)));

  // The pill: opening, listening with levels, writing, idle, round after round.
  await page.setViewportSize({ width: 600, height: 300 });
  await page.goto(`${base}/pill.html`);
  await page.waitForFunction(() => typeof window.__benchDeliver === 'function' && document.querySelector('.pill-root') !== null, null, { timeout: 30_000 });
  await page.waitForTimeout(300);
  const pill = await page.evaluate(async () => {
    const runs = [];
    let id = 0;
    const step = (event, payload) => {
      const t = performance.now();
      window.__benchDeliver(event, payload);
      void document.querySelector('.pill-root').offsetHeight;
      runs.push(performance.now() - t);
    };
    while (runs.length < 10_000) {
      id += 1;
      step('dictate-state', { state: 'opening', at: Date.now(), id });
      step('dictate-state', { state: 'listening', at: Date.now(), id });
      for (let i = 0; i < 12; i++) step('dictate-level', { level: (i % 6) / 10 });
      step('dictate-state', { state: 'writing', id });
      step('dictate-state', { state: 'idle', id });
      await new Promise((r) => setTimeout(r, 0));
    }
    return runs;
  });
  line('pill render and measure per state change', stats(pill));

  // Renderer CPU: the pill resting, then the orb talking, 20 s each, same run.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const busy = async (seconds) => {
    const at = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const a = await at();
    await page.waitForTimeout(seconds * 1000);
    const b = await at();
    return (b.TaskDuration - a.TaskDuration) / (b.Timestamp - a.Timestamp);
  };
  await page.evaluate(() => window.__benchDeliver('dictate-state', { state: 'idle' }));
  const resting = await busy(20);
  await page.evaluate(() => {
    window.__benchDeliver('nupi://pill-hey', { state: 'speaking', talk: 'hands_free' });
    window.__benchVoice = setInterval(() => window.__benchDeliver('nupi://pill-hey-level', { level: Math.random() * 0.3 }), 50);
  });
  const talking = await busy(20);
  console.log(`renderer busy, pill resting              ${(resting * 100).toFixed(2)} % of one core`);
  console.log(`renderer busy, orb talking               ${(talking * 100).toFixed(2)} % of one core (${((talking - resting) * 100).toFixed(2)} % above resting)`);
} finally {
  await close();
}
