// A Storage stand-in for unit tests: a Map, optionally throwing on every
// call or silently dropping writes (a full store that lies).
export type StorageMode = 'ok' | 'throws' | 'drops';

export class FakeStorage implements Storage {
  readonly map = new Map<string, string>();
  constructor(public mode: StorageMode = 'ok') {}
  private check(): void {
    if (this.mode === 'throws') throw new DOMException('denied', 'SecurityError');
  }
  get length(): number {
    this.check();
    return this.map.size;
  }
  clear(): void {
    this.check();
    this.map.clear();
  }
  getItem(key: string): string | null {
    this.check();
    return this.map.get(key) ?? null;
  }
  key(index: number): string | null {
    this.check();
    return [...this.map.keys()][index] ?? null;
  }
  removeItem(key: string): void {
    this.check();
    if (this.mode === 'drops') return;
    this.map.delete(key);
  }
  setItem(key: string, value: string): void {
    this.check();
    if (this.mode === 'drops') return;
    this.map.set(key, String(value));
  }
}
