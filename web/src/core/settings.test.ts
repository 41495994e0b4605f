import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../tests/unit/fake-storage';
import { STORAGE_KEYS } from './keys';
import {
  SETTINGS,
  aloudSaid,
  applyAccountSettings,
  clearMirroredSettings,
  dictationLanguage,
  floatingDots,
  markAloudSaid,
  mirrorChangeCount,
  parseTriggers,
  pillSpotSetting,
  recordingLimitSetting,
  reminderSetting,
  tickSetting,
  triggersSetting,
} from './settings';

let store: FakeStorage;
beforeEach(() => {
  store = new FakeStorage();
  vi.stubGlobal('localStorage', store);
});
afterEach(() => vi.unstubAllGlobals());

describe('stored values that are not allowed read as the default', () => {
  it.each([
    ['nupi.desktop.dictate.pillSpot', 'middle', () => pillSpotSetting.get(), 'bottom'],
    ['nupi.desktop.dictate.pillSpot', 'left', () => pillSpotSetting.get(), 'left'],
    ['recordingLimit', '6', () => recordingLimitSetting.get(), 12],
    ['recordingLimit', '4', () => recordingLimitSetting.get(), 4],
    ['recordingLimit', 'x', () => recordingLimitSetting.get(), 12],
    ['theme', 'blue', () => SETTINGS.theme.get(), 'system'],
    ['nupi.desktop.dictate.tick', 'yes', () => tickSetting.get(), false],
    ['nupi.desktop.dictate.quote', '0', () => SETTINGS.quote.get(), false],
    ['nupi.desktop.dictate.quote', 'junk', () => SETTINGS.quote.get(), true],
    ['nupi.desktop.offers', 'off', () => SETTINGS.offers.get(), false],
    ['aloud', '0', () => SETTINGS.aloud.get(), false],
    ['aloud', 'maybe', () => SETTINGS.aloud.get(), true],
    ['nupi.desktop.mic', '{"uid":1,"name":"x"}', () => SETTINGS.micDevice.get(), null],
    ['nupi.desktop.offers.muted', '[{"id":"a","name":"Zoom"},{"id":2},"x"]', () => SETTINGS.mutedOffers.get(), [{ id: 'a', name: 'Zoom' }]],
    ['nupi.desktop.offers.muted', '{not json', () => SETTINGS.mutedOffers.get(), []],
  ] as const)('%s = %j', (key, stored, read, want) => {
    store.map.set(key, stored);
    expect(read()).toEqual(want);
  });

  it('keeps the valid fields of a reminder and defaults the others', () => {
    store.map.set('nupi.reminder', JSON.stringify({ how: 'alarm', leadMin: 3, who: 'all' }));
    expect(reminderSetting.get()).toEqual({ how: 'alarm', leadMin: 5, who: 'all' });
    store.map.set('nupi.reminder', '"card"');
    expect(reminderSetting.get()).toEqual({ how: 'card', leadMin: 5, who: 'others' });
  });

  it('reads floating dots as on unless "off" is stored', () => {
    expect(floatingDots()).toBe(true);
    store.map.set('nupi.desktop.dictate.floatingDots', 'off');
    expect(floatingDots()).toBe(false);
  });

  it('lets the dictation language follow the UI language until one is stored', () => {
    expect(dictationLanguage('de')).toBe('de');
    store.map.set('nupi.dictation.lang', 'auto');
    expect(dictationLanguage('de')).toBe('auto');
    store.map.set('nupi.dictation.lang', '<script>');
    expect(dictationLanguage('de')).toBe('de');
  });
});

