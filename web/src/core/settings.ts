// The settings the user changes in the pages: each with its default, the
// rule that turns a stored value into a valid one, and a setter that reads
// the write back so the screen can tell when a setting was not saved.
import type { FixedKey } from './keys';
import { readJson, readText, removeKey, writeChecked, writeJson } from './storage';

export interface Setting<T> {
  readonly key: FixedKey;
  /** The stored value, or the default when absent, unreadable or invalid. */
  get(): T;
  /** Stores the value; false when it did not stick or was refused. */
  set(value: T): boolean;
  /** Called after a setter of this page changed the value. */
  onChange(listener: (value: T) => void): () => void;
}

type Codec<T> = {
  read: () => T;
  /** Writes the value (already normalised); false when refused. */
  write: (value: T) => boolean;
  /** The value to store, or REFUSED; null is a value (the default) for some settings. */
  normalise?: (value: T) => T | typeof REFUSED;
  equal?: (a: T, b: T) => boolean;
};

let mirrorChanges = 0;

const REFUSED: unique symbol = Symbol('refused');

function setting<T>(key: FixedKey, codec: Codec<T>, mirrored = false): Setting<T> {
  const listeners = new Set<(value: T) => void>();
  const equal = codec.equal ?? ((a: T, b: T) => JSON.stringify(a) === JSON.stringify(b));
  return {
    key,
    get: codec.read,
    set(value: T): boolean {
      const next = codec.normalise ? codec.normalise(value) : value;
      if (next === REFUSED) return false;
      const before = codec.read();
      if (!codec.write(next)) return false;
      if (!equal(codec.read(), next)) return false;
      if (mirrored) mirrorChanges++;
      if (!equal(before, next)) {
        for (const l of [...listeners]) {
          try {
            l(next);
          } catch (err) {
            console.error('[nupi] setting listener failed', err);
          }
        }
      }
      return true;
    },
    onChange(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** Writes `value`, or removes the key when it equals the default text. */
function writeOrRemove(key: FixedKey, value: string | null): boolean {
  if (value === null) return removeKey(key);
  return writeChecked(key, value);
}

function oneOf<T extends string>(key: FixedKey, allowed: readonly T[], def: T): Setting<T> {
  return setting<T>(key, {
    read: () => {
      const v = readText(key);
      return v !== null && (allowed as readonly string[]).includes(v) ? (v as T) : def;
    },
    write: (v) => writeChecked(key, v),
    normalise: (v) => ((allowed as readonly string[]).includes(v) ? v : REFUSED),
  });
}

/** A flag stored as `onText` when on and `offText` when off (null = removed). */
function flagSetting(key: FixedKey, def: boolean, onText: string | null, offText: string | null, mirrored = false): Setting<boolean> {
  return setting<boolean>(
    key,
    {
      read: () => {
        const v = readText(key);
        if (v === null) return def;
        if (onText !== null && v === onText) return true;
        if (offText !== null && v === offText) return false;
        return def;
      },
      write: (v) => writeOrRemove(key, v ? onText : offText),
    },
    mirrored,
  );
}

// ---- dictation triggers --------------------------------------------------

export interface DictateTriggers {
  fn: boolean;
  mice: number[];
  shortcuts: string[];
}

const DEFAULT_CHORD = 'ctrl-super';
const RIGHT_KEYS = ['ctrl', 'opt', 'alt', 'cmd', 'win', 'super'];
const CHORD_KEYS = ['ctrl', 'opt', 'alt', 'shift', 'cmd', 'win', 'super', 'fn'];

export function isShortcutName(name: unknown): name is string {
  if (typeof name !== 'string' || name === DEFAULT_CHORD) return false;
  if (name.startsWith('right-')) return RIGHT_KEYS.includes(name.slice(6));
  const parts = name.split('-');
  return parts.length >= 2 && parts.every((p) => CHORD_KEYS.includes(p)) && new Set(parts).size === parts.length;
}

function cleanMice(value: unknown): number[] {
  if (!Array.isArray(value)) return [];
  const ok = value.filter((n): n is number => typeof n === 'number' && Number.isInteger(n) && n >= 2 && n <= 63);
  return [...new Set(ok)].sort((a, b) => a - b);
}

function cleanShortcuts(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return [...new Set(value.filter(isShortcutName))].slice(0, 7);
}

/** Reads a stored trigger value into its valid form. */
export function parseTriggers(stored: unknown): DictateTriggers {
  if (typeof stored === 'number') return { fn: true, mice: cleanMice([stored]), shortcuts: [] };
  if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return { fn: true, mice: [], shortcuts: [] };
  const o = stored as Record<string, unknown>;
  const mice = cleanMice(o.mice);
  const shortcuts = cleanShortcuts(o.shortcuts);
  const fn = o.fn !== false || (mice.length === 0 && shortcuts.length === 0);
  return { fn, mice, shortcuts };
}

function normaliseTriggers(v: DictateTriggers): DictateTriggers | typeof REFUSED {
  const mice = cleanMice(v.mice);
  const shortcuts = cleanShortcuts(v.shortcuts);
  if (v.fn !== true && mice.length === 0 && shortcuts.length === 0) return REFUSED;
  return { fn: v.fn === true, mice, shortcuts };
}

// ---- reminders ---------------------------------------------------------------

export interface Reminder {
  how: 'off' | 'card' | 'alarm';
  leadMin: 0 | 1 | 5;
  who: 'others' | 'all';
}

export const DEFAULT_REMINDER: Reminder = { how: 'card', leadMin: 5, who: 'others' };

export function parseReminder(stored: unknown): Reminder {
  const o = stored !== null && typeof stored === 'object' && !Array.isArray(stored) ? (stored as Record<string, unknown>) : {};
  const how = o.how === 'off' || o.how === 'card' || o.how === 'alarm' ? o.how : DEFAULT_REMINDER.how;
  const leadMin = o.leadMin === 0 || o.leadMin === 1 || o.leadMin === 5 ? o.leadMin : DEFAULT_REMINDER.leadMin;
  const who = o.who === 'others' || o.who === 'all' ? o.who : DEFAULT_REMINDER.who;
  return { how, leadMin, who };
}

// ---- devices -------------------------------------------------------------------

export interface DeviceChoice {
  uid: string;
  name: string;
}

function parseDevice(stored: unknown): DeviceChoice | null {
  if (stored === null || typeof stored !== 'object') return null;
  const o = stored as Record<string, unknown>;
  return typeof o.uid === 'string' && typeof o.name === 'string' ? { uid: o.uid, name: o.name } : null;
}

function deviceSetting(key: FixedKey): Setting<DeviceChoice | null> {
  return setting<DeviceChoice | null>(key, {
    read: () => parseDevice(readJson(key)),
    write: (v) => (v === null ? removeKey(key) : writeJson(key, { uid: v.uid, name: v.name }, true)),
    normalise: (v) => (v === null ? null : (parseDevice(v) ?? REFUSED)),
  });
}

export interface MutedApp {
  id: string;
  name: string;
}

function parseMuted(stored: unknown): MutedApp[] {
  if (!Array.isArray(stored)) return [];
  return stored
    .filter((e): e is MutedApp => e !== null && typeof e === 'object' && typeof e.id === 'string' && typeof e.name === 'string')
    .map((e) => ({ id: e.id, name: e.name }));
}

const RECORDING_LIMITS = [2, 4, 8, 12] as const;
export type RecordingLimit = (typeof RECORDING_LIMITS)[number];

function parseLimit(stored: string | null): RecordingLimit {
  const n = stored === null ? NaN : Number(stored);
  return (RECORDING_LIMITS as readonly number[]).includes(n) ? (n as RecordingLimit) : 12;
}

const DICTATION_LANG = /^(auto|[a-z]{2,3}(-[a-z0-9]{2,8})*)$/i;

// ---- the settings ------------------------------------------------------------

export const themeSetting = oneOf('theme', ['system', 'light', 'dark'] as const, 'system');

/**
 * Dictation language: "auto" or a language code; without a stored value it
 * follows the UI language, which the caller passes in to keep this module
 * free of the string tables.
 */
export function dictationLanguage(uiLanguage: string): string {
  const v = readText('nupi.dictation.lang');
  return v !== null && DICTATION_LANG.test(v) ? v : uiLanguage;
}

export const dictationLangSetting = setting<string | null>('nupi.dictation.lang', {
  read: () => {
    const v = readText('nupi.dictation.lang');
    return v !== null && DICTATION_LANG.test(v) ? v : null;
  },
  write: (v) => writeOrRemove('nupi.dictation.lang', v),
  normalise: (v) => (v === null || DICTATION_LANG.test(v) ? v : REFUSED),
});

export const dictationMicSetting = setting<string | null>('nupi.dictation.mic', {
  read: () => readText('nupi.dictation.mic'),
  write: (v) => writeOrRemove('nupi.dictation.mic', v),
});

export const triggersSetting = setting<DictateTriggers>('nupi.desktop.dictate.mouse', {
  read: () => {
    const raw = readText('nupi.desktop.dictate.mouse');
    if (raw === null) return parseTriggers(undefined);
    if (/^\s*\d+\s*$/.test(raw)) return parseTriggers(Number(raw));
    return parseTriggers(readJson('nupi.desktop.dictate.mouse'));
  },
  write: (v) => writeJson('nupi.desktop.dictate.mouse', v, true),
  normalise: normaliseTriggers,
});

export const pillSpotSetting = oneOf('nupi.desktop.dictate.pillSpot', ['bottom', 'top', 'left', 'right'] as const, 'bottom');
export const tickSetting = flagSetting('nupi.desktop.dictate.tick', false, '1', null);
export const quoteSetting = flagSetting('nupi.desktop.dictate.quote', true, null, '0');
export const wakeSetting = flagSetting('nupi.desktop.hey.wake', false, '1', null);
export const offersSetting = flagSetting('nupi.desktop.offers', true, null, 'off');

/** Floating dots while recording: on unless "off" is stored; not changeable here. */
export function floatingDots(): boolean {
  return readText('nupi.desktop.dictate.floatingDots') !== 'off';
}

export const mutedOffersSetting = setting<MutedApp[]>('nupi.desktop.offers.muted', {
  read: () => parseMuted(readJson('nupi.desktop.offers.muted')),
  write: (v) => (v.length === 0 ? removeKey('nupi.desktop.offers.muted') : writeJson('nupi.desktop.offers.muted', v, true)),
  normalise: (v) => parseMuted(v),
});

export const reminderSetting = setting<Reminder>(
  'nupi.reminder',
  {
    read: () => parseReminder(readJson('nupi.reminder')),
    write: (v) => writeJson('nupi.reminder', v, true),
    normalise: (v) => parseReminder(v),
  },
  true,
);

export const recordingLimitSetting = setting<RecordingLimit>(
  'recordingLimit',
  {
    read: () => parseLimit(readText('recordingLimit')),
    write: (v) => writeChecked('recordingLimit', String(v)),
    normalise: (v) => ((RECORDING_LIMITS as readonly number[]).includes(v) ? v : REFUSED),
  },
  true,
);

export const aloudSetting = flagSetting('aloud', true, '1', '0', true);

export const micDeviceSetting = deviceSetting('nupi.desktop.mic');
export const outputDeviceSetting = deviceSetting('nupi.desktop.output');
export const callMicSetting = flagSetting('nupi.callMic', false, '1', null);

export const micSwitchSetting = setting<string | null>('nupi.desktop.permission.micSwitch', {
  read: () => readText('nupi.desktop.permission.micSwitch'),
  write: (v) => writeOrRemove('nupi.desktop.permission.micSwitch', v),
});

/** Recording ids already announced out loud, oldest first (at most 200). */
export function aloudSaid(): string[] {
  const v = readJson('aloud.said');
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}

/** Notes that the recording was announced; false when it did not stick. */
export function markAloudSaid(recordingId: string): boolean {
  const list = aloudSaid().filter((id) => id !== recordingId);
  list.push(recordingId);
  return writeJson('aloud.said', list, true);
}

// ---- settings that mirror the account ---------------------------------------

/**
 * A counter of changes to the mirrored settings made in this page. Take it
 * before asking the server; `applyAccountSettings` ignores an answer when a
 * change was made since.
 */
export function mirrorChangeCount(): number {
  return mirrorChanges;
}

export interface AccountSettings {
  reminder?: unknown;
  recordingLimitHours?: unknown;
  aloud?: unknown;
}

/** Takes the account's settings from GET /v1/me; false when it came too late. */
export function applyAccountSettings(me: AccountSettings, countAtAsk: number): boolean {
  if (countAtAsk !== mirrorChanges) return false;
  const before = mirrorChanges;
  if (me.reminder !== undefined) reminderSetting.set(parseReminder(me.reminder));
  if (typeof me.recordingLimitHours === 'number' && (RECORDING_LIMITS as readonly number[]).includes(me.recordingLimitHours)) {
    recordingLimitSetting.set(me.recordingLimitHours as RecordingLimit);
  }
  if (typeof me.aloud === 'boolean') aloudSetting.set(me.aloud);
  // Taking the server's values is not a change of this page.
  mirrorChanges = before;
  return true;
}

/** Forgets the mirrored settings (the session changed). */
export function clearMirroredSettings(): void {
  removeKey('nupi.reminder');
  removeKey('recordingLimit');
  removeKey('aloud');
}

/** Every setting with a setter, for screens that list them and for tests. */
export const SETTINGS = {
  theme: themeSetting,
  dictationLang: dictationLangSetting,
  dictationMic: dictationMicSetting,
  triggers: triggersSetting,
  pillSpot: pillSpotSetting,
  tick: tickSetting,
  quote: quoteSetting,
  wake: wakeSetting,
  offers: offersSetting,
  mutedOffers: mutedOffersSetting,
  reminder: reminderSetting,
  recordingLimit: recordingLimitSetting,
  aloud: aloudSetting,
  micDevice: micDeviceSetting,
  outputDevice: outputDeviceSetting,
  callMic: callMicSetting,
  micSwitch: micSwitchSetting,
} as const;
