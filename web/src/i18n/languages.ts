// The UI languages in table order; this order is also the order of language
// lists in the pages. Kept free of imports so that the storage registry can
// validate the stored language without pulling in the string tables.
export const LANGUAGE_CODES = [
  'bg', 'en', 'bs', 'cs', 'de', 'es', 'fr', 'hr', 'it', 'hu', 'nl',
  'pl', 'pt-br', 'pt', 'ro', 'sk', 'sr-latn', 'tr', 'el', 'mk', 'ru', 'sr',
] as const;

export type LanguageCode = (typeof LANGUAGE_CODES)[number];

export const FALLBACK_LANGUAGE: LanguageCode = 'en';

export function isLanguageCode(value: unknown): value is LanguageCode {
  return typeof value === 'string' && (LANGUAGE_CODES as readonly string[]).includes(value);
}
