// Browser tests of the phone calls' page parts that need the browser's own
// audio: the ring tone rendered offline and measured.
import { assert } from './assert.mjs';

export default [
  {
    name: 'calls: the ring tone sounds 440 and 480 Hz for 1 s in every 3 s',
    async run({ page, url }) {
      await page.goto(url.replace(/core\.html$/, 'modules.html'));
      await page.waitForFunction(() => document.getElementById('ready')?.textContent === 'ready', null, { timeout: 10_000 });
      const f = await page.evaluate(async () => {
        const { ring } = window.nupiModules;
        const rate = 16_000;
        const ctx = new OfflineAudioContext(1, rate * 6, rate);
        ring.scheduleRing(ctx, 0, 2);
        const x = (await ctx.startRendering()).getChannelData(0);
        // Goertzel power of one frequency over a stretch, and the stretch's peak.
        const power = (from, to, hz) => {
          const w = (2 * Math.PI * hz) / rate;
          let s1 = 0;
          let s2 = 0;
          for (let i = Math.floor(from * rate); i < Math.floor(to * rate); i++) [s1, s2] = [x[i] + 2 * Math.cos(w) * s1 - s2, s1];
          return (s1 * s1 + s2 * s2 - 2 * Math.cos(w) * s1 * s2) / ((to - from) * rate) ** 2;
        };
        const peak = (from, to) => x.slice(Math.floor(from * rate), Math.floor(to * rate)).reduce((m, v) => Math.max(m, Math.abs(v)), 0);
        const spectrum = [300, 400, 440, 460, 480, 520, 600].map((hz) => [hz, power(0.1, 0.9, hz)]);
        return { spectrum, on: [peak(0.1, 0.9), peak(3.1, 3.9)], off: [peak(1.01, 2.99), peak(4.01, 5.99)] };
      });
      const p = Object.fromEntries(f.spectrum);
      for (const hz of [300, 400, 460, 520, 600]) {
        assert(p[440] > 100 * p[hz] && p[480] > 100 * p[hz], `the tone peaks at 440 and 480 Hz, not ${hz}: ${JSON.stringify(f.spectrum)}`);
      }
      for (const v of f.on) assert(v > 0.1 && v <= 0.121, `on at the ring's gain: ${v}`);
      for (const v of f.off) assert(v < 1e-4, `silent between rings: ${v}`);
    },
  },
];
