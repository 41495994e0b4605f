import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../tests/unit/fake-storage';
import { json, scriptFetch, text } from '../../tests/unit/api-fakes';
import { breadcrumbText, resetBreadcrumbs } from './breadcrumbs';
import { flushUsage, identify, onUndeliverable, resetUsage, startUsage, stopUsage, track, usageEnvelope, type QueuedEvent } from './usage';

let store: FakeStorage;
const KEY = 'phc_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH';
const go = (): boolean => startUsage({ key: KEY, api: 'https://api.example.test/', surface: 'linux', build: '0.2.302-3f2a9d22' });
const queued = (): QueuedEvent[] => JSON.parse(store.map.get('nupi.ph.queue') ?? '[]');

beforeEach(() => {
  store = new FakeStorage();
  vi.stubGlobal('localStorage', store);
  vi.useFakeTimers();
  resetBreadcrumbs();
});
afterEach(() => {
  stopUsage();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('starting', () => {
  it('stays off without a key or an address, events still reaching the breadcrumbs', () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(startUsage({ key: '', api: 'https://x.test', surface: 'linux', build: 'dev' })).toBe(false);
    expect(log).toHaveBeenCalledWith('[nupi] analytics off: NUPI_POSTHOG_KEY was not set at build time');
    expect(startUsage({ key: KEY, api: '', surface: 'linux', build: 'dev' })).toBe(false);
    expect(err).toHaveBeenCalledWith('[nupi] analytics off: no API address to send usage events through');
    track('app_opened', { n: 1 });
    expect(store.map.has('nupi.ph.queue')).toBe(false);
    expect(breadcrumbText()).toMatch(/^\d\d:\d\d:\d\d\.\d{3} app_opened n=1$/);
    expect(usageEnvelope('x')).toBeNull();
  });

  it('sends the events a reload left queued 5 seconds after start', async () => {
    go();
    track('one');
    track('two');
    stopUsage();
    const { seen } = scriptFetch([json(200, {})]);
    go();
    await vi.advanceTimersByTimeAsync(4_900);
    expect(seen).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(200);
    expect(seen).toHaveLength(1);
    const body = JSON.parse(String(seen[0]!.body));
    expect(body.api_key).toBe(KEY);
    expect(body.batch.map((e: QueuedEvent) => e.event)).toEqual(['one', 'two']);
    expect(seen[0]!.url).toBe('https://api.example.test/v1/usage');
    expect(seen[0]!.headers.authorization).toBeUndefined();
  });
});

describe('events', () => {
  it('carry the common properties in order, the caller\'s cleaned', () => {
    go();
    track('setting_changed', { long: 'x'.repeat(250), gone: undefined, nan: NaN, surface: 'desktop', ok: 'linux' });
    const [ev] = queued();
    const keys = Object.keys(ev!.properties);
    expect(keys.slice(0, 9)).toEqual(['distinct_id', '$session_id', '$process_person_profiles', '$lib', '$lib_version', 'surface', 'build', 'lang', 'theme']);
    expect(ev!.properties.distinct_id).toMatch(/^anon_[0-9a-f-]{36}$/);
    expect(ev!.properties.surface).toBe('linux');
    expect(ev!.properties.long).toBe(`${'x'.repeat(200)}…`);
    expect(ev!.properties.nan).toBeNull();
    expect('gone' in ev!.properties).toBe(false);
  });

  it('a surface property that is allowed overrides the common one', () => {
    go();
    track('x', { surface: 'web' });
    expect(queued()[0]!.properties.surface).toBe('web');
  });

  it('identify ties the anonymous id to the user once', () => {
    go();
    const anon = store.map.get('nupi.ph.anon');
    identify('u-1');
    identify('u-2');
    const ids = queued().filter((e) => e.event === '$identify');
    expect(ids).toHaveLength(1);
    expect(ids[0]!.properties.$anon_distinct_id).toBe(anon);
    expect(ids[0]!.properties.distinct_id).toBe('u-1');
    resetUsage();
    expect(store.map.get('nupi.ph.anon')).not.toBe(anon);
  });
});

describe('sending', () => {
  it('150 events with the relay down leave the newest 100', async () => {
    go();
    scriptFetch(Array.from({ length: 30 }, () => new TypeError('Failed to fetch')));
    for (let i = 0; i < 150; i++) track(`e${i}`);
    await vi.advanceTimersByTimeAsync(0);
    const names = queued().map((e) => e.event);
    expect(names).toHaveLength(100);
    expect(names[0]).toBe('e50');
    expect(names[99]).toBe('e149');
  });

  it.each([
    [408, true],
    [425, true],
    [429, true],
    [500, true],
    [400, false],
    [403, false],
  ])('a %i answer keeps the batch: %s', async (status, kept) => {
    go();
    const told = vi.fn();
    onUndeliverable(told);
    scriptFetch([text(status, 'no thanks'), text(status, 'no thanks')]);
    track('a');
    await flushUsage();
    expect(queued().map((e) => e.event)).toEqual(kept ? ['a'] : []);
    track('b');
    await flushUsage();
    expect(told).toHaveBeenCalledTimes(kept ? 0 : 1);
    if (!kept) expect(told).toHaveBeenCalledWith(status, 'no thanks', 1);
  });

  it('flushes at once when ten events wait', async () => {
    go();
    const { seen } = scriptFetch([json(200, {})]);
    for (let i = 0; i < 10; i++) track(`e${i}`);
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toHaveLength(1);
    // The ten went out in that one send, in order, and none of them waits any more.
    const sent = JSON.parse(String(seen[0]!.body)).batch.map((e: QueuedEvent) => e.event);
    expect(sent.filter((e: string) => /^e\d$/.test(e))).toEqual(Array.from({ length: 10 }, (_, i) => `e${i}`));
    expect(queued().filter((e) => /^e\d$/.test(e.event))).toEqual([]);
  });

  it('a hidden page flushes by beacon as text/plain', async () => {
    const beacons: Array<[string, Blob]> = [];
    const listeners = new Map<string, () => void>();
    vi.stubGlobal('navigator', { userAgent: 'X11; Linux x86_64', sendBeacon: (u: string, b: Blob) => (beacons.push([u, b]), true) });
    vi.stubGlobal('document', { visibilityState: 'visible', addEventListener: (t: string, f: () => void) => listeners.set(t, f), removeEventListener: () => {} });
    vi.stubGlobal('addEventListener', () => {});
    vi.stubGlobal('removeEventListener', () => {});
    go();
    track('hidden_soon');
    (document as { visibilityState: string }).visibilityState = 'hidden';
    listeners.get('visibilitychange')!();
    await vi.advanceTimersByTimeAsync(0);
    expect(beacons).toHaveLength(1);
    expect(beacons[0]![1].type).toBe('text/plain');
    expect(JSON.parse(await beacons[0]![1].text()).batch[0].event).toBe('hidden_soon');
    expect(queued()).toEqual([]);
  });
});
