// What the page benchmarks share: the page sources served through Vite on
// 127.0.0.1, a few fixed routes of the benchmark's own, and Debian's
// chromium in a throw-away profile.
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '..', 'web');
const need = createRequire(join(webDir, 'package.json'));

/**
 * Starts the pages and chromium; `routes` maps a path to a handler
 * (req, res) served before Vite. Answers { page, context, base, close }.
 */
export async function benchBrowser(routes = {}, { args = [] } = {}) {
  const { chromium } = need('playwright-core');
  const { createServer: createVite } = await import(pathToFileURL(need.resolve('vite')).href);
  const vite = await createVite({
    configFile: false,
    root: webDir,
    logLevel: 'warn',
    appType: 'mpa',
    server: { middlewareMode: true, hmr: false, ws: false, watch: null },
    optimizeDeps: { noDiscovery: true, include: [] },
  });
  const http = createServer((req, res) => {
    const route = routes[req.url ?? ''];
    if (route) return route(req, res);
    vite.middlewares(req, res);
  });
  await new Promise((r) => http.listen(0, '127.0.0.1', r));
  const profile = mkdtempSync(join(tmpdir(), 'nupi-bench-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--disable-gpu', ...args],
  });
  const page = await context.newPage();
  return {
    page,
    context,
    base: `http://127.0.0.1:${http.address().port}`,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
      await new Promise((r) => http.close(r));
      await vite.close();
    },
  };
}

/** A route answering a fixed HTML text. */
export const html = (text) => (_req, res) => {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end(text);
};
