#!/usr/bin/env node
// Figures of the page's dictation work in Debian's chromium. Not a test: it
// prints figures and asserts nothing.
// - 500 scripted dictations through the dictation controller: the page's own
//   time from "dictate-pressed" to `dictate_connect` beyond the ticket's
//   answer time, and from "dictate-final" to `dictation_deliver` beyond the
//   clean-up's (p50/p95).
// - The speech client's main-thread time per second of 48 kHz sound
//   (downsampling, chunking, sending to a socket stand-in), beside sox
//   resampling the same sound to 16 kHz in the same run.
//
//   node bench/web_dictation_bench.mjs [dictations] [seconds]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { benchBrowser, html, webDir } from './chromium.mjs';

const dictations = Number(process.argv[2] ?? 500);
const seconds = Number(process.argv[3] ?? 60);
const KEY_MS = 20;
const CLEAN_MS = 50;

const modules = readFileSync(join(webDir, 'tests/browser/pages/modules.html')).toString().replace('./modules.ts', '/tests/browser/pages/modules.ts');
const { page, base, close } = await benchBrowser({ '/bench.html': html(modules) });
let figures;
try {
  await page.goto(`${base}/bench.html`);
  await page.waitForFunction(() => document.getElementById('ready')?.textContent === 'ready', null, { timeout: 30_000 });
  figures = await page.evaluate(
    async ({ dictations, seconds, KEY_MS, CLEAN_MS }) => {
      const { api, platform, speech, speechAudio, dictation } = window.nupiModules;
      const stats = (xs) => {
        const s = [...xs].sort((a, b) => a - b);
        const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
        return { p50: +at(0.5).toFixed(2), p95: +at(0.95).toFixed(2), max: +s[s.length - 1].toFixed(2) };
      };
      platform.start({ apiBase: 'https://bench.invalid', build: 'bench', surface: 'linux', analytics: { key: '' } });
      api.connectApi({ sessionToken: () => 'tok-bench', sessionUserId: () => 'u-bench' });
      // The server: the ticket after KEY_MS, the clean-up after CLEAN_MS.
      const answered = new Map();
      window.fetch = (url, init) => {
        const clean = String(url).endsWith('/v1/dictation/clean');
        const delay = clean ? CLEAN_MS : KEY_MS;
        return new Promise((r) =>
          setTimeout(() => {
            if (!clean) answered.set('key', performance.now());
            else answered.set('clean', performance.now());
            const body = clean ? { text: 'Cleaned.' } : { engine: 'soniox', key: 'k', url: 'wss://x', model: 'm' };
            r(new Response(JSON.stringify(body), { status: 200, headers: { 'content-type': 'application/json' } }));
          }, delay),
        );
      };
      let connectAt = 0;
      let deliverAt = 0;
      const invoke = async (cmd) => {
        if (cmd === 'dictate_connect') connectAt = performance.now();
        if (cmd === 'dictation_deliver') {
          deliverAt = performance.now();
          return { outcome: 'pasted', waitMs: 1 };
        }
        if (cmd === 'dictation_window_words') return { words: ['Nupi'] };
        if (cmd === 'dictation_before_cursor') return { text: 'Hi' };
        return null;
      };
      const c = new dictation.DictationController({
        invoke,
        emit: async () => {},
        report: () => {},
        usage: () => {},
        epoch: () => 1,
        user: () => 'u-bench',
        active: () => true,
        uiLanguage: () => 'en',
        build: 'bench',
        uploads: { schedule: () => {}, settleAndWait: async () => false },
      });
      const press = [];
      const finish = [];
      for (let i = 1; i <= dictations; i++) {
        await c.pressed({ id: i, micOpenMs: 1 });
        press.push(connectAt - answered.get('key'));
        await c.final({ id: i, text: 'hello there', language: 'en', releasedAt: Date.now(), historyId: null });
        finish.push(deliverAt - answered.get('clean'));
      }

      // The speech client over `seconds` of 440 Hz, in blocks of 2,048 frames.
      const sock = { binaryType: '', readyState: 1, onopen: null, onmessage: null, onerror: null, onclose: null, send() {}, close() {} };
      const s = new speech.SpeechStream({ ticket: Promise.resolve({ engine: 'soniox', url: 'wss://bench.invalid/ws', key: 'k', model: 'm' }), language: 'en', socket: () => sock });
      await s.ready;
      sock.onopen({});
      const down = new speechAudio.Downsampler(48_000);
      const block = new Float32Array(2_048);
      let frame = 0;
      let busy = 0;
      const total = 48_000 * seconds;
      for (let done = 0; done < total; done += block.length) {
        for (let i = 0; i < block.length; i++, frame++) block[i] = 0.5 * Math.sin((2 * Math.PI * 440 * frame) / 48_000);
        const t = performance.now();
        s.push(down.push(block));
        speechAudio.shownLevel(speechAudio.blockLevel(block));
        busy += performance.now() - t;
      }
      s.close();
      return { press: stats(press), finish: stats(finish), clientMsPerSecond: +(busy / seconds).toFixed(3) };
    },
    { dictations, seconds, KEY_MS, CLEAN_MS },
  );
} finally {
  await close();
}

// sox on the same sound, for scale.
const dir = mkdtempSync(join(tmpdir(), 'nupi-dict-bench-'));
let soxMsPerSecond;
try {
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', join(dir, 'in.wav'), 'synth', String(seconds), 'sine', '440', 'vol', '0.5']);
  const t = process.hrtime.bigint();
  execFileSync('sox', [join(dir, 'in.wav'), '-r', '16000', join(dir, 'out.wav')]);
  soxMsPerSecond = Number(process.hrtime.bigint() - t) / 1e6 / seconds;
} finally {
  rmSync(dir, { recursive: true, force: true });
}

console.log(`dictations: ${dictations}, ticket ${KEY_MS} ms, clean-up ${CLEAN_MS} ms`);
console.log(`  pressed → dictate_connect beyond the ticket: p50 ${figures.press.p50} ms, p95 ${figures.press.p95} ms, max ${figures.press.max} ms`);
console.log(`  final → dictation_deliver beyond the clean-up: p50 ${figures.finish.p50} ms, p95 ${figures.finish.p95} ms, max ${figures.finish.max} ms`);
console.log(`speech client, ${seconds} s of 48 kHz: ${figures.clientMsPerSecond} ms of main thread per second (${(figures.clientMsPerSecond / 10).toFixed(3)} % of a core)`);
console.log(`sox resampling the same sound to 16 kHz: ${soxMsPerSecond.toFixed(3)} ms per second (process start included)`);
