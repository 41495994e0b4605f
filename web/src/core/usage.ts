// Usage events in the PostHog event format, queued in local storage and
// sent in batches through the product's server ("/v1/usage"). The queue
// survives reloads and outages; every event also lands in the breadcrumbs.
import { uiLanguage } from '../i18n/index';
import { breadcrumb } from './breadcrumbs';
import { scrubProps, secrets } from './scrub';
import { themeSetting } from './settings';
import { readJson, readText, removeKey, writeJson, writeText } from './storage';

export interface UsageConfig {
  key: string;
  api: string;
  surface: string;
  build: string;
}

export interface QueuedEvent {
  event: string;
  properties: Record<string, unknown>;
  timestamp: string;
}

export const QUEUE_CAP = 100;
export const FLUSH_AT = 10;
export const FLUSH_DELAY_MS = 5_000;
const SESSION_IDLE_MS = 30 * 60_000;
const KEEPALIVE_LIMIT = 60_000;
const SURFACES = ['ios', 'android', 'web', 'watch', 'macos', 'windows', 'linux'];

/** The project key the page build was given (NUPI_POSTHOG_KEY), or "". */
export function buildAnalyticsKey(): string {
  return typeof __NUPI_POSTHOG_KEY__ === 'string' ? __NUPI_POSTHOG_KEY__ : '';
}

declare const __NUPI_POSTHOG_KEY__: string | undefined;

const loadedAt = typeof performance !== 'undefined' ? performance.now() : Date.now();

let config: UsageConfig | null = null;
let queue: QueuedEvent[] = [];
let distinctId = '';
let identified = false;
let timer: ReturnType<typeof setTimeout> | null = null;
let undeliverable: ((status: number, text: string, events: number) => void) | null = null;
let toldUndeliverable = false;
let detach: (() => void) | null = null;
let inFlight = false;

function uuid(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  let tail = '';
  for (let i = 0; i < 10; i++) tail += Math.floor(Math.random() * 36).toString(36);
  return `${Date.now().toString(36)}-${tail}`;
}

function anonId(): string {
  const had = readText('nupi.ph.anon');
  if (had !== null && had.startsWith('anon_')) return had;
  const made = `anon_${uuid()}`;
  writeText('nupi.ph.anon', made);
  return made;
}

function storedQueue(): QueuedEvent[] {
  const v = readJson('nupi.ph.queue');
  if (!Array.isArray(v)) return [];
  return v
    .filter((e): e is QueuedEvent => e !== null && typeof e === 'object' && typeof e.event === 'string' && typeof e.properties === 'object')
    .slice(-QUEUE_CAP);
}

// Each event's JSON text is made once: the whole queue is stored at every
// event, and joining kept texts costs far less than writing them anew.
const texts = new WeakMap<QueuedEvent, string>();

function textOf(ev: QueuedEvent): string {
  let t = texts.get(ev);
  if (t === undefined) {
    t = JSON.stringify(ev);
    texts.set(ev, t);
  }
  return t;
}

let holding = 0;
let dirty = false;

/** Runs `f` with the queue stored once at its end (a report queues two events). */
export function together(f: () => void): void {
  holding++;
  try {
    f();
  } finally {
    holding--;
    if (holding === 0 && dirty) {
      dirty = false;
      storeQueue();
      if (queue.length >= FLUSH_AT) void flushUsage(false);
    }
  }
}

function storeQueue(): void {
  if (holding > 0) {
    dirty = true;
    return;
  }
  if (queue.length === 0) removeKey('nupi.ph.queue');
  else writeText('nupi.ph.queue', `[${queue.map(textOf).join(',')}]`);
}

let usageSession: { id: string; at: number } | null = null;

function sessionId(now: number): string {
  // Read once a page life; another window's events keep their own ids.
  if (usageSession === null) {
    const v = readJson('nupi.ph.session') as { id?: unknown; at?: unknown } | undefined;
    usageSession = v && typeof v.id === 'string' && typeof v.at === 'number' ? { id: v.id, at: v.at } : { id: uuid(), at: 0 };
  }
  if (now - usageSession.at >= SESSION_IDLE_MS) usageSession.id = uuid();
  usageSession.at = now;
  writeJson('nupi.ph.session', usageSession);
  return usageSession.id;
}

// ---- device facts --------------------------------------------------------

const FACT = /^[A-Za-z0-9_: -]{1,80}$/;

function trimmed(v: unknown): string | null {
  return typeof v === 'string' && v.trim() !== '' ? v.trim().slice(0, 60) : null;
}

let facts: Record<string, unknown> | null = null;

