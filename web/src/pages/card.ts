// Call-offer card page: fills the reused call-card window.
import { reloadThemeChoice } from '../theme';
import { markDistribution, pickUiLanguage, tablesByCode, type UiKey } from '../i18n';
import { emitEventTo, invokeCommand, listenEvent } from '../shell/event';
import { bootCard } from './card-offer';

markDistribution();
void bootCard(document, {
  invoke: invokeCommand,
  listen: (name, handler) => listenEvent(name, () => handler()),
  report: (text) => emitEventTo('main', 'nupi://card-error', text),
  // The card stays unmapped until it reports painted, and WebKitGTK runs no
  // animation frames for an unmapped view: a hidden page's frame is a short
  // timer; it paints its laid-out offer as the window maps.
  frame: (cb) => (document.hidden ? void setTimeout(cb, 16) : void requestAnimationFrame(() => cb())),
  now: () => performance.now(),
  every: (ms, cb) => {
    const t = setInterval(cb, ms);
    return () => clearInterval(t);
  },
  // Each new card takes the language and theme another window may have chosen since.
  refresh: () => {
    const lang = pickUiLanguage();
    reloadThemeChoice();
    const table = tablesByCode[lang] as Record<string, string | undefined>;
    const fallback = tablesByCode.en as Record<string, string | undefined>;
    return { lang, text: (key: UiKey) => table[key] ?? fallback[key] ?? '' };
  },
});
