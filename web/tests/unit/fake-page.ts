// Minimal page globals for module tests that run under Node: a document
// element that records attributes, a navigator, a location and a
// colour-scheme media query whose answer the test flips.
import { vi } from 'vitest';

export class FakeHtml {
  lang = 'en';
  readonly attrs = new Map<string, string>();
  readonly style: { colorScheme: string } = { colorScheme: '' };
  setAttribute(name: string, value: string): void {
    this.attrs.set(name, value);
  }
  getAttribute(name: string): string | null {
    return this.attrs.get(name) ?? null;
  }
}

export class FakeColourQuery {
  private readonly listeners = new Set<() => void>();
  constructor(public matches: boolean) {}
  addEventListener(_type: string, f: () => void): void {
    this.listeners.add(f);
  }
  removeEventListener(_type: string, f: () => void): void {
    this.listeners.delete(f);
  }
  /** The desktop switches between light (true) and dark (false). */
  flip(light: boolean): void {
    this.matches = light;
    for (const f of [...this.listeners]) f();
  }
}

export function stubPage(opts: { languages?: string[]; language?: string; userAgent?: string; href?: string; light?: boolean | null } = {}) {
  const html = new FakeHtml();
  const query = opts.light === null || opts.light === undefined ? null : new FakeColourQuery(opts.light);
  const location = { href: opts.href ?? 'http://127.0.0.1/index.html', reload: vi.fn(), replace: vi.fn() };
  vi.stubGlobal('document', { documentElement: html });
  vi.stubGlobal('navigator', {
    languages: opts.languages ?? [],
    language: opts.language ?? '',
    userAgent: opts.userAgent ?? 'Mozilla/5.0 (X11; Linux x86_64)',
  });
  vi.stubGlobal('location', location);
  vi.stubGlobal('matchMedia', query ? () => query : undefined);
  return { html, query, location };
}