function deviceFacts(): Record<string, unknown> {
  if (facts) return facts;
  const out: Record<string, unknown> = {};
  const g = (globalThis as { __NUPI_DEVICE__?: Record<string, unknown> }).__NUPI_DEVICE__;
  const ua = typeof navigator !== 'undefined' ? navigator.userAgent ?? '' : '';
  if (g && typeof g === 'object') {
    const os = trimmed(g.os);
    const version = trimmed(g.os_version);
    const model = trimmed(g.model);
    if (os) out.os = os;
    if (version) out.os_version = version;
    if (model) out.device_model = model;
    if (g.cpu_arch === 'aarch64' || g.cpu_arch === 'x86_64') out.cpu_arch = g.cpu_arch;
    if (g.linux_session === 'x11' || g.linux_session === 'wayland' || g.linux_session === 'unknown') {
      out.linux_session = g.linux_session;
      for (const k of ['linux_desktop', 'input_backend', 'chip']) {
        const v = g[k];
        if (typeof v === 'string' && FACT.test(v)) out[k] = v;
      }
    }
  } else {
    if (/Android/.test(ua)) out.os = 'Android';
    else if (/Windows/.test(ua)) out.os = 'Windows';
    else if (/Mac OS X|Macintosh/.test(ua)) out.os = 'macOS';
    else if (/Linux/.test(ua)) out.os = 'Linux';
    if (/x86_64|x64|Win64/.test(ua)) out.cpu_arch = 'x86_64';
    else if (/aarch64|arm64/i.test(ua)) out.cpu_arch = 'aarch64';
  }
  facts = out;
  return out;
}

// ---- events ----------------------------------------------------------------

function clean(props: Record<string, unknown>, cut: boolean): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined) continue;
    if (k === 'surface' && !SURFACES.includes(String(v))) {
      console.warn(`[nupi] usage property surface ${JSON.stringify(v)} dropped: allowed are ${SURFACES.join(', ')}`);
      continue;
    }
    if (typeof v === 'string' && cut && v.length > 200) out[k] = `${v.slice(0, 200)}…`;
    else if (typeof v === 'number' && !Number.isFinite(v)) out[k] = null;
    else out[k] = v;
  }
  return out;
}

function build(name: string, props: Record<string, unknown>, cut: boolean, held: readonly string[] = secrets()): QueuedEvent {
  const c = config!;
  const now = Date.now();
  const properties: Record<string, unknown> = {
    distinct_id: distinctId,
    $session_id: sessionId(now),
    $process_person_profiles: true,
    $lib: 'nupi',
    $lib_version: c.build,
    surface: c.surface,
    build: c.build,
    lang: uiLanguage,
    theme: themeSetting.get(),
    ...deviceFacts(),
    ...scrubProps(clean(props, cut), held),
  };
  return { event: name, properties, timestamp: new Date(now).toISOString() };
}

function enqueue(ev: QueuedEvent): void {
  queue.push(ev);
  if (queue.length > QUEUE_CAP) queue.splice(0, queue.length - QUEUE_CAP);
  storeQueue();
  if (queue.length >= FLUSH_AT) {
    if (holding === 0) void flushUsage(false);
  } else arm();
}

function arm(): void {
  if (timer !== null || !config) return;
  timer = setTimeout(() => {
    timer = null;
    void flushUsage(false);
  }, FLUSH_DELAY_MS);
}

/** Queues one event; it also lands in the breadcrumbs. */
export function track(name: string, props: Record<string, unknown> = {}): void {
  try {
    const held = secrets();
    breadcrumb(name, props, new Date(), held);
    if (!config) return;
    enqueue(build(name, props, true, held));
  } catch (err) {
    console.error('[nupi] analytics track failed', err);
  }
}

/** Queues an event whose texts are kept whole (the error reports' "$exception"). */
export function trackWhole(name: string, props: Record<string, unknown>): void {
  try {
    if (!config) return;
    enqueue(build(name, props, false));
  } catch (err) {
    console.error('[nupi] analytics track failed', err);
  }
}

// ---- identity --------------------------------------------------------------

function personSet(): Record<string, unknown> {
  return { surface: config!.surface, build: config!.build, lang: uiLanguage, theme: themeSetting.get() };
}

export function identify(userId: string | null | undefined): void {
  if (!config || !userId || identified) return;
  const before = distinctId;
  distinctId = userId;
  identified = true;
  enqueue(build('$identify', { $anon_distinct_id: before, $set: personSet() }, true));
}

export function reidentify(userId: string | null | undefined): void {
  if (!config || !userId || userId === distinctId) return;
  distinctId = userId;
  identified = true;
  enqueue(build('$identify', { $set: personSet() }, true));
}

export function resetUsage(): void {
  if (!config) return;
  void flushUsage(true);
  const made = `anon_${uuid()}`;
  writeText('nupi.ph.anon', made);
  distinctId = made;
  identified = false;
  usageSession = null;
  removeKey('nupi.ph.session');
}

