// No token leaves the page in a report, diagnostic, breadcrumb, usage event
// or console line: every token the page holds, and any bearer value, is
// replaced by "<token>", and properties named like a token are dropped.

const sources = new Set<() => Iterable<string | null | undefined>>();

/** Adds a source of tokens the page holds (the session, account keys). */
export function addSecretSource(source: () => Iterable<string | null | undefined>): () => void {
  sources.add(source);
  return () => sources.delete(source);
}

export const MASK = '<token>';
const BEARER = /\b(Bearer)(\s+)[^\s"',;)}\]]+/gi;
const SECRET_NAME = /token|authori[sz]ation/i;
// Shorter texts are not tokens and would mask ordinary words.
const MIN_SECRET = 8;

/** The tokens held now, for several scrubs of one event. */
export function secrets(): string[] {
  const out = new Set<string>();
  for (const source of sources) {
    try {
      for (const t of source()) if (typeof t === 'string' && t.length >= MIN_SECRET) out.add(t);
    } catch {
      // a source that fails hides nothing, the bearer rule still holds
    }
  }
  // Longest first, so a token holding another is masked whole.
  return [...out].sort((a, b) => b.length - a.length);
}

function maskText(text: string, held: readonly string[]): string {
  let out = text;
  for (const t of held) if (out.includes(t)) out = out.split(t).join(MASK);
  return out.includes('earer') || out.includes('EARER') ? out.replace(BEARER, `$1$2${MASK}`) : out;
}

/** The text with every held token and bearer value masked. */
export function scrubText(text: string, held: readonly string[] = secrets()): string {
  return maskText(text, held);
}

/** Whether a property of this name is dropped. */
export function isSecretName(name: string): boolean {
  return SECRET_NAME.test(name);
}

function scrubValue(value: unknown, held: readonly string[], depth: number): unknown {
  if (typeof value === 'string') return maskText(value, held);
  if (value === null || typeof value !== 'object' || depth > 8) return value;
  if (Array.isArray(value)) return value.map((v) => scrubValue(v, held, depth + 1));
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value as Record<string, unknown>)) {
    if (isSecretName(k)) continue;
    out[k] = scrubValue(v, held, depth + 1);
  }
  return out;
}

/** A copy of the properties without secrets (texts masked, token-named keys dropped). */
export function scrubProps<T extends Record<string, unknown>>(props: T, held: readonly string[] = secrets()): T {
  return scrubValue(props, held, 0) as T;
}

/** A copy of any value without secrets. */
export function scrubAny(value: unknown): unknown {
  return scrubValue(value, secrets(), 0);
}
