import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge, type FakeBridge } from '../../../tests/unit/fake-bridge';
import { fakeAccounts, json, scriptFetch, type Scripted } from '../../../tests/unit/api-fakes';
import { FakeStorage } from '../../../tests/unit/fake-storage';
import { resetApi } from '../../core/api';
import { start, stopPlatform } from '../../core/platform';
import { dictationLangSetting, dictationMicSetting, pillSpotSetting, quoteSetting, tickSetting, triggersSetting } from '../../core/settings';
import { DeviceSync } from './device';

const BASE = 'https://api.example';
let b: FakeBridge;
let user: string | null;
let pushes: number;
let emitted: string[];
let reports: string[];
let usage: string[];

function sync(): DeviceSync {
  return new DeviceSync({
    invoke: (cmd, args) => b.invoke(cmd, args),
    report: (area) => void reports.push(area),
    usage: (name) => void usage.push(name),
    emit: async (name) => void emitted.push(name),
    user: () => user,
    language: () => dictationLangSetting.get() ?? 'en',
    push: async () => void pushes++,
  });
}

const bodies = (seen: Array<{ method: string; body: unknown }>) => seen.filter((r) => r.method === 'PUT').map((r) => JSON.parse(String(r.body)) as Record<string, unknown>);

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2026-03-01T10:00:00Z') });
  vi.stubGlobal('localStorage', new FakeStorage());
  b = installBridge();
  fakeAccounts();
  start({ apiBase: BASE, build: 'b1', surface: 'linux', analytics: { key: '' }, upload: async () => null, discard: async () => null });
  user = 'u-me';
  pushes = 0;
  emitted = [];
  reports = [];
  usage = [];
  b.answer('dictate_mics', { value: { default: 'Built-in', devices: [{ name: 'Built-in' }, 'USB Mic'] } });
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  resetApi();
  stopPlatform();
});

describe('device report', () => {
  it('tells the account the set-up of this device', async () => {
    triggersSetting.set({ fn: true, mice: [4], shortcuts: ['right-alt'] });
    dictationMicSetting.set('USB Mic');
    const { seen } = scriptFetch([json(200, {})]);
    await sync().report();
    expect(seen[0]!.url).toBe(`${BASE}/v1/me/dictation/device`);
    expect(bodies(seen)).toEqual([
      { surface: 'linux', key: true, mice: [4], shortcuts: ['right-alt'], mic: 'USB Mic', lang: 'en', tick: false, pillSpot: 'bottom', pillSpots: ['bottom', 'top', 'left', 'right'], mics: ['Built-in', 'USB Mic'], took: null },
    ]);
  });

  it('sends nothing without an account that dictates, and an empty microphone list when none is read', async () => {
    const { seen } = scriptFetch([json(200, {})]);
    user = null;
    await sync().report();
    expect(seen).toEqual([]);
    user = 'u-me';
    b.answer('dictate_mics', { error: 'no sound server' });
    await sync().report();
    expect(bodies(seen)[0]!.mics).toEqual([]);
  });

  it.each<[string, Scripted, string[], string[]]>([
    ['a request that never left', new TypeError('Failed to fetch'), [], ['dictation_device_unsent']],
    ['a refusal', json(500, { error: 'down' }), ['dictation_device'], []],
  ])('%s is counted or reported', async (_n, answer, reported, counted) => {
    scriptFetch([answer]);
    await sync().report();
    expect(reports).toEqual(reported);
    expect(usage).toEqual(counted);
  });

  it('gives up on an answer after 3 s', async () => {
    vi.stubGlobal('fetch', (_u: string, init: RequestInit) => new Promise((_r, reject) => init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))));
    const done = sync().report();
    await vi.advanceTimersByTimeAsync(3_000);
    await expect(done).resolves.toBeNull();
    expect(reports).toEqual(['dictation_device']);
  });
});

describe('picking up a change made elsewhere', () => {
  it('without a waiting change it sends the report, whose answer may name one', async () => {
    const { seen } = scriptFetch([json(200, {}), json(200, { wanted: { tick: true }, wantedAt: 1700 }), json(200, {})]);
    await sync().pickUp();
    expect(seen.map((r) => r.method)).toEqual(['GET', 'PUT', 'PUT']);
    expect(tickSetting.get()).toBe(true);
    expect(bodies(seen).map((x) => x.took)).toEqual([null, 1700]);
  });

  it('applies what the settings accept, tells the engine and the pill, and confirms with the time', async () => {
    const wanted = { key: false, mice: [2, 9], shortcuts: ['ctrl-alt'], tick: true, quote: false, pillSpot: 'left', lang: 'de', mic: 'USB Mic' };
    const { seen } = scriptFetch([json(200, { wanted, wantedAt: '2026-03-01T09:59:00Z' }), json(200, {})]);
    await sync().pickUp();
    expect(triggersSetting.get()).toEqual({ fn: false, mice: [2, 9], shortcuts: ['ctrl-alt'] });
    expect([tickSetting.get(), quoteSetting.get(), pillSpotSetting.get(), dictationLangSetting.get(), dictationMicSetting.get()]).toEqual([true, false, 'left', 'de', 'USB Mic']);
    expect(pushes).toBe(1);
    expect(emitted).toEqual(['nupi://pill-language', 'nupi://pill-mic']);
    expect(bodies(seen)).toEqual([expect.objectContaining({ took: '2026-03-01T09:59:00Z', key: false, pillSpot: 'left', lang: 'de' })]);
  });

  it('takes nothing the settings refuse: took is null and the engine is not told', async () => {
    const wanted = { key: false, mice: [1], shortcuts: [], pillSpot: 'middle', lang: 'no language!', tick: 'yes' };
    const { seen } = scriptFetch([json(200, { wanted, wantedAt: 1700 }), json(200, {})]);
    await sync().pickUp();
    expect(triggersSetting.get()).toEqual({ fn: true, mice: [], shortcuts: [] });
    expect([pillSpotSetting.get(), dictationLangSetting.get(), tickSetting.get()]).toEqual(['bottom', null, false]);
    expect(pushes).toBe(0);
    expect(bodies(seen)[0]!.took).toBeNull();
  });

  it('drops the result when the account changed meanwhile', async () => {
    const { seen } = scriptFetch([
      () => {
        user = 'u-two';
        return json(200, { wanted: { tick: true }, wantedAt: 1 });
      },
    ]);
    await sync().pickUp();
    expect(tickSetting.get()).toBe(false);
    expect(seen).toHaveLength(1);
  });

  it('runs one pick-up at a time', async () => {
    const { seen } = scriptFetch([json(200, {}), json(200, {})]);
    const s = sync();
    const one = s.pickUp();
    const two = s.pickUp();
    await Promise.all([one, two]);
    expect(seen.map((r) => r.method)).toEqual(['GET', 'PUT']);
  });
});
