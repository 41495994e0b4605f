#!/usr/bin/env node
// Browser tests of the pages' shared core: Debian's chromium driven by
// Playwright, the pages served from 127.0.0.1, a fake native bridge that
// records every command call, and the fake product server.
//
//   node tests/browser/run.mjs [name filter]
//   node tests/browser/run.mjs --list          the cases' keys (their names), one a line
//   node tests/browser/run.mjs --case KEY      the one case of that key
//
// Ends with "N passed, M failed" alone on a line; exits 1 on any failure.
import { spawn } from 'node:child_process';
import { accessSync, constants, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { tmpdir } from 'node:os';
import { delimiter, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { createServer as createViteServer } from 'vite';
import { assert, assertEqual } from './assert.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const webDir = resolve(here, '..', '..');
const sourceDir = process.env.NUPI_SOURCE_DIR ?? resolve(webDir, '..');
const PYTHON = '/usr/bin/python3';
const GLOBAL_TIMEOUT_MS = 840_000;
// Each case starts its own page server, whose first load transforms the
// page's whole module graph; on a loaded machine that alone can take
// longer than an action's 10 s.
const TEST_TIMEOUT_MS = 120_000;
const listOnly = process.argv[2] === '--list';
const exact = process.argv[2] === '--case' ? (process.argv[3] ?? '') : null;
const filter = listOnly || exact !== null ? '' : (process.argv[2] ?? '');

const results = [];
const cleanups = [];

function finish(code) {
  const passed = results.filter((r) => r.ok).length;
  const failed = results.length - passed;
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(code ?? (failed > 0 ? 1 : 0));
}

async function cleanup() {
  for (const f of cleanups.reverse()) {
    try {
      await f();
    } catch (e) {
      console.error(`cleanup: ${e?.message ?? e}`);
    }
  }
  cleanups.length = 0;
}

const globalTimer = setTimeout(async () => {
  console.error(`browser tests: global time-out after ${GLOBAL_TIMEOUT_MS / 1000} s`);
  results.push({ name: 'global time-out', ok: false });
  await Promise.race([cleanup(), new Promise((r) => setTimeout(r, 5000))]);
  finish(1);
}, GLOBAL_TIMEOUT_MS);
globalTimer.unref();

function onPath(name) {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    if (!dir) continue;
    const p = join(dir, name);
    try {
      accessSync(p, constants.X_OK);
      return p;
    } catch {
      // keep looking
    }
  }
  return null;
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: timed out after ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

async function freePort() {
  const srv = createNetServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

// ---- the page server: Vite transforms the TypeScript sources on request --

async function startPages() {
  const vite = await createViteServer({
    configFile: false,
    root: webDir,
    logLevel: 'warn',
    appType: 'mpa',
    server: { middlewareMode: true, hmr: false, ws: false, watch: null },
    optimizeDeps: { noDiscovery: true, include: [] },
  });
  // The test pages are served as they are, so that no development client
  // (which would open a socket of its own) comes into them; their scripts
  // go through Vite, which compiles the TypeScript sources.
  const pagesDir = join(here, 'pages');
  const http = createHttpServer((req, res) => {
    const m = /^\/tests\/browser\/pages\/([\w-]+\.html)(\?.*)?$/.exec(req.url ?? '');
    if (m) {
      try {
        const body = readFileSync(join(pagesDir, m[1]));
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
        res.end(body);
      } catch {
        res.writeHead(404).end();
      }
      return;
    }
    vite.middlewares(req, res);
  });
  await new Promise((r) => http.listen(0, '127.0.0.1', r));
  cleanups.push(async () => {
    await new Promise((r) => http.close(r));
    await vite.close();
  });
  return `http://127.0.0.1:${http.address().port}`;
}

// ---- the fake product server ---------------------------------------------------

async function startFake(pageOrigin) {
  const script = join(sourceDir, 'tests', 'fakes', 'fake_server.py');
  const child = spawn(PYTHON, [script, '--routes', 'product,live,screen,speech', '--port', '0', '--product-origin', pageOrigin], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  cleanups.push(async () => {
    if (child.exitCode === null) {
      child.kill('SIGTERM');
      await withTimeout(new Promise((r) => child.once('exit', r)), 5000, 'fake server exit').catch(() => child.kill('SIGKILL'));
    }
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const port = await withTimeout(
    new Promise((resolvePort, reject) => {
      let out = '';
      child.stdout.on('data', (d) => {
        out += d;
        const nl = out.indexOf('\n');
        if (nl >= 0) {
          try {
            resolvePort(JSON.parse(out.slice(0, nl)).port);
          } catch (e) {
            reject(new Error(`fake server said ${out.slice(0, nl)}`));
          }
        }
      });
      child.once('exit', (code) => reject(new Error(`fake server ended (${code}): ${stderr}`)));
    }),
    15_000,
    'fake server start',
  );
  const base = `http://127.0.0.1:${port}`;
  const control = async (path, body) => {
    const res = await fetch(base + path, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
    if (!res.ok) throw new Error(`fake ${path}: HTTP ${res.status}`);
    return res.json();
  };
  return { base, control };
}

// ---- the fake native bridge ------------------------------------------------------

// Installed before any page script: the shim's wire form (label, invoke,
// on, off). Every call is recorded in the page and sent to the runner.
function bridgeScript({ label, answers }) {
  const calls = [];
  const handlers = new Map();
  let next = 1;
  const fake = {
    calls,
    answers: { ...answers },
    pending: [],
    settle(cmd, outcome, which = 0) {
      const held = fake.pending.filter((p) => p.cmd === cmd);
      const p = held[which];
      if (!p) throw new Error(`no held call of ${cmd}`);
      fake.pending.splice(fake.pending.indexOf(p), 1);
      if ('error' in outcome) p.reject(outcome.error);
      else p.resolve(outcome.value);
    },
    deliver(event, target, payload) {
      for (const h of handlers.values()) {
        if (h.event !== event) continue;
        if (h.target !== null && target !== null && h.target !== target) continue;
        h.handler({ event, target, payload });
      }
    },
  };
  window.__NUPI_FAKE__ = fake;
  window.__NUPI_IPC__ = {
    label,
    invoke(cmd, args) {
      const call = { cmd, args: JSON.parse(JSON.stringify(args ?? {})) };
      calls.push(call);
      try {
        window.__nupiRecord?.(call);
      } catch {
        // the runner may not listen on every page
      }
      // The shell refuses a command it does not know; so does the fake.
      if (!Object.hasOwn(fake.answers, cmd)) return Promise.reject(`Command ${cmd} not found`);
      const a = fake.answers[cmd];
      if (a && typeof a === 'object' && a.defer === true) {
        // Held until the test settles it with settle(cmd, {value} | {error}).
        return new Promise((resolve, reject) => fake.pending.push({ cmd, args: call.args, resolve, reject }));
      }
      if (a && typeof a === 'object' && 'error' in a) return Promise.reject(a.error);
      return Promise.resolve(a && typeof a === 'object' && 'value' in a ? a.value : a);
    },
    on(event, target, handler) {
      const id = next++;
      handlers.set(id, { event, target, handler });
      return id;
    },
    off(id) {
      handlers.delete(id);
    },
  };
}

// ---- the tests -----------------------------------------------------------------


const TOKEN = 'tok-browser-0123456789abcdef';

const tests = [
  {
    name: 'api: a real fetch with the authorization header passes the CORS preflight and stores the region',
    async run({ page, fake }) {
      await fake.control('/__fake/product/config', { tokens: { [TOKEN]: { user: 'u-browser', region: 'eu' } } });
      const out = await page.evaluate(
        async ({ base, token }) => {
          const { api, platform, storage } = window.nupiCore;
          platform.start({ apiBase: base, build: 'dev', surface: 'linux', analytics: { key: '' } });
          api.connectApi({ sessionToken: () => token, sessionUserId: () => 'u-browser' });
          const me = await api.apiRequest('/v1/me');
          return { user: me.user.id, region: storage.readJson('nupi.region'), sessionRegion: api.sessionRegion() };
        },
        { base: fake.base, token: TOKEN },
      );
      assertEqual(out.user, 'u-browser', 'user');
      assertEqual(out.region, { key: TOKEN.slice(-16), region: 'eu' }, 'stored region');
      assertEqual(out.sessionRegion, 'eu', 'session region');
      const state = await fake.control('/__fake/state');
      const pre = state.product.preflights.find((p) => p.path === '/v1/me');
      assert(pre, `no preflight for /v1/me: ${JSON.stringify(state.product.preflights)}`);
      assertEqual(pre.method, 'GET', 'preflight method');
      assert(pre.headers.includes('authorization') && pre.headers.includes('x-nupi-lang'), `preflight headers ${pre.headers}`);
      const requests = await fake.control('/__fake/requests');
      const get = requests.find((r) => r.method === 'GET' && r.target === '/v1/me');
      const auth = get?.headers.find(([k]) => k.toLowerCase() === 'authorization');
      assertEqual(auth?.[1], `Bearer ${TOKEN}`, 'authorization header');
    },
  },
  {
    name: 'api: a busy answer is read across origins and retried',
    async run({ page, fake }) {
      await fake.control('/__fake/product/config', { tokens: { [TOKEN]: { user: 'u-browser', region: 'eu' } } });
      await fake.control('/__fake/script', {
        rules: [{ method: 'PUT', path: '^/v1/me/aloud$', responses: [{ status: 503, json: { code: 'busy', retryAfter: 1, moving: 'true', error: 'busy' } }] }],
      });
      const out = await page.evaluate(
        async ({ base, token }) => {
          const { api, paths, platform } = window.nupiCore;
          const usage = [];
          platform.start({ apiBase: base, build: 'dev', surface: 'linux', analytics: { key: '' } });
          api.connectApi({ sessionToken: () => token, random: () => 0, usage: (e, p) => usage.push([e, p]) });
          const answer = await paths.apiCall('meAloud', 'PUT', {}, { json: { aloud: false } });
          return { answer, usage };
        },
        { base: fake.base, token: TOKEN },
      );
      assertEqual(out.answer, { aloud: false }, 'answer');
      assertEqual(out.usage, [['api_busy_retry', { door: '/v1/me/aloud', tries: 2, ok: 1, moving: 1, waited_ms: 500 }]], 'usage');
    },
  },
  {
    name: 'api: a refused token and an unreachable server fail as they should',
    async run({ page, fake }) {
      const closed = `http://127.0.0.1:${await freePort()}`;
      const out = await page.evaluate(
        async ({ base, closed }) => {
          const { api, platform } = window.nupiCore;
          const refused = [];
          platform.start({ apiBase: base, build: 'dev', surface: 'linux', analytics: { key: '' } });
          api.connectApi({ sessionToken: () => 'tok-unknown', tokenRefused: (t) => refused.push(t) });
          let first;
          try {
            await api.apiRequest('/v1/me');
          } catch (e) {
            first = { name: e.name, status: e.status, message: e.message, unsent: api.isUnsent(e) };
          }
          platform.start({ apiBase: closed, build: 'dev', surface: 'linux', analytics: { key: '' } });
          let second;
          try {
            await api.apiRequest('/v1/me');
          } catch (e) {
            second = { name: e.name, unsent: api.isUnsent(e) };
          }
          return { first, second, refused };
        },
        { base: fake.base, closed },
      );
      assertEqual(out.first, { name: 'ApiError', status: 401, message: 'token refused', unsent: false }, 'refused token');
      assertEqual(out.refused, ['tok-unknown'], 'refused tokens told');
      assertEqual(out.second, { name: 'TypeError', unsent: true }, 'unreachable server');
    },
  },
  {
    name: 'api: a header the server does not allow fails the preflight, and other origins are refused',
    async run({ page, fake }) {
      await fake.control('/__fake/product/config', { tokens: { [TOKEN]: { user: 'u-browser', region: 'eu' } } });
      const out = await page.evaluate(
        async ({ base, token }) => {
          const { api, platform } = window.nupiCore;
          platform.start({ apiBase: base, build: 'dev', surface: 'linux', analytics: { key: '' } });
          api.connectApi({ sessionToken: () => token });
          try {
            await api.apiRequest('/v1/recordings', { headers: { 'x-other': '1' } });
            return 'answered';
          } catch (e) {
            return { name: e.name, unsent: api.isUnsent(e) };
          }
        },
        { base: fake.base, token: TOKEN },
      );
      assertEqual(out, { name: 'TypeError', unsent: true }, 'blocked request');
      const requests = await fake.control('/__fake/requests');
      assert(!requests.some((r) => r.method === 'GET' && r.target === '/v1/recordings'), 'the blocked request reached the server');
      const res = await fetch(`${fake.base}/v1/me`, {
        method: 'OPTIONS',
        headers: { origin: 'http://elsewhere.example', 'access-control-request-method': 'GET', 'access-control-request-headers': 'authorization' },
      });
      assertEqual(res.status, 403, 'foreign preflight');
      assertEqual(res.headers.get('access-control-allow-origin'), null, 'no allowed origin for a foreign page');
    },
  },
  {
    name: 'theme: follows an emulated colour-scheme change while the choice is system',
    async run({ page }) {
      const themeOf = () => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
      // Switches the emulated desktop and waits for a query list made after
      // the page's own to hear the change: change events go out in the
      // order the lists were made, so the page's listener has run by then.
      const desktop = async (scheme) => {
        await page.evaluate(() => {
          window.__mq = matchMedia('(prefers-color-scheme: light)');
          window.__mqHeard = new Promise((r) => window.__mq.addEventListener('change', () => setTimeout(r, 0), { once: true }));
        });
        await page.emulateMedia({ colorScheme: scheme });
        await page.evaluate(() => window.__mqHeard);
      };
      await desktop('dark');
      assertEqual(await themeOf(), 'dark', 'dark desktop');
      await desktop('light');
      assertEqual(await themeOf(), 'light', 'light desktop');
      const scheme = await page.evaluate(() => document.documentElement.style.colorScheme);
      assertEqual(scheme, 'light', 'colour scheme');
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assertEqual(bg, 'rgb(255, 255, 255)', 'light palette');
      await desktop('dark');
      assertEqual(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(21, 23, 28)', 'dark palette');
      await desktop('light');
      await page.evaluate(() => window.nupiCore.theme.setThemeChoice('dark'));
      await desktop('dark');
      await desktop('light');
      assertEqual(await themeOf(), 'dark', 'a chosen theme ignores the desktop');
      assertEqual(await page.evaluate(() => window.nupiCore.themeSeen.slice(-3)), ['dark', 'light', 'dark'], 'applied themes');
      assertEqual(await page.evaluate(() => localStorage.getItem('theme')), 'dark', 'stored choice');
      await page.evaluate(() => window.nupiCore.theme.setThemeChoice('system'));
      assertEqual(await themeOf(), 'light', 'back to the desktop');
    },
  },
  {
    name: 'strings: the stored language is applied at load',
    async run({ page, url }) {
      await page.evaluate(() => localStorage.setItem('lang', 'hu'));
      await page.goto(url);
      await page.waitForFunction(() => document.getElementById('ready')?.textContent === 'ready', null, { timeout: 10_000 });
      const out = await page.evaluate(() => {
        const s = window.nupiCore.strings;
        return { html: document.documentElement.lang, lang: s.uiLanguage, day: s.dayText(5, 2, 2026) };
      });
      assertEqual(out, { html: 'hu', lang: 'hu', day: '2026. márc. 5.' }, 'Hungarian');
    },
  },
  {
    name: 'storage: settings are shared between windows and changes reach the other window',
    async run({ page, context, url }) {
      const other = await context.newPage();
      try {
        await other.goto(url);
        await other.waitForFunction(() => document.getElementById('ready')?.textContent === 'ready', null, { timeout: 10_000 });
        await other.evaluate(() => {
          window.seenKeys = [];
          window.nupiCore.storage.onStorageChange(
            (k) => k !== null && k.startsWith('nupi.desktop.dictate.'),
            (k, v) => window.seenKeys.push([k, v]),
          );
        });
        const stuck = await page.evaluate(() => window.nupiCore.settings.pillSpotSetting.set('left'));
        assertEqual(stuck, true, 'setter');
        await other.waitForFunction(() => window.seenKeys.length > 0, null, { timeout: 5000 });
        assertEqual(await other.evaluate(() => window.seenKeys), [['nupi.desktop.dictate.pillSpot', 'left']], 'storage event');
        assertEqual(await other.evaluate(() => window.nupiCore.settings.pillSpotSetting.get()), 'left', 'other window reads it');
      } finally {
        await other.close();
      }
    },
  },
  {
    name: 'bridge: command calls are recorded and events reach their listeners',
    async run({ page, calls }) {
      const out = await page.evaluate(async () => {
        const { event } = window.nupiCore;
        const heard = [];
        const stop = await event.listenEvent('nupi://second-copy', (e) => heard.push(e.payload), 'main');
        window.__NUPI_FAKE__.deliver('nupi://second-copy', 'main', { args: [] });
        window.__NUPI_FAKE__.deliver('nupi://second-copy', 'pill', { args: ['x'] });
        stop();
        window.__NUPI_FAKE__.deliver('nupi://second-copy', null, { late: true });
        const status = await event.invokeCommand('plugin:capture|capture_status', {});
        let refused = null;
        try {
          await event.invokeCommand('request_restart', {});
        } catch (e) {
          refused = e;
        }
        return { heard, status, refused };
      });
      assertEqual(out.heard, [{ args: [] }], 'heard');
      assertEqual(out.status, { recording: false }, 'scripted answer');
      assertEqual(out.refused, 'refused: recording', 'scripted error');
      const names = calls.map((c) => c.cmd);
      assertEqual(
        names,
        ['plugin:event|listen', 'plugin:event|unlisten', 'plugin:capture|capture_status', 'request_restart'],
        'recorded calls',
      );
      assertEqual(calls[0].args, { event: 'nupi://second-copy', target: 'main' }, 'listen arguments');
    },
  },
  {
    name: 'bridge: a command nobody scripted is refused as the shell refuses it',
    async run({ page }) {
      const out = await page.evaluate(async () => {
        try {
          return { answered: await window.nupiCore.event.invokeCommand('no_such_command', {}) };
        } catch (e) {
          return { refused: e };
        }
      });
      assertEqual(out, { refused: 'Command no_such_command not found' }, 'unscripted command');
    },
  },
];

// Further test files beside this one: "<area>.tests.mjs", each exporting a list.
for (const f of readdirSync(here).filter((n) => n.endsWith('.tests.mjs')).sort()) {
  tests.push(...(await import(join(here, f))).default);
}

// CTest lists the cases when it starts and runs each as an entry of its own,
// under its key: the name with the characters a CTest list cannot hold
// (';' and line breaks) and backslashes replaced.
const keyOf = (name) => name.replace(/;/g, ',').replace(/[\\\r\n]/g, ' ');
if (listOnly) {
  const keys = tests.map((t) => keyOf(t.name));
  const twice = keys.filter((k, i) => keys.indexOf(k) !== i);
  if (twice.length > 0) {
    console.error(`browser tests: names used twice: ${twice.join(' | ')}`);
    process.exit(1);
  }
  process.stdout.write(keys.map((k) => `${k}\n`).join(''));
  process.exit(0);
}
if (exact !== null && !tests.some((t) => keyOf(t.name) === exact)) {
  console.log(`FAIL  no case is named ${JSON.stringify(exact)}`);
  process.exit(1);
}

async function main() {
  const exe = onPath('chromium');
  if (!exe) throw new Error('chromium was not found on PATH');
  const pagesBase = await startPages();
  const fake = await startFake(pagesBase);
  const url = `${pagesBase}/tests/browser/pages/core.html`;

  const profile = mkdtempSync(join(tmpdir(), 'nupi-chromium-'));
  cleanups.push(() => rmSync(profile, { recursive: true, force: true }));
  const context = await withTimeout(
    chromium.launchPersistentContext(profile, {
      executablePath: exe,
      headless: true,
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      timeout: 60_000,
    }),
    90_000,
    'chromium start',
  );
  cleanups.push(() => context.close());
  context.setDefaultTimeout(10_000);
  context.setDefaultNavigationTimeout(30_000);

  const calls = [];
  await context.exposeFunction('__nupiRecord', (call) => void calls.push(call));
  await context.addInitScript(bridgeScript, {
    label: 'main',
    answers: {
      'plugin:event|listen': { value: null },
      'plugin:event|unlisten': { value: null },
      'plugin:capture|capture_status': { value: { recording: false } },
      request_restart: { error: 'refused: recording' },
    },
  });

  for (const t of tests) {
    if (exact !== null ? keyOf(t.name) !== exact : filter && !t.name.includes(filter)) continue;
    calls.length = 0;
    await fake.control('/__fake/reset', {});
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    try {
      await withTimeout(
        (async () => {
          await page.goto(url);
          await page.evaluate(() => localStorage.clear());
          await page.goto(url);
          await page.waitForFunction(() => document.getElementById('ready')?.textContent === 'ready', null, { timeout: 10_000 });
          calls.length = 0;
          await t.run({ page, fake, context, url, calls });
        })(),
        TEST_TIMEOUT_MS,
        t.name,
      );
      if (problems.length > 0) throw new Error(problems.join('; '));
      results.push({ name: t.name, ok: true });
      console.log(`ok    ${t.name}`);
    } catch (e) {
      results.push({ name: t.name, ok: false });
      console.log(`FAIL  ${t.name}\n      ${(e?.stack ?? String(e)).split('\n').slice(0, 4).join('\n      ')}`);
    } finally {
      await page.close().catch(() => {});
    }
  }
}

try {
  await main();
} catch (e) {
  results.push({ name: 'set-up', ok: false });
  console.log(`FAIL  set-up\n      ${e?.stack ?? e}`);
}
await Promise.race([cleanup(), new Promise((r) => setTimeout(r, 15_000))]);
clearTimeout(globalTimer);
finish();
