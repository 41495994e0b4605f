// The one wrapper around the webview's local and session storage. Every
// access is guarded: a storage that throws reads as absent and a failed
// write answers false, so a page never breaks on a full or locked store.
import { keyEntry, type SessionKey, type StorageKey } from './keys';

type Area = 'local' | 'session';

function area(which: Area): Storage | null {
  try {
    const s = which === 'local' ? globalThis.localStorage : globalThis.sessionStorage;
    return s ?? null;
  } catch {
    return null;
  }
}

function get(which: Area, key: string): string | null {
  try {
    const s = area(which);
    if (!s) return null;
    const v = s.getItem(key);
    return typeof v === 'string' ? v : null;
  } catch {
    return null;
  }
}

function set(which: Area, key: string, value: string): boolean {
  try {
    const s = area(which);
    if (!s) return false;
    s.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

function remove(which: Area, key: string): boolean {
  try {
    const s = area(which);
    if (!s) return false;
    s.removeItem(key);
    return true;
  } catch {
    return false;
  }
}

/** The stored text, or null when absent or unreadable. */
export function readText(key: StorageKey): string | null {
  return get('local', key);
}

/** The stored text, null when absent, or undefined when the storage threw. */
export function probeText(key: StorageKey): string | null | undefined {
  try {
    const s = area('local');
    if (!s) return undefined;
    const v = s.getItem(key);
    return typeof v === 'string' ? v : null;
  } catch {
    return undefined;
  }
}

/** Writes the text; false when the storage refused it. */
export function writeText(key: StorageKey, value: string): boolean {
  return set('local', key, value);
}

/** Writes and reads back: true only when the value stuck. */
export function writeChecked(key: StorageKey, value: string): boolean {
  if (!set('local', key, value)) return false;
  return get('local', key) === value;
}

/** Removes the key; true when it is gone afterwards. */
export function removeKey(key: StorageKey): boolean {
  if (!remove('local', key)) return false;
  return get('local', key) === null;
}

/** The parsed JSON value, or undefined when absent, unreadable or not JSON. */
export function readJson(key: StorageKey): unknown {
  const raw = get('local', key);
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw) as unknown;
  } catch {
    return undefined;
  }
}

/** Writes the value as JSON; lists are cut to the key's cap (newest kept). */
export function writeJson(key: StorageKey, value: unknown, checked = false): boolean {
  const capped = Array.isArray(value) ? capList(value, keyEntry(key)?.cap) : value;
  let textValue: string;
  try {
    textValue = JSON.stringify(capped);
  } catch {
    return false;
  }
  if (textValue === undefined) return false;
  return checked ? writeChecked(key, textValue) : writeText(key, textValue);
}

/** Keeps the last `cap` entries of a list (all of them without a cap). */
export function capList<T>(list: readonly T[], cap: number | undefined): T[] {
  if (cap === undefined || list.length <= cap) return [...list];
  return list.slice(list.length - cap);
}

/** Stored keys that begin with the prefix (empty when unreadable). */
export function keysWithPrefix(prefix: string): string[] {
  const out: string[] = [];
  try {
    const s = area('local');
    if (!s) return out;
    for (let i = 0; i < s.length; i++) {
      const k = s.key(i);
      if (k !== null && k.startsWith(prefix)) out.push(k);
    }
  } catch {
    return [];
  }
  return out;
}

export function readSessionText(key: SessionKey): string | null {
  return get('session', key);
}

export function writeSessionText(key: SessionKey, value: string): boolean {
  return set('session', key, value);
}

export function removeSessionKey(key: SessionKey): void {
  remove('session', key);
}

/**
 * Follows changes that other windows make to local storage. The listener
 * gets the key and its new value (null when removed, or when every key was
 * cleared, in which case the key is null too).
 */
export function onStorageChange(
  accept: (key: string | null) => boolean,
  listener: (key: string | null, value: string | null) => void,
): () => void {
  const target = globalThis as unknown as {
    addEventListener?: (t: string, f: (e: Event) => void) => void;
    removeEventListener?: (t: string, f: (e: Event) => void) => void;
  };
  if (typeof target.addEventListener !== 'function') return () => {};
  const handler = (e: Event): void => {
    const ev = e as StorageEvent;
    if (ev.storageArea && ev.storageArea !== area('local')) return;
    if (!accept(ev.key)) return;
    try {
      listener(ev.key, ev.newValue);
    } catch (err) {
      console.error('[nupi] storage listener failed', err);
    }
  };
  target.addEventListener('storage', handler);
  return () => target.removeEventListener?.('storage', handler);
}
