// The call card: offers to record a call that was detected, with a Record
// button, a menu and a ten-second countdown. Titles and application names
// come from outside and go in as text, never as HTML.
import { fillPlaceholders, type LanguageCode, type UiKey } from '../i18n';

export interface CardSubject {
  id: string;
  title: string;
  app: string;
}

export type CardAction = 'record' | 'open' | 'mute' | 'settings' | 'dismiss' | 'expire';
export type Presentation = 'awaiting_paint' | 'visible' | 'obsolete';

/** The countdown's length: after it the card answers "expire". */
export const CARD_SECONDS = 10;
const TICK_MS = 100;

/**
 * A subject as `card_subject` answers it: null for null, undefined for an
 * answer that cannot be read (which changes nothing on screen).
 */
export function readCardSubject(v: unknown): CardSubject | null | undefined {
  if (v === null) return null;
  if (!v || typeof v !== 'object') return undefined;
  const s = v as { id?: unknown; title?: unknown; app?: unknown };
  if (typeof s.id !== 'string' || s.id === '') return undefined;
  return { id: s.id, title: typeof s.title === 'string' ? s.title : '', app: typeof s.app === 'string' ? s.app : '' };
}

export function readPresentation(v: unknown): Presentation | null {
  return v === 'awaiting_paint' || v === 'visible' || v === 'obsolete' ? v : null;
}

/** Time counts only while nobody looks at the card: a paused tick just moves the reference. */
export class Countdown {
  elapsed = 0;
  done = false;
  private last: number;

  constructor(
    now: number,
    readonly total = CARD_SECONDS * 1000,
  ) {
    this.last = now;
  }

  /** True on the tick that reaches the end. */
  tick(now: number, paused: boolean): boolean {
    if (this.done) return false;
    if (!paused) this.elapsed += Math.max(0, now - this.last);
    this.last = now;
    if (this.elapsed < this.total) return false;
    this.elapsed = this.total;
    this.done = true;
    return true;
  }

  get share(): number {
    return Math.min(1, this.elapsed / this.total);
  }
}

export interface HeightDeps {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  frame(cb: () => void): void;
  /** The id of the card on screen, or null. */
  current(): string | null;
  /** A height the native side showed the card at. */
  accepted(id: string, height: number): void;
  fail(err: unknown): void;
}

/**
 * Height reports run one after another. Each is checked when its turn
 * comes: skipped for a card no longer shown, a height that is not positive
 * or the one already accepted for this card.
 */
export function heightReporter(deps: HeightDeps): (id: string, height: number) => Promise<void> {
  let chain: Promise<void> = Promise.resolve();
  let accepted: { id: string; height: number } | null = null;
  const twoFrames = (): Promise<void> => new Promise((r) => deps.frame(() => deps.frame(r)));
  const ask = async (args: Record<string, unknown>): Promise<Presentation> => {
    const raw = await deps.invoke('card_height', args);
    const p = readPresentation(raw);
    if (p === null) throw new Error(`card_height answered ${JSON.stringify(raw)}`);
    return p;
  };
  const run = async (id: string, height: number): Promise<void> => {
    if (deps.current() !== id || !(height > 0)) return;
    if (accepted && accepted.id === id && accepted.height === height) return;
    let p = await ask({ id, height });
    if (p === 'awaiting_paint') {
      await twoFrames();
      p = await ask({ id, height, painted: true });
    }
    if (p !== 'visible' || deps.current() !== id) return;
    accepted = { id, height };
    deps.accepted(id, height);
  };
  return (id, height) => {
    chain = chain.then(() => run(id, height)).catch((e) => deps.fail(e));
    return chain;
  };
}

export interface CardDeps {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(name: string, handler: () => void): Promise<unknown>;
  /** Tells the main window about a failure. */
  report(text: string): Promise<unknown>;
  frame(cb: () => void): void;
  now(): number;
  every(ms: number, cb: () => void): () => void;
  /** Re-reads the UI language and theme another window may have changed. */
  refresh(): { lang: LanguageCode; text(key: UiKey): string };
}

const errorText = (e: unknown): string => (e instanceof Error ? e.message : typeof e === 'string' ? e : JSON.stringify(e) ?? String(e));

