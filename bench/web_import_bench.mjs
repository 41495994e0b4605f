#!/usr/bin/env node
// The import's archive reader (text decoding included) in Debian's chromium on a 200 MiB ZIP of
// 2,000 deflated transcripts, beside `unzip -p` of the same archive to
// /dev/null in the same run. Not a test: it prints figures, asserts nothing.
//
//   node bench/web_import_bench.mjs [entries] [KiB per entry]
import { execFileSync, spawnSync } from 'node:child_process';
import { createReadStream, mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { benchBrowser, html } from './chromium.mjs';

const entries = Number(process.argv[2] ?? 2000);
const kib = Number(process.argv[3] ?? 122);

const work = mkdtempSync(join(tmpdir(), 'nupi-import-bench-'));
const zip = join(work, 'export.zip');
// Printable text of little redundancy, so 2,000 deflated entries make about
// 200 MiB and stay under the reader's 256 MiB of output.
execFileSync('/usr/bin/python3', [
  '-c',
  `import random, sys, zipfile
rnd = random.Random(7)
alpha = bytes(range(33, 127)) + b' \\n'
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    for i in range(int(sys.argv[2])):
        z.writestr(f'meetings/{i:04}.txt', bytes(rnd.choices(alpha, k=int(sys.argv[3]) * 1024)))`,
  zip,
  String(entries),
  String(kib),
]);
const size = statSync(zip).size;

function unzipSeconds() {
  const t0 = process.hrtime.bigint();
  const r = spawnSync('sh', ['-c', `unzip -p '${zip}' > /dev/null`]);
  if (r.status !== 0) throw new Error('unzip failed');
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

const { page, base, close } = await benchBrowser(
  {
    '/bench.html': html(
      '<!doctype html><p id="ready">loading</p><script type="module">import * as archive from "/src/main/import/archive.ts"; window.archive = archive; document.getElementById("ready").textContent = "ready";</script>',
    ),
    '/export.zip': (_req, res) => {
      res.writeHead(200, { 'content-type': 'application/zip', 'content-length': size });
      createReadStream(zip).pipe(res);
    },
  },
  { args: ['--enable-precise-memory-info', '--js-flags=--expose-gc'] },
);
try {
  await page.goto(`${base}/bench.html`);
  await page.waitForFunction(() => document.getElementById('ready')?.textContent === 'ready', null, { timeout: 60_000 });
  const rounds = [];
  for (let round = 0; round < 3; round++) {
    const unzip = unzipSeconds();
    const page_ = await page.evaluate(async () => {
      // The last round's archive and texts are let go before this one counts.
      window.gc();
      const bytes = new Uint8Array(await (await fetch('/export.zip')).arrayBuffer());
      let peak = performance.memory.usedJSHeapSize;
      const sample = setInterval(() => (peak = Math.max(peak, performance.memory.usedJSHeapSize)), 5);
      const t0 = performance.now();
      // As the import files them: one transcript taken at a time, then let go.
      const a = await window.archive.openArchive('export.zip', bytes);
      let files = 0;
      let out = 0;
      for (let t = await a.next(); t; t = await a.next()) {
        files++;
        out += t.text.length;
        peak = Math.max(peak, performance.memory.usedJSHeapSize);
      }
      const ms = performance.now() - t0;
      clearInterval(sample);
      peak = Math.max(peak, performance.memory.usedJSHeapSize);
      return { ms, files, problems: a.problems.length, out, peak };
    });
    rounds.push({ unzip, ...page_ });
  }
  const best = rounds.reduce((a, b) => (b.ms < a.ms ? b : a));
  const mib = size / 2 ** 20;
  console.log(`archive: ${mib.toFixed(1)} MiB, ${entries} entries, ${(best.out / 2 ** 20).toFixed(1)} MiB out, ${best.files} read, ${best.problems} set aside`);
  for (const r of rounds) {
    console.log(`  page ${(r.ms / 1000).toFixed(2)} s (${(mib / (r.ms / 1000)).toFixed(0)} MiB/s)  unzip -p ${r.unzip.toFixed(2)} s (${(mib / r.unzip).toFixed(0)} MiB/s)  ratio ${(r.unzip / (r.ms / 1000)).toFixed(2)}x  peak heap ${(r.peak / 2 ** 20).toFixed(0)} MiB (archive + ${((r.peak - size) / 2 ** 20).toFixed(0)} MiB)`);
  }
} finally {
  await close();
  rmSync(work, { recursive: true, force: true });
}
