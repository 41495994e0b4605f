#!/usr/bin/env node
// Figures of the voice assistant's page work in Debian's chromium. Not a
// test: it prints figures and asserts nothing.
// - The page's time from a "nupi://linux-talk" tool call of a computer tool
//   to the `linux_talk_send` of its output, over `calls` calls (p50/p99).
// - The wake-phrase test over `texts` dictation texts, in all: the first
//   pass (the page's first dictations) and a warm one.
// - The call screen's page time per follow poll: from the read's answer to
//   the status text drawn, over `polls` polls whose status changes each time
//   (the network left out: the read answers at once).
//
//   node bench/web_voice_bench.mjs [calls] [texts] [polls]
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { benchBrowser, html, webDir } from './chromium.mjs';

const calls = Number(process.argv[2] ?? 1_000);
const texts = Number(process.argv[3] ?? 10_000);
const polls = Number(process.argv[4] ?? 1_000);

const modules = readFileSync(join(webDir, 'tests/browser/pages/modules.html')).toString().replace('./modules.ts', '/tests/browser/pages/modules.ts');
const { page, base, close } = await benchBrowser({ '/bench.html': html(modules) });
let figures;
try {
  await page.goto(`${base}/bench.html`);
  await page.waitForFunction(() => document.getElementById('ready')?.textContent === 'ready', null, { timeout: 30_000 });
  figures = await page.evaluate(
    async ({ calls, texts, polls }) => {
      const { phrase, talk, phone, placing } = window.nupiModules;
      const stats = (xs) => {
        const s = [...xs].sort((a, b) => a - b);
        const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
        return { p50: +at(0.5).toFixed(3), p99: +at(0.99).toFixed(3), max: +s[s.length - 1].toFixed(3) };
      };
      let outputSent = null;
      const invoke = async (cmd, args) => {
        if (cmd === 'offer_state') return { recording: false };
        if (cmd === 'linux_talk_open') return 'v=0 offer';
        if (cmd === 'linux_talk_send' && args.message.includes('function_call_output')) outputSent?.(performance.now());
        return null;
      };
      const t = new talk.Talk({
        invoke,
        emit: async () => {},
        report: () => {},
        usage: () => {},
        post: async () => ({ sdp: 'v=0 answer', maxSeconds: 3_600 }),
        user: () => 'u-bench',
        recording: () => false,
        uiLanguage: () => 'en',
        type: async () => 'pasted',
        openAsk: () => {},
        screen: () => 'list',
        surface: 'linux',
        build: 'bench',
        uuid: () => 'v-bench',
      });
      t.doubleTap({ at: Date.now() });
      await new Promise((r) => setTimeout(r, 50));
      t.talkEvent({ id: 'v-bench', kind: 'open' });
      t.talkEvent({ id: 'v-bench', kind: 'message', data: JSON.stringify({ type: 'session.started' }) });
      const spent = [];
      for (let i = 0; i < calls; i++) {
        const data = JSON.stringify({
          type: 'response.event',
          event: { type: 'response.output_item.done', item: { type: 'function_call', name: 'start_recording', arguments: '{}', call_id: `c${i}` } },
        });
        const sent = new Promise((r) => (outputSent = r));
        const t0 = performance.now();
        t.talkEvent({ id: 'v-bench', kind: 'message', data });
        spent.push((await sent) - t0);
      }
      t.endBy('person');

      const samples = ['Hey Nupi, what did Ana say about the budget?', 'хей нупи какво каза Ана', 'hello there, this is an ordinary dictation of some length', 'hey-noopy open the notes', 'Hé nupi!'];
      const list = Array.from({ length: texts }, (_, i) => `${samples[i % samples.length]} ${i}`);
      const pass = () => {
        let hits = 0;
        const w0 = performance.now();
        for (const text of list) if (phrase.wakePhrase(text)) hits++;
        return { ms: +(performance.now() - w0).toFixed(2), hits };
      };
      const first = pass();
      const warm = [pass(), pass(), pass()].sort((a, b) => a.ms - b.ms)[1];

      // One poll at a time, driven by hand rather than by the 1.5 s timer.
      const statusEl = document.body.appendChild(document.createElement('p'));
      const statuses = ['ringing_you', 'ringing_them', 'connected'];
      let n = 0;
      let drawn = null;
      const p = new placing.Placing({
        place: async () => ({ call: { id: 'c-bench', status: 'ringing_you', to: '+15550100300', name: 'Ana', ring: 'phone' } }),
        read: async () => ({ call: { id: 'c-bench', status: statuses[++n % 3], to: '+15550100300', name: 'Ana', connectedAt: new Date().toISOString(), ring: 'phone', catchUpId: 'rec-1' } }),
        hangUp: async () => ({ call: { id: 'c-bench', status: 'cancelled' } }),
        report: () => {},
        usage: () => {},
        callsVia: () => 'phone',
        line: null,
        onChange: (c) => {
          const w = phone.statusWords(c.status, { name: c.name ?? phone.formatNumber(c.to), app: false, muted: false });
          statusEl.textContent = `${w.text ?? '00:00'} ${phone.callButtons(c.status).main}`;
          drawn?.(performance.now());
        },
      });
      await p.place('+15550100300', 'Ana');
      const perPoll = [];
      for (let i = 0; i < polls; i++) {
        const done = new Promise((r) => (drawn = r));
        const t0 = performance.now();
        void p['poll']();
        perPoll.push((await done) - t0);
      }
      await p.close();
      return { tool: stats(spent), first, warm, poll: stats(perPoll) };
    },
    { calls, texts, polls },
  );
} finally {
  await close();
}

console.log(`tool call → linux_talk_send of its output, ${calls} calls: p50 ${figures.tool.p50} ms, p99 ${figures.tool.p99} ms, max ${figures.tool.max} ms`);
console.log(`wake-phrase test over ${texts} texts (${figures.first.hits} matched): first pass ${figures.first.ms} ms, warm pass ${figures.warm.ms} ms in all`);
console.log(`call screen follow poll → status drawn, ${polls} polls: p50 ${figures.poll.p50} ms, p99 ${figures.poll.p99} ms, max ${figures.poll.max} ms`);
