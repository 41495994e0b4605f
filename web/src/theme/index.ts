// The colour theme of a page: the stored choice, or the desktop's own
// light or dark setting followed live while the choice is "system".
import { themeSetting } from '../core/settings';

export type ThemeChoice = 'system' | 'light' | 'dark';
export type ResolvedTheme = 'light' | 'dark';

export const themeOptions: readonly ThemeChoice[] = ['system', 'light', 'dark'];

const QUERY = '(prefers-color-scheme: light)';
const listeners = new Set<(theme: ResolvedTheme) => void>();
let applied: { choice: ThemeChoice; theme: ResolvedTheme } | null = null;

function mediaQuery(): MediaQueryList | null {
  try {
    const mm = globalThis.matchMedia;
    return typeof mm === 'function' ? mm.call(globalThis, QUERY) : null;
  } catch {
    return null;
  }
}

/** The desktop's theme, or null when it cannot be asked. */
export function systemTheme(): ResolvedTheme | null {
  const q = mediaQuery();
  if (!q) return null;
  return q.matches ? 'light' : 'dark';
}

export function themeChoice(): ThemeChoice {
  return themeSetting.get();
}

function resolve(choice: ThemeChoice): ResolvedTheme {
  return choice === 'system' ? (systemTheme() ?? 'dark') : choice;
}

export function resolvedTheme(): ResolvedTheme {
  return applied?.theme ?? resolve(themeChoice());
}

function apply(choice: ThemeChoice, force = false): void {
  const theme = resolve(choice);
  if (!force && applied && applied.choice === choice && applied.theme === theme) return;
  applied = { choice, theme };
  try {
    const html = globalThis.document?.documentElement;
    if (html) {
      html.setAttribute('data-theme', theme);
      html.style.colorScheme = theme;
    }
  } catch {
    // A page without a document still tells its listeners.
  }
  for (const l of [...listeners]) {
    try {
      l(theme);
    } catch (err) {
      console.error('[nupi] theme listener failed', err);
    }
  }
}

/** Stores the choice and applies it; false when it could not be stored. */
export function setThemeChoice(choice: ThemeChoice): boolean {
  if (!themeOptions.includes(choice)) return false;
  const stuck = themeSetting.set(choice);
  // Apply even when storage refused, so the page follows the user's pick now.
  apply(choice);
  return stuck;
}

/** Re-reads the stored choice (another window may have changed it). */
export function reloadThemeChoice(): void {
  apply(themeChoice());
}

export function onThemeApplied(listener: (theme: ResolvedTheme) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// Held for the life of the page: a query list nobody references may be
// collected together with its change listener.
let followed: MediaQueryList | null = null;

function followSystem(): void {
  const q = mediaQuery();
  if (!q) return;
  followed = q;
  const changed = (): void => {
    const choice = applied?.choice ?? themeChoice();
    if (choice === 'system') apply('system');
  };
  try {
    if (typeof q.addEventListener === 'function') q.addEventListener('change', changed);
    else if (typeof q.addListener === 'function') q.addListener(changed);
  } catch {
    // Without change events the theme is still right at load.
  }
}

apply(themeChoice(), true);
followSystem();