function el<K extends keyof HTMLElementTagNameMap>(doc: Document, tag: K, cls: string, text?: string): HTMLElementTagNameMap[K] {
  const e = doc.createElement(tag);
  e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

/** Builds the card page into the body; resolves once the first subject was asked. */
export async function bootCard(doc: Document, deps: CardDeps): Promise<void> {
  let shown: CardSubject | null = null;
  let seq = 0;
  let stopTimer: (() => void) | null = null;
  let stopObserver: (() => void) | null = null;
  let countdown: Countdown | null = null;

  const fail = (err: unknown): void => {
    const text = errorText(err);
    console.error('[nupi] call card:', text);
    deps.report(text).catch(() => {});
  };

  const stop = (): void => {
    stopTimer?.();
    stopTimer = null;
    stopObserver?.();
    stopObserver = null;
  };

  const reportHeight = heightReporter({
    invoke: (cmd, args) => deps.invoke(cmd, args),
    frame: deps.frame,
    current: () => shown?.id ?? null,
    accepted: (id) => {
      if (shown?.id === id && countdown === null) startCountdown();
    },
    fail,
  });

  let startCountdown = (): void => {};

  const build = (s: CardSubject): void => {
    const { lang, text } = deps.refresh();
    doc.documentElement.lang = lang;
    let hovered = false;
    let menuOpen = false;

    const answer = (action: CardAction): void => {
      // An answer that settles the offer ends its countdown, so no late "expire" follows it.
      if (action !== 'open' && action !== 'settings') {
        stopTimer?.();
        stopTimer = null;
      }
      deps.invoke('card_answer', { action, id: s.id }).catch(fail);
    };

    const card = el(doc, 'section', 'card');
    card.setAttribute('aria-label', text('cardDetected'));
    const close = el(doc, 'button', 'card-close', '✕');
    close.type = 'button';
    close.setAttribute('aria-label', text('dismiss'));
    close.addEventListener('click', () => answer('dismiss'));

    const row = el(doc, 'div', 'card-row');
    const mark = el(doc, 'span', 'card-mark', 'N');
    mark.setAttribute('aria-hidden', 'true');
    const words = el(doc, 'div', 'card-words');
    words.append(el(doc, 'div', 'card-title', s.title), el(doc, 'div', 'card-app', s.app));
    const record = el(doc, 'button', 'card-record', text('cardRecord'));
    record.type = 'button';
    record.addEventListener('click', () => answer('record'));
    const more = el(doc, 'button', 'card-more');
    more.type = 'button';
    more.setAttribute('aria-label', text('cardMore'));
    more.setAttribute('aria-haspopup', 'menu');
    more.setAttribute('aria-expanded', 'false');
    more.setAttribute('aria-controls', 'card-menu');
    const caret = el(doc, 'span', 'card-caret', '▾');
    caret.setAttribute('aria-hidden', 'true');
    more.append(caret);
    row.append(mark, words, record, more);

    const menu = el(doc, 'div', 'card-menu');
    menu.id = 'card-menu';
    menu.setAttribute('role', 'menu');
    menu.setAttribute('aria-label', text('cardMore'));
    menu.hidden = true;
    const item = (label: string, action: CardAction): HTMLButtonElement => {
      const b = el(doc, 'button', 'card-item', label);
      b.type = 'button';
      b.setAttribute('role', 'menuitem');
      b.tabIndex = -1;
      b.addEventListener('click', () => {
        setMenu(false);
        answer(action);
      });
      return b;
    };
    const rule = el(doc, 'div', 'card-rule');
    rule.setAttribute('role', 'separator');
    const open = item(text('cardOpen'), 'open');
    const mute = item(fillPlaceholders(text('cardMute'), { name: s.app }), 'mute');
    const settings = item(text('cardSettings'), 'settings');
    const items = [open, mute, settings];
    menu.append(open, rule, mute, settings);

    function setMenu(on: boolean, focus = false): void {
      menuOpen = on;
      menu.hidden = !on;
      more.setAttribute('aria-expanded', String(on));
      if (on) open.focus();
      else if (focus) more.focus();
    }
    more.addEventListener('click', () => setMenu(!menuOpen));
    menu.addEventListener('keydown', (e) => {
      const at = items.indexOf(doc.activeElement as HTMLButtonElement);
      const move = (to: number): void => void items[(to + items.length) % items.length]?.focus();
      if (e.key === 'Escape') setMenu(false, true);
      else if (e.key === 'ArrowDown') move(at + 1);
      else if (e.key === 'ArrowUp') move(at - 1);
      else if (e.key === 'Home') move(0);
      else if (e.key === 'End') move(items.length - 1);
      else return;
      e.preventDefault();
    });
    card.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && menuOpen) {
        e.preventDefault();
        setMenu(false, true);
      }
    });

    const bar = el(doc, 'div', 'card-bar');
    bar.setAttribute('aria-hidden', 'true');
    const fill = el(doc, 'div', 'card-bar-fill');
    bar.append(fill);

    card.append(close, row, menu, bar);
    // From the first movement over the card until the pointer leaves it.
    card.addEventListener('pointermove', () => void (hovered = true));
    card.addEventListener('pointerleave', () => void (hovered = false));
    doc.body.append(card);

    startCountdown = () => {
      const c = new Countdown(deps.now());
      countdown = c;
      stopTimer = deps.every(TICK_MS, () => {
        const ended = c.tick(deps.now(), hovered || menuOpen);
        fill.style.width = `${(c.share * 100).toFixed(2)}%`;
        if (ended) answer('expire');
      });
    };

    const measure = (): void => {
      const cs = doc.defaultView?.getComputedStyle(doc.body);
      const pad = (parseFloat(cs?.paddingTop ?? '0') || 0) + (parseFloat(cs?.paddingBottom ?? '0') || 0);
      void reportHeight(s.id, Math.ceil(card.getBoundingClientRect().height + pad));
    };
    const observer = new ResizeObserver(measure);
    observer.observe(card);
    // A page in an unmapped window gets no resize observations until it
    // shows, and it shows only once it reported: measure once now.
    measure();
    stopObserver = () => observer.disconnect();
  };

  const read = async (): Promise<void> => {
    const mine = ++seq;
    let raw: unknown;
    try {
      raw = await deps.invoke('card_subject');
    } catch (e) {
      fail(e);
      return;
    }
    if (mine !== seq) return;
    const s = readCardSubject(raw);
    if (s === undefined) return fail(new Error(`card_subject answered ${JSON.stringify(raw)}`));
    if ((s?.id ?? null) === (shown?.id ?? null)) return;
    stop();
    countdown = null;
    startCountdown = () => {};
    doc.body.replaceChildren();
    shown = s;
    if (s) build(s);
  };

  try {
    await deps.listen('nupi://card-changed', () => void read());
  } catch (e) {
    fail(e);
  }
  await read();
}