describe('dictation triggers', () => {
  it.each([
    ['absent', undefined, { fn: true, mice: [], shortcuts: [] }],
    ['plain number', 5, { fn: true, mice: [5], shortcuts: [] }],
    ['mice cleaned', { fn: false, mice: [9, 3, 3, 1, 64, 2.5, '4', 63] }, { fn: false, mice: [3, 9, 63], shortcuts: [] }],
    [
      'shortcuts cleaned',
      { fn: false, shortcuts: ['right-alt', 'ctrl-super', 'ctrl', 'ctrl-shift', 'ctrl-shift', 'right-shift', 'alt-alt', 'fn-ctrl'] },
      { fn: false, mice: [], shortcuts: ['right-alt', 'ctrl-shift', 'fn-ctrl'] },
    ],
    ['fn false with nothing else reads true', { fn: false, mice: [1] }, { fn: true, mice: [], shortcuts: [] }],
    ['fn missing reads true', { mice: [4] }, { fn: true, mice: [4], shortcuts: [] }],
    [
      'at most 7 shortcuts',
      { fn: false, shortcuts: ['right-ctrl', 'right-opt', 'right-alt', 'right-cmd', 'right-win', 'right-super', 'alt-shift', 'ctrl-alt'] },
      { fn: false, mice: [], shortcuts: ['right-ctrl', 'right-opt', 'right-alt', 'right-cmd', 'right-win', 'right-super', 'alt-shift'] },
    ],
  ])('%s', (_name, stored, want) => {
    expect(parseTriggers(stored)).toEqual(want);
  });

  it('reads a stored plain number text as the default chord with that mouse button', () => {
    store.map.set('nupi.desktop.dictate.mouse', '7');
    expect(triggersSetting.get()).toEqual({ fn: true, mice: [7], shortcuts: [] });
  });

  it('refuses a value with no trigger at all and stores nothing', () => {
    expect(triggersSetting.set({ fn: false, mice: [], shortcuts: [] })).toBe(false);
    expect(triggersSetting.set({ fn: false, mice: [1, 99], shortcuts: ['ctrl-super'] })).toBe(false);
    expect(store.map.has('nupi.desktop.dictate.mouse')).toBe(false);
    expect(triggersSetting.set({ fn: false, mice: [4], shortcuts: [] })).toBe(true);
    expect(JSON.parse(store.map.get('nupi.desktop.dictate.mouse')!)).toEqual({ fn: false, mice: [4], shortcuts: [] });
  });
});

describe('setters', () => {
  it('call listeners only when the value changed', () => {
    const seen: string[] = [];
    const off = pillSpotSetting.onChange((v) => seen.push(v));
    expect(pillSpotSetting.set('top')).toBe(true);
    expect(pillSpotSetting.set('top')).toBe(true);
    expect(pillSpotSetting.set('left')).toBe(true);
    off();
    pillSpotSetting.set('right');
    expect(seen).toEqual(['top', 'left']);
  });

  it('answer false for a value outside the allowed set', () => {
    expect(pillSpotSetting.set('middle' as never)).toBe(false);
    expect(recordingLimitSetting.set(6 as never)).toBe(false);
    expect(store.map.size).toBe(0);
  });

  it('write the on and off forms of flags', () => {
    tickSetting.set(true);
    expect(store.map.get('nupi.desktop.dictate.tick')).toBe('1');
    tickSetting.set(false);
    expect(store.map.has('nupi.desktop.dictate.tick')).toBe(false);
    SETTINGS.quote.set(false);
    expect(store.map.get('nupi.desktop.dictate.quote')).toBe('0');
    SETTINGS.offers.set(false);
    expect(store.map.get('nupi.desktop.offers')).toBe('off');
    SETTINGS.aloud.set(false);
    expect(store.map.get('aloud')).toBe('0');
  });

  it('answer false when the write does not read back', () => {
    store.mode = 'drops';
    expect(pillSpotSetting.set('top')).toBe(false);
    expect(SETTINGS.reminder.set({ how: 'off', leadMin: 0, who: 'all' })).toBe(false);
  });
});

// Settings whose default is "absent" go back to it by removing the key.
describe('back to the default', () => {
  it.each([
    ['nupi.desktop.mic', () => SETTINGS.micDevice.set({ uid: 'usb-1', name: 'USB' }), () => SETTINGS.micDevice.set(null), () => SETTINGS.micDevice.get()],
    ['nupi.desktop.output', () => SETTINGS.outputDevice.set({ uid: 'hdmi', name: 'HDMI' }), () => SETTINGS.outputDevice.set(null), () => SETTINGS.outputDevice.get()],
    ['nupi.dictation.mic', () => SETTINGS.dictationMic.set('usb-2'), () => SETTINGS.dictationMic.set(null), () => SETTINGS.dictationMic.get()],
    ['nupi.desktop.permission.micSwitch', () => SETTINGS.micSwitch.set('asked'), () => SETTINGS.micSwitch.set(null), () => SETTINGS.micSwitch.get()],
    ['nupi.dictation.lang', () => SETTINGS.dictationLang.set('de'), () => SETTINGS.dictationLang.set(null), () => SETTINGS.dictationLang.get()],
  ] as const)('%s: null removes the key and answers true', (key, choose, clear, get) => {
    const seen: unknown[] = [];
    expect(choose()).toBe(true);
    expect(store.map.has(key)).toBe(true);
    const setting = Object.values(SETTINGS).find((x) => x.key === key)!;
    const off = (setting as { onChange: (l: (v: unknown) => void) => () => void }).onChange((v) => seen.push(v));
    expect(clear()).toBe(true);
    off();
    expect(store.map.has(key)).toBe(false);
    expect(get()).toBeNull();
    expect(seen).toEqual([null]);
    // Already at the default: still true, nothing to tell.
    expect(clear()).toBe(true);
  });

  it('answers false when the key cannot be removed', () => {
    SETTINGS.micDevice.set({ uid: 'usb-1', name: 'USB' });
    store.mode = 'drops';
    expect(SETTINGS.micDevice.set(null)).toBe(false);
    expect(SETTINGS.micDevice.get()).toEqual({ uid: 'usb-1', name: 'USB' });
  });

  it('still refuses a device record of the wrong shape', () => {
    expect(SETTINGS.micDevice.set({ uid: 3 } as never)).toBe(false);
    expect(store.map.has('nupi.desktop.mic')).toBe(false);
  });
});