export function onUndeliverable(callback: (status: number, text: string, events: number) => void): void {
  undeliverable = callback;
}

// ---- sending -------------------------------------------------------------------

function putBack(batch: QueuedEvent[]): void {
  queue = [...batch, ...queue].slice(-QUEUE_CAP);
  storeQueue();
}

/** Sends every queued event now; with `beacon` as the page goes away. */
export async function flushUsage(beacon = false): Promise<void> {
  if (!config) return;
  if (timer !== null) {
    clearTimeout(timer);
    timer = null;
  }
  if (queue.length === 0) return;
  // One plain send at a time, so a batch that comes back goes in front of
  // the events queued after it; the beacon at page end does not wait.
  if (inFlight && !beacon) return;
  const batch = queue;
  queue = [];
  dirty = false;
  const held = holding;
  holding = 0;
  storeQueue();
  holding = held;
  const url = `${config.api}/v1/usage`;
  const body = JSON.stringify({ api_key: config.key, batch });
  if (beacon && typeof navigator !== 'undefined' && typeof navigator.sendBeacon === 'function') {
    try {
      if (navigator.sendBeacon(url, new Blob([body], { type: 'text/plain' }))) return;
    } catch {
      // falls back to a plain request
    }
  }
  inFlight = true;
  try {
    await send(url, body, beacon, batch);
  } finally {
    inFlight = false;
  }
  if (queue.length > 0) arm();
}

async function send(url: string, body: string, beacon: boolean, batch: QueuedEvent[]): Promise<void> {
  let res: Response;
  try {
    res = await fetch(url, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body,
      keepalive: beacon && body.length < KEEPALIVE_LIMIT,
    });
  } catch {
    putBack(batch);
    return;
  }
  if (res.ok) return;
  // A transient refusal keeps the batch like a failure to reach the relay.
  if (res.status >= 400 && res.status < 500 && res.status !== 408 && res.status !== 425 && res.status !== 429) {
    if (!toldUndeliverable) {
      toldUndeliverable = true;
      let text = '';
      try {
        text = (await res.text()).slice(0, 300);
      } catch {
        // the answer text is only for the report
      }
      try {
        undeliverable?.(res.status, text, batch.length);
      } catch (err) {
        console.error('[nupi] analytics undeliverable callback failed', err);
      }
    }
    return;
  }
  putBack(batch);
}

function onHidden(): void {
  if (typeof document !== 'undefined' && document.visibilityState === 'hidden') void flushUsage(true);
}
function onPageHide(): void {
  void flushUsage(true);
}

/** Starts the queue; without a key or an API address it stays off. */
export function startUsage(c: UsageConfig): boolean {
  stopUsage();
  if (!c.key) {
    console.log('[nupi] analytics off: NUPI_POSTHOG_KEY was not set at build time');
    return false;
  }
  const api = c.api.replace(/\/+$/, '');
  if (!api) {
    console.error('[nupi] analytics off: no API address to send usage events through');
    return false;
  }
  config = { ...c, api };
  distinctId = anonId();
  queue = storedQueue();
  if (queue.length > 0) arm();
  const g = globalThis as unknown as { addEventListener?: typeof addEventListener; removeEventListener?: typeof removeEventListener };
  if (typeof g.addEventListener === 'function') {
    g.addEventListener('pagehide', onPageHide);
    if (typeof document !== 'undefined') document.addEventListener('visibilitychange', onHidden);
    detach = () => {
      g.removeEventListener?.('pagehide', onPageHide);
      if (typeof document !== 'undefined') document.removeEventListener('visibilitychange', onHidden);
    };
  }
  return true;
}

/** For tests: the queue off and forgotten (stored events stay stored). */
export function stopUsage(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  detach?.();
  detach = null;
  config = null;
  queue = [];
  inFlight = false;
  usageSession = null;
  identified = false;
  toldUndeliverable = false;
  undeliverable = null;
  facts = null;
}

export function usageOn(): boolean {
  return config !== null;
}

export function currentDistinctId(): string {
  return distinctId;
}

/** Where an event would go and how it would look; null while the queue is off. */
export function usageEnvelope(name: string, props: Record<string, unknown> = {}): { url: string; key: string; event: QueuedEvent } | null {
  if (!config) return null;
  return { url: `${config.api}/v1/usage`, key: config.key, event: build(name, props, true) };
}

/** Seconds since the page loaded, one decimal. */
export function secondsSinceLoad(): number {
  const now = typeof performance !== 'undefined' ? performance.now() : Date.now();
  return Math.round((now - loadedAt) / 100) / 10;
}
