import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { FakeStorage } from '../../tests/unit/fake-storage';
import { keyEntry, prefixedKey } from './keys';
import { capList, keysWithPrefix, readJson, readText, removeKey, writeChecked, writeJson, writeText } from './storage';

let store: FakeStorage;
beforeEach(() => {
  store = new FakeStorage();
  vi.stubGlobal('localStorage', store);
});
afterEach(() => vi.unstubAllGlobals());

describe('storage wrapper', () => {
  it('reads unparsable JSON as absent', () => {
    store.map.set('nupi.pending', '{broken');
    expect(readJson('nupi.pending')).toBeUndefined();
    expect(readText('nupi.pending')).toBe('{broken');
  });

  it('caps growing lists to the newest entries of the key', () => {
    const ids = Array.from({ length: 510 }, (_, i) => `id${i}`);
    expect(writeJson('nupi.uploaded.ids', ids)).toBe(true);
    const kept = readJson('nupi.uploaded.ids') as string[];
    expect(kept).toHaveLength(500);
    expect(kept[0]).toBe('id10');
    expect(capList([1, 2, 3], undefined)).toEqual([1, 2, 3]);
  });

  it.each(['ok', 'throws', 'drops'] as const)('reports honestly whether a write stuck (%s)', (mode) => {
    store.mode = mode;
    expect(writeChecked('theme', 'dark')).toBe(mode === 'ok');
    expect(writeText('theme', 'dark')).toBe(mode !== 'throws');
    expect(removeKey('theme')).toBe(mode !== 'throws');
    expect(keysWithPrefix('nupi.')).toEqual([]);
  });

  it('finds keys by prefix and knows the owner of prefixed keys', () => {
    store.map.set('nupi.importFiled.r1', '1');
    store.map.set('nupi.importFiled.r2', '1');
    store.map.set('other', '1');
    expect(keysWithPrefix('nupi.importFiled.').sort()).toEqual(['nupi.importFiled.r1', 'nupi.importFiled.r2']);
    expect(keyEntry(prefixedKey('nupi.captions.size.', '720'))?.owner).toBe('captions');
    expect(keyEntry('nupi.importFiled.')).toBeUndefined();
    expect(keyEntry('nupi.unknown')).toBeUndefined();
  });
});

it('no page module touches the storage objects but the wrapper', () => {
  const root = join(import.meta.dirname, '..');
  const offenders: string[] = [];
  const walk = (dir: string): void => {
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      if (statSync(p).isDirectory()) walk(p);
      else if (/\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name)) {
        const rel = relative(root, p);
        if (rel === join('core', 'storage.ts')) continue;
        if (/\b(localStorage|sessionStorage)\b/.test(readFileSync(p, 'utf8'))) offenders.push(rel);
      }
    }
  };
  walk(root);
  expect(offenders).toEqual([]);
});