describe('a storage that throws on every call', () => {
  const samples: Record<keyof typeof SETTINGS, unknown> = {
    theme: 'dark',
    dictationLang: 'de',
    dictationMic: 'USB mic',
    triggers: { fn: false, mice: [3], shortcuts: [] },
    pillSpot: 'top',
    tick: true,
    quote: false,
    wake: true,
    offers: false,
    mutedOffers: [{ id: 'a', name: 'Zoom' }],
    reminder: { how: 'off', leadMin: 0, who: 'all' },
    recordingLimit: 4,
    aloud: false,
    micDevice: { uid: 'u', name: 'n' },
    outputDevice: { uid: 'u', name: 'n' },
    callMic: true,
    micSwitch: 'granted',
  };

  it('leaves every getter at its default and every setter answering false', () => {
    const defaults = Object.fromEntries(Object.entries(SETTINGS).map(([k, s]) => [k, s.get()]));
    store.mode = 'throws';
    for (const [name, s] of Object.entries(SETTINGS)) {
      expect(s.get(), name).toEqual(defaults[name]);
      expect((s.set as (v: unknown) => boolean)(samples[name as keyof typeof SETTINGS]), name).toBe(false);
    }
    expect(floatingDots()).toBe(true);
    expect(markAloudSaid('r1')).toBe(false);
    expect(aloudSaid()).toEqual([]);
  });

  it('also when the storage object itself cannot be reached', () => {
    Object.defineProperty(globalThis, 'localStorage', {
      configurable: true,
      get() {
        throw new DOMException('denied', 'SecurityError');
      },
    });
    try {
      expect(SETTINGS.recordingLimit.get()).toBe(12);
      expect(SETTINGS.recordingLimit.set(2)).toBe(false);
    } finally {
      delete (globalThis as { localStorage?: unknown }).localStorage;
    }
  });
});

describe('account mirror', () => {
  it('takes the account values unless this page changed one since the question', () => {
    const asked = mirrorChangeCount();
    expect(applyAccountSettings({ reminder: { how: 'alarm', leadMin: 1, who: 'all' }, recordingLimitHours: 8, aloud: false }, asked)).toBe(true);
    expect(reminderSetting.get()).toEqual({ how: 'alarm', leadMin: 1, who: 'all' });
    expect(recordingLimitSetting.get()).toBe(8);
    expect(SETTINGS.aloud.get()).toBe(false);
    // Taking the server's values does not count as a change of the page.
    expect(mirrorChangeCount()).toBe(asked);

    const asked2 = mirrorChangeCount();
    recordingLimitSetting.set(2);
    expect(applyAccountSettings({ recordingLimitHours: 12 }, asked2)).toBe(false);
    expect(recordingLimitSetting.get()).toBe(2);
  });

  it('clears the mirrored keys on a session change', () => {
    recordingLimitSetting.set(4);
    SETTINGS.aloud.set(false);
    reminderSetting.set({ how: 'off', leadMin: 0, who: 'all' });
    clearMirroredSettings();
    expect(store.map.size).toBe(0);
  });
});

describe('announced recordings', () => {
  it('keep the last 200 ids, a repeated id moving to the end', () => {
    for (let i = 0; i < 205; i++) markAloudSaid(`r${i}`);
    markAloudSaid('r10');
    const said = aloudSaid();
    expect(said).toHaveLength(200);
    expect(said[0]).toBe('r5');
    expect(said.at(-1)).toBe('r10');
    expect(said.filter((x) => x === 'r10')).toHaveLength(1);
  });
});

it('every settings key of the registry has a setting or reader here', () => {
  const settingKeys = Object.entries(STORAGE_KEYS).filter(([, e]) => e.owner === 'settings').map(([k]) => k);
  const covered = new Set<string>([...Object.values(SETTINGS).map((s) => s.key), 'lang', 'aloud.said', 'nupi.desktop.dictate.floatingDots']);
  expect(settingKeys.filter((k) => !covered.has(k))).toEqual([]);
});
