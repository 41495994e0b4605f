// Placeholder filling and language tag matching: pure helpers of the
// string module, kept apart so that they can be used without a page.

/**
 * Replaces every {word} that has a value. A full stop right after the
 * placeholder is dropped when the value already ends with one, so a value
 * that ends a sentence does not give two full stops.
 */
export function fillPlaceholders(text: string, values: Readonly<Record<string, string | number>>): string {
  return text.replace(/\{(\w+)\}(\.)?/g, (match, word: string, stop: string | undefined) => {
    if (!Object.hasOwn(values, word)) return match;
    const value = String(values[word]);
    return stop && !value.endsWith('.') ? value + stop : value;
  });
}

/**
 * The table code for a language tag: each region or script part is tried
 * after the base ("pt-BR" → "pt-br", "sr-Latn-RS" → "sr-latn"), then the
 * base alone; null when nothing is accepted.
 */
export function matchLanguage(
  tag: string,
  accept: ((code: string) => boolean) | readonly string[],
): string | null {
  const ok = typeof accept === 'function' ? accept : (c: string) => accept.includes(c);
  const parts = tag.trim().toLowerCase().replace(/_/g, '-').split('-');
  const base = parts[0];
  if (!base) return null;
  for (const p of parts.slice(1)) {
    if (p === '') continue;
    const code = `${base}-${p}`;
    if (ok(code)) return code;
  }
  return ok(base) ? base : null;
}
