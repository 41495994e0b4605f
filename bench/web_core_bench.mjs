#!/usr/bin/env node
// Figures of the pages' usage queue and error reports in Debian's chromium:
// `track` with 99 events queued against a bare localStorage.setItem of the
// same queue JSON, and `report` in a release build with the network left
// out. Not a test: it prints figures and asserts nothing.
//
//   node bench/web_core_bench.mjs [rounds]
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { benchBrowser, html, webDir } from './chromium.mjs';

const rounds = Number(process.argv[2] ?? 2000);

const core = readFileSync(join(webDir, 'tests/browser/pages/core.html')).toString().replace('./core.ts', '/tests/browser/pages/core.ts');
const { page, base, close } = await benchBrowser({ '/bench.html': html(core) });
try {
  await page.goto(`${base}/bench.html`);
  await page.waitForFunction(() => document.getElementById('ready')?.textContent === 'ready', null, { timeout: 30_000 });
  const figures = await page.evaluate(async (rounds) => {
    const { platform } = window.nupiCore;
    const { usage, reports, wiring, session } = window.nupiAccounts;
    const KEY = 'phc_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH';
    const BUILD = '0.2.302-3f2a9d22';
    localStorage.clear();
    platform.start({ apiBase: 'https://api.bench.test', build: BUILD, surface: 'linux', analytics: { key: KEY } });
    wiring.connectCore();
    usage.startUsage({ key: KEY, api: 'https://api.bench.test', surface: 'linux', build: BUILD });
    session.adoptSessionNow({ token: 'tok-bench-0123456789abcdef', user: { id: 'u-bench' } });
    // One send that never ends holds every later flush back, so the queue
    // stays full: each `track` then runs with 99 events before it.
    window.fetch = () => new Promise(() => {});
    navigator.sendBeacon = () => true;
    for (let i = 0; i < 120; i++) usage.track('bench_fill', { i, where: 'bench' });
    const stats = (xs) => {
      const s = [...xs].sort((a, b) => a - b);
      const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
      return { mean: s.reduce((a, b) => a + b, 0) / s.length, p50: at(0.5), p99: at(0.99) };
    };
    const track = [];
    const bare = [];
    for (let i = 0; i < rounds; i++) {
      let t = performance.now();
      usage.track('bench_event', { i, where: 'bench' });
      track.push(performance.now() - t);
      // A fresh text each time, made outside the timer: the same string
      // object again would be written from a cached conversion.
      const json = JSON.stringify(JSON.parse(localStorage.getItem('nupi.ph.queue')));
      t = performance.now();
      localStorage.setItem('bench.bare', json);
      bare.push(performance.now() - t);
    }
    // Reports go out fast when the network answers at once.
    window.fetch = async () => new Response('{}', { status: 200 });
    const rep = [];
    for (let i = 0; i < rounds; i++) {
      const t = performance.now();
      reports.report('notes_save', new Error(`bench failure ${i}`), { where: 'bench' });
      rep.push(performance.now() - t);
      if (i % 50 === 0) await new Promise((r) => setTimeout(r, 0));
    }
    // The timer is coarse (0.1 ms) in a page that is not cross-origin
    // isolated: means are also taken over batches of 100 calls.
    window.fetch = () => new Promise(() => {});
    for (let i = 0; i < 120; i++) usage.track('bench_fill', { i, where: 'bench' });
    const batch = (f) => {
      const t = performance.now();
      for (let i = 0; i < 100; i++) f(i);
      return (performance.now() - t) / 100;
    };
    const batchTrack = [];
    const batchBare = [];
    const batchSame = [];
    for (let r = 0; r < Math.max(5, rounds / 100); r++) {
      batchTrack.push(batch((i) => usage.track('bench_event', { i, where: 'bench' })));
      const fresh = Array.from({ length: 100 }, () => JSON.stringify(JSON.parse(localStorage.getItem('nupi.ph.queue'))));
      batchBare.push(batch((i) => localStorage.setItem('bench.bare', fresh[i])));
      const same = fresh[0];
      batchSame.push(batch(() => localStorage.setItem('bench.bare', same)));
    }
    return {
      queued: JSON.parse(localStorage.getItem('nupi.ph.queue')).length,
      track: stats(track),
      bare: stats(bare),
      report: stats(rep),
      batchTrack: stats(batchTrack),
      batchBare: stats(batchBare),
      batchSame: stats(batchSame),
    };
  }, rounds);
  const ms = (x) => `${x.toFixed(3)} ms`;
  console.log(`queue length while measuring: ${figures.queued}`);
  for (const k of ['track', 'bare', 'report']) {
    const f = figures[k];
    console.log(`${k.padEnd(7)} mean ${ms(f.mean)}  p50 ${ms(f.p50)}  p99 ${ms(f.p99)}`);
  }
  console.log(`track / bare setItem (means): ${(figures.track.mean / figures.bare.mean).toFixed(2)}x`);
  console.log(`batched: track ${ms(figures.batchTrack.p50)} per call, bare ${ms(figures.batchBare.p50)} per call (median batch): ${(figures.batchTrack.p50 / figures.batchBare.p50).toFixed(2)}x`);
  console.log(`batched: the same string object written again ${ms(figures.batchSame.p50)} per call`);
} finally {
  await close();
}
