// The building blocks the screens are made of: sheets, menus at an anchor,
// confirmation buttons, settings sections and rows, screen heads, states
// (loading, empty, failed) and a host for elements built outside Preact.
import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { uiText } from '../../i18n/index';
import { trapTab } from './focus';
import { Icon, type IconName } from './icons';
import { menuPosition } from './position';

// ---- layers: whatever sits above the screens and takes Escape first --------

/** A sheet, menu or pop-up is open (the shell leaves Escape to it). */
export function layerOpen(doc: Document = document): boolean {
  return doc.querySelector('[data-layer]') !== null;
}

/** Keeps the element that had the focus and gives it back on close. */
function useFocusReturn(): void {
  useLayoutEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    return () => {
      if (opener && opener.isConnected) opener.focus();
    };
  }, []);
}

// ---- sheets ---------------------------------------------------------------

export type Tone = 'danger' | 'primary' | 'plain' | 'waive' | 'reversible';

export interface SheetProps {
  question: string;
  children?: ComponentChildren;
  error?: string | null;
  confirm?: { label: string; tone?: Tone; busy?: boolean; onConfirm(): void };
  cancelLabel?: string;
  onClose(): void;
  testId?: string;
}

export function Sheet({ question, children, error, confirm, cancelLabel, onClose, testId }: SheetProps) {
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useFocusReturn();
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const first = el.querySelector<HTMLElement>('input, textarea, select, [data-autofocus]') ?? el.querySelector<HTMLElement>('button');
    first?.focus();
  }, []);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      e.preventDefault();
      onClose();
    } else if (box.current) trapTab(box.current, e);
  };
  return (
    <div class="sheet-scrim" data-layer="sheet" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div class="sheet" role="dialog" aria-modal="true" aria-labelledby={titleId} ref={box} onKeyDown={onKey} data-testid={testId}>
        <h2 id={titleId} class="sheet-question">
          {question}
        </h2>
        {children}
        {error && (
          <p class="sheet-error" role="alert">
            {error}
          </p>
        )}
        <div class="sheet-buttons">
          <button type="button" class="btn" onClick={onClose}>
            {cancelLabel ?? uiText('cancel')}
          </button>
          {confirm && (
            <button type="button" class={`btn btn-${confirm.tone ?? 'primary'}`} disabled={confirm.busy} onClick={() => confirm.onConfirm()}>
              {confirm.label}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

// ---- menus at an anchor -----------------------------------------------------

export interface MenuItem {
  label: string;
  sub?: string;
  checked?: boolean;
  danger?: boolean;
  icon?: IconName;
  onPick(): void;
}

export const SWALLOW_MS = 600;

export function Menu({ anchor, items, label, onClose }: { anchor: HTMLElement; items: readonly MenuItem[]; label: string; onClose(): void }) {
  const box = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number; above: boolean } | null>(null);
  useFocusReturn();
  const place = () => {
    const el = box.current;
    if (!el) return;
    if (!anchor.isConnected) {
      onClose();
      return;
    }
    const a = anchor.getBoundingClientRect();
    setPos(menuPosition({ left: a.left, top: a.top, width: a.width, height: a.height }, { width: el.offsetWidth, height: el.offsetHeight }, { width: window.innerWidth, height: window.innerHeight }));
  };
  const focused = useRef(false);
  useLayoutEffect(() => {
    // The first item takes the focus once the menu is placed and visible.
    if (!pos || focused.current) return;
    focused.current = true;
    box.current?.querySelector<HTMLElement>('[role^="menuitem"]')?.focus();
  }, [pos]);
  useLayoutEffect(() => {
    place();
    const outside = (e: PointerEvent) => {
      const t = e.target as Node;
      if (box.current?.contains(t)) return;
      if (anchor.contains(t)) {
        // The press on the anchor closes the menu; the click that follows
        // must not open it again.
        const until = Date.now() + SWALLOW_MS;
        const swallow = (c: Event) => {
          if (Date.now() <= until) {
            c.stopPropagation();
            c.preventDefault();
          }
        };
        anchor.addEventListener('click', swallow, { capture: true, once: true });
        setTimeout(() => anchor.removeEventListener('click', swallow, { capture: true }), SWALLOW_MS);
      }
      onClose();
    };
    const follow = () => place();
    document.addEventListener('pointerdown', outside, true);
    window.addEventListener('scroll', follow, true);
    window.addEventListener('resize', follow);
    const gone = setInterval(() => !anchor.isConnected && onClose(), 500);
    return () => {
      document.removeEventListener('pointerdown', outside, true);
      window.removeEventListener('scroll', follow, true);
      window.removeEventListener('resize', follow);
      clearInterval(gone);
    };
  }, [anchor]);
  const onKey = (e: KeyboardEvent) => {
    const list = [...(box.current?.querySelectorAll<HTMLElement>('[role^="menuitem"]') ?? [])];
    const i = list.indexOf(document.activeElement as HTMLElement);
    const go = (n: number) => {
      e.preventDefault();
      list[(n + list.length) % list.length]?.focus();
    };
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      onClose();
    } else if (e.key === 'Tab') {
      onClose();
    } else if (e.key === 'ArrowDown') go(i + 1);
    else if (e.key === 'ArrowUp') go(i < 0 ? -1 : i - 1);
    else if (e.key === 'Home') go(0);
    else if (e.key === 'End') go(-1);
  };
  const style: JSX.CSSProperties = pos ? { left: `${pos.left}px`, top: `${pos.top}px` } : { left: '0px', top: '0px', visibility: 'hidden' };
  return (
    <div class="menu" role="menu" aria-label={label} data-layer="menu" data-above={pos?.above ? 'true' : 'false'} ref={box} style={style} onKeyDown={onKey}>
      {items.map((it, n) => (
        <button
          key={n}
          type="button"
          role={it.checked === undefined ? 'menuitem' : 'menuitemradio'}
          aria-checked={it.checked === undefined ? undefined : it.checked}
          class={it.danger ? 'menu-item danger' : 'menu-item'}
          tabIndex={-1}
          onClick={() => {
            onClose();
            it.onPick();
          }}
        >
          {it.icon && <Icon name={it.icon} size={16} />}
          <span class="menu-text">
            <span class="menu-label">{it.label}</span>
            {it.sub && <span class="menu-sub">{it.sub}</span>}
          </span>
          {it.checked && <Icon name="check" size={16} class="menu-check" />}
        </button>
      ))}
    </div>
  );
}

/** A button that opens a menu of items at itself. */
export function MenuButton({ label, icon, items, class: cls, testId, text }: { label: string; icon: IconName; items: readonly MenuItem[]; class?: string; testId?: string; text?: string }) {
  const ref = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  return (
    <>
      <button
        type="button"
        ref={ref}
        class={cls ?? 'icon-btn'}
        aria-label={text ? undefined : label}
        title={label}
        aria-haspopup="menu"
        aria-expanded={open}
        data-testid={testId}
        onClick={() => setOpen(!open)}
      >
        <Icon name={icon} />
        {text && <span>{text}</span>}
      </button>
      {open && ref.current && <Menu anchor={ref.current} items={items} label={label} onClose={() => setOpen(false)} />}
    </>
  );
}

// ---- confirmation ("armed") buttons -------------------------------------------

export function ArmedButton({ label, confirm, onConfirm, icon, testId }: { label: string; confirm: string; onConfirm(): void; icon?: IconName; testId?: string }) {
  const ref = useRef<HTMLButtonElement>(null);
  const pop = useRef<HTMLButtonElement>(null);
  const [armed, setArmed] = useState(false);
  const [below, setBelow] = useState(false);
  useLayoutEffect(() => {
    if (!armed) return;
    const r = ref.current?.getBoundingClientRect();
    setBelow(r !== undefined && r.top < 48);
    pop.current?.focus();
    const close = () => setArmed(false);
    const outside = (e: PointerEvent) => {
      if (!pop.current?.contains(e.target as Node)) close();
    };
    const gone = setInterval(() => !ref.current?.isConnected && close(), 500);
    document.addEventListener('pointerdown', outside, true);
    window.addEventListener('scroll', close, true);
    window.addEventListener('resize', close);
    return () => {
      document.removeEventListener('pointerdown', outside, true);
      window.removeEventListener('scroll', close, true);
      window.removeEventListener('resize', close);
      clearInterval(gone);
    };
  }, [armed]);
  return (
    <span class="armed">
      <button type="button" class="btn" ref={ref} aria-expanded={armed} data-testid={testId} onClick={() => setArmed(true)}>
        {icon && <Icon name={icon} size={16} />}
        <span>{label}</span>
      </button>
      {armed && (
        <span class={below ? 'armed-pop below' : 'armed-pop'} data-layer="popover">
          <button
            type="button"
            class="btn btn-danger"
            ref={pop}
            onKeyDown={(e) => {
              if (e.key === 'Escape') {
                e.stopPropagation();
                setArmed(false);
                ref.current?.focus();
              }
            }}
            onClick={() => {
              setArmed(false);
              onConfirm();
            }}
          >
            {confirm}
          </button>
        </span>
      )}
    </span>
  );
}

// ---- screen parts ------------------------------------------------------------------

export function ScreenHead({ title, onBack, children, sub }: { title: string; onBack?: () => void; children?: ComponentChildren; sub?: string | null }) {
  return (
    <header class="screen-head">
      {onBack && (
        <button type="button" class="icon-btn back" aria-label={uiText('back')} title={uiText('back')} onClick={onBack} data-testid="back">
          <Icon name="chevron-down" />
        </button>
      )}
      <div class="screen-title">
        <h1 tabIndex={-1} data-screen-title>
          {title}
        </h1>
        {sub && <p class="screen-sub">{sub}</p>}
      </div>
      {children && <div class="screen-actions">{children}</div>}
    </header>
  );
}

export function Loading() {
  return (
    <div class="state" role="status" aria-live="polite">
      <span class="spinner" aria-hidden="true" />
      <span>{uiText('loading')}</span>
    </div>
  );
}

export function Failed({ text, onRetry }: { text: string; onRetry?: () => void }) {
  return (
    <div class="state failed" role="alert">
      <Icon name="wifi-off" size={28} />
      <p>{text}</p>
      {onRetry && (
        <button type="button" class="btn" onClick={onRetry} data-testid="retry-load">
          <Icon name="refresh-cw" size={16} />
          <span>{uiText('retry')}</span>
        </button>
      )}
    </div>
  );
}

export function Empty({ icon, title, hint, children }: { icon: IconName; title: string; hint?: string; children?: ComponentChildren }) {
  return (
    <div class="state empty">
      <span class="empty-glyph">
        <Icon name={icon} size={28} />
      </span>
      <p class="empty-title">{title}</p>
      {hint && <p class="empty-hint">{hint}</p>}
      {children}
    </div>
  );
}

export function Section({ icon, title, children, testId }: { icon: IconName; title: string; children: ComponentChildren; testId?: string }) {
  return (
    <section class="set-section" data-testid={testId}>
      <h2 class="set-head">
        <span class="set-glyph">
          <Icon name={icon} size={16} />
        </span>
        {title}
      </h2>
      <div class="set-rows">{children}</div>
    </section>
  );
}

export function Row({ name, value, onClick, children, sub }: { name: string; value?: string | null; onClick?: () => void; children?: ComponentChildren; sub?: string | null }) {
  const body = (
    <>
      <span class="row-text">
        <span class="row-name">{name}</span>
        {sub && <span class="row-sub">{sub}</span>}
      </span>
      {value !== undefined && value !== null && <span class="row-value">{value}</span>}
      {children}
      {onClick && <Icon name="chevron-down" size={16} class="row-chevron" />}
    </>
  );
  return onClick ? (
    <button type="button" class="set-row clickable" onClick={onClick}>
      {body}
    </button>
  ) : (
    <div class="set-row">{body}</div>
  );
}

/** Hosts elements built outside Preact (summaries, transcripts). */
export function Built({ make, class: cls, testId }: { make: () => Node; class?: string; testId?: string }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.replaceChildren(make());
  }, [make]);
  return <div class={cls} ref={ref} data-testid={testId} />;
}

/** Data loaded for a screen, with reload. */
export function useLoad<T>(load: () => Promise<T>, deps: readonly unknown[] = []): { data: T | null; error: unknown; loading: boolean; reload(): void } {
  const [state, setState] = useState<{ data: T | null; error: unknown; loading: boolean }>({ data: null, error: null, loading: true });
  const [n, setN] = useState(0);
  useEffect(() => {
    let live = true;
    setState((s) => ({ ...s, loading: true }));
    load().then(
      (data) => live && setState({ data, error: null, loading: false }),
      (error: unknown) => live && setState((s) => ({ data: s.data, error, loading: false })),
    );
    return () => {
      live = false;
    };
  }, [n, ...deps]);
  return { ...state, reload: () => setN((x) => x + 1) };
}
