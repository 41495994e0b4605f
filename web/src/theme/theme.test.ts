import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeStorage } from '../../tests/unit/fake-storage';
import { stubPage } from '../../tests/unit/fake-page';

let store: FakeStorage;
beforeEach(() => {
  store = new FakeStorage();
  vi.stubGlobal('localStorage', store);
  vi.resetModules();
});
afterEach(() => vi.unstubAllGlobals());

const load = () => import('./index');

describe('theme', () => {
  it.each([
    ['system on a light desktop', 'system', true, 'light'],
    ['system on a dark desktop', 'system', false, 'dark'],
    ['nothing stored follows the desktop', null, true, 'light'],
    ['an unknown choice means system', 'purple', true, 'light'],
    ['system when the desktop cannot be asked', 'system', null, 'dark'],
    ['light on a dark desktop', 'light', false, 'light'],
    ['dark on a light desktop', 'dark', true, 'dark'],
  ])('%s', async (_name, stored, light, want) => {
    if (stored !== null) store.map.set('theme', stored);
    const page = stubPage({ light });
    const theme = await load();
    expect(theme.resolvedTheme()).toBe(want);
    expect(page.html.getAttribute('data-theme')).toBe(want);
    expect(page.html.style.colorScheme).toBe(want);
  });

  it('follows the desktop live while the choice is system, and not after light is chosen', async () => {
    const page = stubPage({ light: false });
    const theme = await load();
    const seen: string[] = [];
    theme.onThemeApplied((t) => seen.push(t));
    page.query!.flip(true);
    expect(page.html.getAttribute('data-theme')).toBe('light');
    page.query!.flip(false);
    expect(seen).toEqual(['light', 'dark']);

    expect(theme.setThemeChoice('light')).toBe(true);
    expect(store.map.get('theme')).toBe('light');
    page.query!.flip(true);
    page.query!.flip(false);
    expect(page.html.getAttribute('data-theme')).toBe('light');
    expect(seen).toEqual(['light', 'dark', 'light']);
  });

  it('applies a choice only when the choice or the theme changed', async () => {
    stubPage({ light: true });
    const theme = await load();
    const seen: string[] = [];
    theme.onThemeApplied((t) => seen.push(t));
    theme.setThemeChoice('system');
    theme.setThemeChoice('light'); // same theme, new choice
    theme.setThemeChoice('light');
    theme.setThemeChoice('dark');
    expect(seen).toEqual(['light', 'dark']);
  });

  it('picks up a choice another window stored', async () => {
    const page = stubPage({ light: true });
    const theme = await load();
    store.map.set('theme', 'dark');
    theme.reloadThemeChoice();
    expect(page.html.getAttribute('data-theme')).toBe('dark');
    expect(theme.themeChoice()).toBe('dark');
  });

  it('still switches when storage refuses the choice, and says it was not saved', async () => {
    const page = stubPage({ light: true });
    store.mode = 'throws';
    const theme = await load();
    expect(theme.setThemeChoice('dark')).toBe(false);
    expect(page.html.getAttribute('data-theme')).toBe('dark');
    expect(theme.setThemeChoice('sepia' as never)).toBe(false);
  });

  it('reports the system theme or null', async () => {
    stubPage({ light: null });
    expect((await load()).systemTheme()).toBeNull();
  });
});
